// The controller with threads meeting in it: records from many threads, sessions coming and
// going under tracing threads, unregistering against a running callback.
#include <evntrace.h>
#include <unistd.h>
#include <winerror.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "blocking_call.h"
#include "hvx/trace_control.h"
#include "trace_test_provider.h"

namespace {

using hvx_test::kProviderGuid;
using hvx_test::TestProvider;

// Runs real threads against the trace controller and judges the outcome by return codes, captured
// records and the requests a TestProvider logged. Threads start together on a latch, or in a fixed
// order through a promise, and totals are checked only after the joins, when nothing can change
// them any more. Providers are locals of the test bodies, so their destructors have unregistered
// them before TearDown runs. A provider still listed there is therefore a leaked registration.
class TraceThreadsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        hvx::StopTraceCapture();
        EXPECT_TRUE(hvx::ListTraceProviders().empty());
    }
};

// Order is promised per thread only: records of different threads may mix freely, so the check
// keeps one expected number for each thread instead of one for the whole capture.
TEST_F(TraceThreadsTest, RecordsFromManyThreadsArriveWholeAndInOrder) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 500;
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_INFORMATION, 0x1), ERROR_SUCCESS);
    hvx::ScopedTraceCapture capture;
    std::latch start(kThreads);
    std::vector<uint32_t> thread_ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes only its own element, so the vector needs no lock. The main
            // thread reads it after the joins.
            thread_ids[t] = static_cast<uint32_t>(gettid());
            start.arrive_and_wait();
            for (int i = 0; i < kRecords; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, text.c_str()), ERROR_SUCCESS);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto records = capture.Take();
    ASSERT_EQ(records.size(), size_t{kThreads * kRecords});
    std::vector<int> next(kThreads, 0);
    for (const auto& r : records) {
        // For "2:17" this gives t = 2, and the text must then equal "2:" plus next[2]. As next[2]
        // moves on by one per record, a lost, doubled or swapped record shows up as a mismatch.
        // The range asserts must come before t is used as an index.
        const int t = std::stoi(r.text.substr(0, r.text.find(':')));
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(r.text, std::to_string(t) + ":" + std::to_string(next[t]));
        EXPECT_EQ(r.thread_id, thread_ids[t]);
        ++next[t];
    }
}

// No session is on when the threads start, and the session is switched 300 times while three
// threads trace, so any call may fall before, inside or after one.
TEST_F(TraceThreadsTest, TracingWhileSessionsComeAndGo) {
    constexpr int kTracers = 3;
    constexpr int kCalls = 3000;
    constexpr int kToggles = 300;
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    hvx::ScopedTraceCapture capture;
    // Three tracers, the toggling thread and the listing thread: all five must arrive or none gets
    // past the latch.
    std::latch start(kTracers + 2);
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTracers; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i) {
                const ULONG result = provider.Trace(TRACE_LEVEL_ERROR, 0x2, "racing");
                // Trace loads the logger handle before it makes the call. The handle can be 0
                // between sessions, or its session can end after the load, so an invalid handle is
                // a proper answer here.
                EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_INVALID_HANDLE) << result;
                if (result == ERROR_SUCCESS) {
                    ++written;
                }
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kToggles; ++i) {
            EXPECT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_WARNING, 0x2),
                      ERROR_SUCCESS);
            // Only this thread enables and disables, so both calls must succeed each time, and the
            // last request of the two kinds is a disable.
            EXPECT_EQ(hvx::DisableTraceProvider(kProviderGuid), ERROR_SUCCESS);
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kToggles; ++i) {
            // The provider stays registered throughout, so the list holds one entry whether or not
            // a session is on. The capture-state request must also succeed in both states, and the
            // callback leaves its logger handle alone for it.
            EXPECT_EQ(hvx::ListTraceProviders().size(), 1u);
            EXPECT_EQ(hvx::SendTraceRequest(kProviderGuid, WMI_CAPTURE_STATE), ERROR_SUCCESS);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    // Every record that was accepted was captured, and no other.
    const auto records = capture.Take();
    EXPECT_EQ(records.size(), static_cast<size_t>(written.load()));
    for (const auto& r : records) {
        EXPECT_EQ(r.text, "racing");
    }
    // Requests reached the callback one at a time, enables and disables alternating.
    WMIDPREQUESTCODE last = WMI_DISABLE_EVENTS;
    // Capture-state requests are logged too and are skipped here. Since last starts as a disable,
    // the first switch seen must be an enable.
    for (const auto& request : provider.requests()) {
        if (request.code == WMI_ENABLE_EVENTS || request.code == WMI_DISABLE_EVENTS) {
            EXPECT_NE(request.code, last);
            last = request.code;
        }
    }
    EXPECT_EQ(last, WMI_DISABLE_EVENTS);
}

// The hook holds the enable callback open until the other thread is seen waiting in Unregister,
// then notes whether Unregister had already returned.
TEST_F(TraceThreadsTest, UnregisterWaitsForARunningCallback) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    std::promise<void> in_callback;
    hvx_test::BlockingCall unregister;
    std::atomic<bool> unregister_returned{false};
    std::atomic<bool> waited{false};
    // Starts as true, and waited as false, so the test fails if the hook never runs.
    std::atomic<bool> returned_during_callback{true};
    provider.set_hook([&](WMIDPREQUESTCODE code) {
        // A promise can be set only once; a second set_value would throw, so other requests must
        // leave before it.
        if (code != WMI_ENABLE_EVENTS) {
            return;
        }
        in_callback.set_value();
        // Until the unregistering thread waits inside Unregister, or came back from it.
        waited = unregister.WaitUntilBlocked([&] { return unregister_returned.load(); });
        returned_during_callback = unregister_returned.load();
    });
    // Enabling needs its own thread because the hook blocks until Unregister is called, and the
    // main thread has yet to start the thread that calls it.
    std::thread enabler([&] {
        EXPECT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_ERROR, 0x1), ERROR_SUCCESS);
    });
    in_callback.get_future().wait();
    std::thread unregisterer([&] {
        unregister.Arrive();
        EXPECT_EQ(provider.Unregister(), ERROR_SUCCESS);
        unregister_returned = true;
    });
    enabler.join();
    unregisterer.join();
    EXPECT_TRUE(waited.load());
    EXPECT_FALSE(returned_during_callback.load());
    // The session the callback got ended with the registration.
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, "late"), ERROR_INVALID_HANDLE);
}

TEST_F(TraceThreadsTest, RegistrationsFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // Nothing captures in this test, so output is turned off while the threads trace. It is set to
    // stderr again at the end for later tests.
    ASSERT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kNone), ERROR_SUCCESS);
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                TestProvider provider;
                // A failed ASSERT inside the lambda ends only this thread's work; the others run
                // on and are still joined.
                ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
                const ULONG result = provider.Trace(TRACE_LEVEL_ERROR, 0x1, "maybe");
                EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_INVALID_HANDLE);
                ASSERT_EQ(provider.Unregister(), ERROR_SUCCESS);
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            const ULONG result = hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_ERROR, 0x1);
            // All providers here share one GUID. Between rounds there may be no registration left,
            // and enabling then reports that the GUID is not found.
            EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_WMI_GUID_NOT_FOUND);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    hvx::SetTraceOutput(hvx::TraceOutput::kStderr);
}

}  // namespace
