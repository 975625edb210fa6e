// Heap allocations of steady streaming: the transform queues one event per frame and the
// pipeline pulls it. Counted with the benchmarks' allocator hook, which replaces the C
// library's allocator in this program (sanitizer builds keep theirs and skip the test).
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

}  // namespace
}  // namespace hvx::media::testing
