// Heap allocations of steady streaming: the transform queues one event per frame and the
// pipeline pulls it. Counted with the benchmarks' allocator hook, which replaces the C
// library's allocator in this program (sanitizer builds keep theirs and skip the test).
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc_hook.h"
#include "media_test_support.h"

namespace hvx::media::testing {
namespace {

class EventAllocationTest : public MediaTest {
  protected:
    void SetUp() override {
        if (!hvx::bench::CountsAllocations()) {
            GTEST_SKIP() << "this build keeps the sanitizer's allocator";
        }
        ASSERT_EQ(MFCreateEventQueue(queue_.GetAddressOf()), S_OK);
    }
    void TearDown() override {
        if (queue_) {
            queue_->Shutdown();
        }
        queue_.Reset();
    }

    // One frame's event: queued with its parameters, pulled, its attributes read and set
    // by the puller, released.
    void QueueAndPull(UINT32 stream) {
        ASSERT_EQ(queue_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr),
                  S_OK);
        ComPtr<IMFMediaEvent> event;
        ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), S_OK);
        UINT32 seen = 0;
        EXPECT_EQ(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &seen), MF_E_ATTRIBUTENOTFOUND);
        EXPECT_EQ(event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, stream), S_OK);
    }

    ComPtr<IMFMediaEventQueue> queue_;
};

TEST_F(EventAllocationTest, SteadyStreamingAllocatesNothingPerEvent) {
    for (UINT32 frame = 0; frame < 4; ++frame) {  // first events may allocate
        QueueAndPull(frame);
    }
    constexpr UINT32 kFrames = 1000;
    const uint64_t before = hvx::bench::AllocationsSoFar();
    for (UINT32 frame = 0; frame < kFrames; ++frame) {
        QueueAndPull(frame);
    }
    EXPECT_EQ(hvx::bench::AllocationsSoFar() - before, 0u) << "over " << kFrames << " frames";
}

// Several frames in flight: events are pulled behind the ones queued.
TEST_F(EventAllocationTest, EventsInFlightAreReusedToo) {
    constexpr int kInFlight = 6;
    std::vector<ComPtr<IMFMediaEvent>> pulled(kInFlight);
    const auto round = [&] {
        for (int i = 0; i < kInFlight; ++i) {
            ASSERT_EQ(queue_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr),
                      S_OK);
        }
        for (ComPtr<IMFMediaEvent>& event : pulled) {
            ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()),
                      S_OK);
        }
        for (ComPtr<IMFMediaEvent>& event : pulled) {
            event.Reset();
        }
    };
    round();
    const uint64_t before = hvx::bench::AllocationsSoFar();
    for (int i = 0; i < 100; ++i) {
        round();
    }
    EXPECT_EQ(hvx::bench::AllocationsSoFar() - before, 0u);
}

// Events made on one thread and released on another, as a producer's and a consumer's
// are: released events travel back to the producer, so once both threads have run a few
// rounds no round allocates.
TEST_F(EventAllocationTest, EventsReleasedOnAnotherThreadComeBack) {
    constexpr UINT32 kPerRound = 100;  // more than a thread keeps at hand
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // even: the producer fills the queue; odd: the consumer drains it
    bool stop = false;
    const auto wait_turn = [&](int parity) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || turn % 2 == parity; });
        return !stop;
    };
    const auto pass = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++turn;
        changed.notify_all();
    };
    std::atomic<int> unexpected{0};
    std::thread consumer([&] {
        while (wait_turn(1)) {
            for (UINT32 i = 0; i < kPerRound; ++i) {
                ComPtr<IMFMediaEvent> event;
                unexpected += queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()) != S_OK;
            }
            pass();
        }
    });
    uint64_t before = 0;
    for (int round = 0; round < 20; ++round) {
        if (round == 10) {
            before = hvx::bench::AllocationsSoFar();
        }
        ASSERT_TRUE(wait_turn(0));
        for (UINT32 i = 0; i < kPerRound; ++i) {
            unexpected +=
                queue_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr) != S_OK;
        }
        pass();
    }
    ASSERT_TRUE(wait_turn(0));
    const uint64_t made = hvx::bench::AllocationsSoFar() - before;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    consumer.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(made, 0u) << "over 10 rounds of " << kPerRound << " events";
}

// A thread that exits gives the events it kept at hand back for other threads' creations.
TEST_F(EventAllocationTest, AnExitingThreadGivesItsEventsBack) {
    // Empties what this thread and the free list keep, holding each event taken, until a
    // creation has to allocate.
    std::vector<ComPtr<IMFMediaEvent>> held;
    held.reserve(100'000);  // the vector's own growth would count
    for (uint64_t start = hvx::bench::AllocationsSoFar();
         hvx::bench::AllocationsSoFar() == start;) {
        held.emplace_back();
        ASSERT_EQ(
            MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, held.back().GetAddressOf()),
            S_OK);
        ASSERT_LT(held.size(), 99'000u);
    }
    constexpr UINT32 kEvents = 20;  // fewer than a thread keeps at hand
    std::thread([&] {
        ComPtr<IMFMediaEventQueue> queue;
        ASSERT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
        for (UINT32 i = 0; i < kEvents; ++i) {
            ASSERT_EQ(queue->QueueEventParamVar(MEUnknown, GUID_NULL, S_OK, nullptr), S_OK);
        }
        for (UINT32 i = 0; i < kEvents; ++i) {
            ComPtr<IMFMediaEvent> event;
            ASSERT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), S_OK);
        }
        queue->Shutdown();
    }).join();
    const uint64_t before = hvx::bench::AllocationsSoFar();
    for (UINT32 i = 0; i < kEvents; ++i) {
        held.emplace_back();
        ASSERT_EQ(
            MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, held.back().GetAddressOf()),
            S_OK);
    }
    EXPECT_EQ(hvx::bench::AllocationsSoFar() - before, 0u)
        << "the exited thread's events were not reused";
}

