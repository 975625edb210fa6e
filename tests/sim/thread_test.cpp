// Threads meeting at the simulated camera: exchanges serialised by a named mutex never
// interleave, exchanges that are not are seen interleaving, and property traffic, stream
// states and frames run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hvx/guids.h"
#include "hvx/kernel.h"
#include "sim_test_util.h"

namespace {

using namespace simtest;
using hvx::sim::DefaultCameraProfile;
using hvx::sim::kVendorCommandUnit;

// The two records differ only in their third byte, 0x00 or 0x0A, yet their answers begin
// differently, 3C 1F and 15 02. That is how a thread can tell whether it read its own answer.
const Bytes kStatusAt0 = Hex({0x00, 0xCD, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00});
const Bytes kStatusAt10 = Hex({0x00, 0xCD, 0x0A, 0x00, 0x08, 0x00, 0x00, 0x00});

class ThreadTest : public CameraFixture {
  protected:
    // The base SetUp comes first because it records how many media objects exist before the camera
    // is built. Everything is built before a thread starts, so the threads only read filter_ and
    // camera_.
    void SetUp() override {
        CameraFixture::SetUp();
        Build(DefaultCameraProfile());
    }

    // One status exchange; false when the answer was not the one asked for.
    bool Exchange(const Bytes& record, const Bytes& expected_start) {
        // An exchange is two requests: setting property 10 sends the record and reading property
        // 11 fetches the answer. The camera holds the answer in between, so another thread's
        // record arriving there replaces it.
        if (NodeSet(filter_.Get(), kVendorCommandUnit, 10, 3, record).hr != S_OK) {
            return false;
        }
        const Reply answer = NodeGet(filter_.Get(), kVendorCommandUnit, 11, 3, 8);
        // Compares only the leading bytes given in expected_start. The answer always has 8 bytes
        // of data, even if fewer were returned, so the comparison stays in range.
        return answer.hr == S_OK &&
               std::equal(expected_start.begin(), expected_start.end(), answer.data.begin());
    }
};

TEST_F(ThreadTest, ExchangesUnderTheNamedMutexNeverInterleave) {
    // The process id keeps test processes that run at the same time from sharing one mutex.
    const std::wstring name = L"hvxsim_test_" + std::to_wstring(GetCurrentProcessId());
    std::atomic<int> wrong{0};
    const auto sender = [&](const Bytes& record, const Bytes& answer) {
        // Each thread creates the mutex by name: the first call makes it and the second opens the
        // same one. FALSE means neither thread owns it at the start.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(mutex, nullptr);
        for (int i = 0; i < 500; ++i) {
            WaitForSingleObject(mutex, INFINITE);
            if (!Exchange(record, answer)) {
                // Only counted, so the loop goes on and the mutex is released whether or not the
                // exchange went well.
                ++wrong;
            }
            ReleaseMutex(mutex);
        }
        CloseHandle(mutex);
    };
    std::thread a(sender, kStatusAt0, Hex({0x3C, 0x1F}));
    std::thread b(sender, kStatusAt10, Hex({0x15, 0x02}));
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    const auto stats = camera_->GetFirmwareStats();
    // Two threads with 500 exchanges each make 1000 commands and 1000 reads.
    EXPECT_EQ(stats.commands, 1000u);
    EXPECT_EQ(stats.reads, 1000u);
    EXPECT_EQ(stats.interleaved, 0u);
}

TEST_F(ThreadTest, ThreadsThatComeBetweenAreSeen) {
    // Lockstep by events: A writes, B writes, A reads, B reads.
    HANDLE a_wrote = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Like the other two, this event resets itself when a wait ends and starts unsignalled, so
    // each signal lets exactly one step through.
    HANDLE b_wrote = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE a_read = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // 30 seconds in milliseconds. If one thread fails to signal, the other goes on after this time
    // and the test ends with wrong answers instead of hanging.
    constexpr DWORD kHangGuard = 30000;
    Bytes a_answer;
    std::thread a([&] {
        NodeSet(filter_.Get(), kVendorCommandUnit, 10, 3, kStatusAt0);
        SetEvent(a_wrote);
        WaitForSingleObject(b_wrote, kHangGuard);
        // B has written by now, so A reads the answer to B's record. The main thread looks at
        // a_answer only after the join.
        a_answer = NodeGet(filter_.Get(), kVendorCommandUnit, 11, 3, 8).data;
        SetEvent(a_read);
    });
    std::thread b([&] {
        WaitForSingleObject(a_wrote, kHangGuard);
        NodeSet(filter_.Get(), kVendorCommandUnit, 10, 3, kStatusAt10);
        SetEvent(b_wrote);
        WaitForSingleObject(a_read, kHangGuard);
        NodeGet(filter_.Get(), kVendorCommandUnit, 11, 3, 8);
    });
    a.join();
    b.join();
    EXPECT_EQ(a_answer, Hex({0x15, 0x02, 0x01, 0x00, 0, 0, 0, 0}));  // B's answer
    // A's and B's exchanges overlap, but the camera counts this as one interleaving and not one
    // per thread.
    EXPECT_EQ(camera_->GetFirmwareStats().interleaved, 1u);
    CloseHandle(a_wrote);
    CloseHandle(b_wrote);
    CloseHandle(a_read);
}

TEST_F(ThreadTest, PropertiesStatesAndFramesRunSideBySide) {
    ComPtr<IMFDeviceTransform> source;
    ASSERT_EQ(camera_->GetSource(IID_IMFDeviceTransform, &source), S_OK);
    ComPtr<IMFMediaType> type;
    ASSERT_EQ(source->GetOutputAvailableType(0, 1, &type), S_OK);
    ASSERT_EQ(source->SetOutputStreamState(0, type.Get(), DeviceStreamState_Run, 0), S_OK);

    constexpr int kRequests = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                // The mask keeps the counter within a byte: i = 256 gives 0 again. The threads
                // overwrite each other's value, so only the status of the read is checked, not its
                // content.
                const Bytes value = Hex({t, i & 0xFF});
                if (NodeSet(filter_.Get(), kVendorCommandUnit, 1, 3, value).hr != S_OK ||
                    NodeGet(filter_.Get(), kVendorCommandUnit, 1, 3, 2).hr != S_OK) {
                    ++failures;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRequests; ++i) {
            ComPtr<IMFSample> frame;
            const HRESULT hr = camera_->NextFrame(0, &frame);
            // The state thread keeps pausing the stream, so a refusal for its state is as valid an
            // outcome as a frame; anything else is a failure.
            if (hr != S_OK && hr != MF_E_INVALID_STREAM_STATE) {
                ++failures;
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            const DeviceStreamState state =
                i % 2 == 0 ? DeviceStreamState_Pause : DeviceStreamState_Run;
            if (source->SetOutputStreamState(0, type.Get(), state, 0) != S_OK) {
                ++failures;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Every request is in the log once, in one order.
    const auto log = camera_->Log();
    // One state request before the threads, 2 threads * 2 requests * 300 rounds and 50 state
    // changes make 1251. Frames add no entries, however many succeeded.
    EXPECT_EQ(log.size(), 1u + 2 * 2 * kRequests + 50);
    for (size_t i = 0; i < log.size(); ++i) {
        // Sequence numbers start at 1 and match the log's order, so a lost, doubled or misplaced
        // entry breaks the run.
        EXPECT_EQ(log[i].sequence, i + 1);
    }
}

}  // namespace