// A producer running ahead: the queue fills to some depth, far beyond the free list's own
// 64 events, and drains. Once a queue has been that deep, going there again takes back
// the events it gave up and allocates nothing; a queue shut down gives its reserve back,
// so a new queue filling to the same depth allocates its events afresh (the free list
// does not keep them for queues that are gone).
class DeepQueueTest : public EventAllocationTest, public ::testing::WithParamInterface<UINT32> {
  protected:
    static void Fill(IMFMediaEventQueue* queue, UINT32 depth) {
        for (UINT32 i = 0; i < depth; ++i) {
            ASSERT_EQ(queue->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr),
                      S_OK);
        }
    }
    // Pulls and releases `count` events.
    static void Pull(IMFMediaEventQueue* queue, UINT32 count) {
        for (UINT32 i = 0; i < count; ++i) {
            ComPtr<IMFMediaEvent> event;
            ASSERT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), S_OK);
        }
    }
    static void Drain(IMFMediaEventQueue* queue, UINT32 depth) {
        Pull(queue, depth);
        ComPtr<IMFMediaEvent> none;
        ASSERT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, none.GetAddressOf()),
                  MF_E_NO_EVENTS_AVAILABLE);
    }
};

TEST_P(DeepQueueTest, ReachingADepthAgainAllocatesNothing) {
    const UINT32 depth = GetParam();
    Fill(queue_.Get(), depth);
    Drain(queue_.Get(), depth);
    const uint64_t before = hvx::bench::AllocationsSoFar();
    for (int cycle = 0; cycle < 3; ++cycle) {
        Fill(queue_.Get(), depth);
        Drain(queue_.Get(), depth);
    }
    // Shallower cycles and a half-drained queue topped up again stay within the reserve.
    Fill(queue_.Get(), depth / 2);
    Pull(queue_.Get(), depth / 4);
    Fill(queue_.Get(), depth / 4 + depth / 2);
    Drain(queue_.Get(), depth);
    EXPECT_EQ(hvx::bench::AllocationsSoFar() - before, 0u);
}

TEST_P(DeepQueueTest, AShutDownQueueGivesItsEventsBack) {
    const UINT32 depth = GetParam();
    Fill(queue_.Get(), depth);
    Drain(queue_.Get(), depth);
    queue_->Shutdown();
    queue_.Reset();

    ASSERT_EQ(MFCreateEventQueue(queue_.GetAddressOf()), S_OK);
    const uint64_t before = hvx::bench::AllocationsSoFar();
    Fill(queue_.Get(), depth);
    // All but what the free list keeps without any queue (64 events) and what this thread
    // keeps at hand (at most 32) are made anew.
    EXPECT_GE(hvx::bench::AllocationsSoFar() - before, depth - 64 - 32);
}

// Events come back to the free list in chains: whole ones from a releasing thread, shorter
// ones from a thread that exits. When a queue goes, the list lowers what it keeps to its own
// 64 events exactly, cutting the chain that straddles that mark: a thread with nothing at
// hand then takes those 64 back and allocates the rest.
TEST_F(DeepQueueTest, AfterAQueueGoesTheFreeListKeepsItsOwnEventsExactly) {
    constexpr UINT32 kDepth = 200;
    Fill(queue_.Get(), kDepth);
    std::thread([] {  // 10 events at hand, given back at its exit under the queue's chains
        ComPtr<IMFMediaEventQueue> queue;
        ASSERT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
        Fill(queue.Get(), 10);
        Drain(queue.Get(), 10);
        queue->Shutdown();
    })
        .join();
    Drain(queue_.Get(), kDepth);
    queue_->Shutdown();
    queue_.Reset();

    constexpr UINT32 kEvents = 100;
    uint64_t made = 0;
    std::thread([&made] {
        std::vector<ComPtr<IMFMediaEvent>> held(kEvents);
        const uint64_t before = hvx::bench::AllocationsSoFar();
        for (ComPtr<IMFMediaEvent>& event : held) {
            ASSERT_EQ(MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, event.GetAddressOf()),
                      S_OK);
        }
        made = hvx::bench::AllocationsSoFar() - before;
    }).join();
    EXPECT_EQ(made, kEvents - 64);
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepQueueTest, ::testing::Values(100u, 1000u, 100000u));

}  // namespace
}  // namespace hvx::media::testing
