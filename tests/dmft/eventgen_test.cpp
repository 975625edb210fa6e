// The transform's media event generator.
#include <gtest/gtest.h>

#include <atomic>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "com_double.h"
#include "dmft_test_support.h"
#include "hvx/fault.h"
#include "transform_test_support.h"

namespace {

using dmft_test::MakeTransform;
using dmft_test::ModuleTest;
using dmft_test::TestTransform;
using Microsoft::WRL::ComPtr;

// Records the one invocation it gets, collecting the event through `generator` when given.
class RecordingCallback final : public dmft_test::ComDouble<IMFAsyncCallback> {
  public:
    // The reference count starts at 1 for the test that creates the object, which is why each test
    // ends with callback->Release(). The event is manual-reset and stays signalled, so a wait that
    // begins after the invocation succeeds as well.
    explicit RecordingCallback(IMFMediaEventGenerator* generator)
        : ComDouble(&IID_IMFAsyncCallback, 1), generator_(generator) {
        invoked_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) override {
        status_ = result->GetStatus();
        if (generator_ != nullptr) {
            end_status_ = generator_->EndGetEvent(result, &event_);
            // Dropping the reference here keeps a callback that is still held from keeping the
            // transform alive.
            generator_.Reset();
        }
        // Signalled last, after the results are stored: `event_` is a plain member, and a test may
        // read it from its own thread once WaitInvoked has returned true.
        SetEvent(invoked_);
        return S_OK;
    }

    // Waits for the invocation (the time-out only guards against a hang).
    bool WaitInvoked() { return WaitForSingleObject(invoked_, 10000) == WAIT_OBJECT_0; }
    HRESULT status() const { return status_; }
    HRESULT end_status() const { return end_status_; }
    IMFMediaEvent* event() const { return event_.Get(); }

  private:
    // Private, so a test cannot put the object on the stack or delete it; it goes with its last
    // Release.
    ~RecordingCallback() override { CloseHandle(invoked_); }

    HANDLE invoked_ = nullptr;
    ComPtr<IMFMediaEventGenerator> generator_;
    // Both results start as failures, so an S_OK seen by a test must have come from Invoke.
    std::atomic<HRESULT> status_{E_FAIL};
    std::atomic<HRESULT> end_status_{E_FAIL};
    ComPtr<IMFMediaEvent> event_;
};

class EventGeneratorTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        transform_ = MakeTransform();
        ASSERT_EQ(transform_.As(&generator_), S_OK);
    }
    // Both pointers refer to the same object and must be empty before the base class runs, because
    // ModuleTest::TearDown expects no live object of the module.
    void TearDown() override {
        generator_.Reset();
        transform_.Reset();
        ModuleTest::TearDown();
    }

    ComPtr<TestTransform> transform_;
    ComPtr<IMFMediaEventGenerator> generator_;
};

TEST_F(EventGeneratorTest, QueuedEventsComeOutInOrderThenNone) {
    // The first event is queued as its parts and the second as a finished object, so one queue has
    // to keep the order across both ways in.
    ASSERT_EQ(generator_->QueueEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr), S_OK);
    ComPtr<IMFMediaEvent> ready;
    ASSERT_EQ(
        MFCreateMediaEvent(METransformInputStreamStateChanged, GUID_NULL, E_FAIL, nullptr, &ready),
        S_OK);
    ASSERT_EQ(transform_->QueueEvent(ready.Get()), S_OK);

    ComPtr<IMFMediaEvent> first;
    ASSERT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &first), S_OK);
    MediaEventType type = MEUnknown;
    EXPECT_EQ(first->GetType(&type), S_OK);
    EXPECT_EQ(type, static_cast<MediaEventType>(METransformHaveOutput));
    ComPtr<IMFMediaEvent> second;
    ASSERT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &second), S_OK);
    EXPECT_EQ(second.Get(), ready.Get());  // the ready object itself
    ComPtr<IMFMediaEvent> none;
    // The flag makes an empty queue answer at once; without it GetEvent would wait for an event.
    EXPECT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &none), MF_E_NO_EVENTS_AVAILABLE);
    EXPECT_EQ(none, nullptr);
}

TEST_F(EventGeneratorTest, CallbackCollectsTheEvent) {
    auto* callback = new RecordingCallback(generator_.Get());
    // The request is made while the queue is empty, so it is pending when the event arrives and
    // completes from there.
    ASSERT_EQ(generator_->BeginGetEvent(callback, nullptr), S_OK);
    ASSERT_EQ(generator_->QueueEvent(MEError, GUID_NULL, E_ABORT, nullptr), S_OK);
    ASSERT_TRUE(callback->WaitInvoked());
    EXPECT_EQ(callback->status(), S_OK);
    EXPECT_EQ(callback->end_status(), S_OK);
    ASSERT_NE(callback->event(), nullptr);
    // Two statuses are kept apart: the asynchronous operation succeeded (S_OK above), while the
    // event it delivered carries E_ABORT.
    HRESULT status = S_OK;
    EXPECT_EQ(callback->event()->GetStatus(&status), S_OK);
    EXPECT_EQ(status, E_ABORT);
    callback->Release();
}

TEST_F(EventGeneratorTest, EverythingAfterShutdownIsRefused) {
    ComPtr<IMFShutdown> shutdown;
    ASSERT_EQ(transform_.As(&shutdown), S_OK);
    ASSERT_EQ(shutdown->Shutdown(), S_OK);

    ComPtr<IMFMediaEvent> ready;
    // The event and the result object are valid, so the refusals below come from the shutdown and
    // not from bad arguments.
    ASSERT_EQ(MFCreateMediaEvent(MEError, GUID_NULL, S_OK, nullptr, &ready), S_OK);
    ComPtr<IMFAsyncResult> result;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, nullptr, nullptr, &result), S_OK);
    auto* callback = new RecordingCallback(nullptr);
    ComPtr<IMFMediaEvent> event;
    // The calls are made while the array is initialised, in the order of the rows; the loop only
    // compares the stored results. GetEvent is called without the no-wait flag and must still
    // return at once.
    const struct {
        const char* name;
        HRESULT hr;
    } cases[] = {
        {"GetEvent", generator_->GetEvent(0, &event)},
        {"BeginGetEvent", generator_->BeginGetEvent(callback, nullptr)},
        {"EndGetEvent", generator_->EndGetEvent(result.Get(), &event)},
        {"QueueEvent", generator_->QueueEvent(MEError, GUID_NULL, S_OK, nullptr)},
        {"QueueEvent of a ready event", transform_->QueueEvent(ready.Get())},
        {"Shutdown again", transform_->CMediaEventGenerator::Shutdown()},
        {"transform Shutdown again", shutdown->Shutdown()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hr, MF_E_SHUTDOWN);
    }
    EXPECT_EQ(event, nullptr);
    callback->Release();
}

TEST_F(EventGeneratorTest, DestroyingTheTransformShutsTheQueueDown) {
    auto* callback = new RecordingCallback(nullptr);
    ASSERT_EQ(generator_->BeginGetEvent(callback, nullptr), S_OK);
    // The fixture's two references are dropped here, the second ending the transform while the
    // request is still pending. The callback outlives it through the reference the test holds.
    generator_.Reset();
    transform_.Reset();  // never shut down
    ASSERT_TRUE(callback->WaitInvoked());
    // The pending request is completed with the shutdown status instead of being dropped silently,
    // so a waiting client learns that no event will come.
    EXPECT_EQ(callback->status(), MF_E_SHUTDOWN);
    callback->Release();
}

TEST_F(EventGeneratorTest, WithoutAQueueNothingIsQueuedAndNothingBreaks) {
    ComPtr<TestTransform> transform;
    {
        // The event queue is the first object the transform creates.
        hvx::ScopedFault fault(
            {.kind = hvx::FaultKind::kObjectCreation, .nth = 1, .this_thread_only = true});
        // The fault is armed for this construction alone; the scope ends before the test creates
        // its own event and result objects, which must succeed.
        transform = MakeTransform();
        // Without this check a fault that missed would leave a working queue, and the failures
        // below would be hard to explain.
        ASSERT_TRUE(hvx::FaultFired());
    }
    ComPtr<IMFMediaEventGenerator> generator;
    ASSERT_EQ(transform.As(&generator), S_OK);
    ComPtr<IMFMediaEvent> ready;
    ASSERT_EQ(MFCreateMediaEvent(MEError, GUID_NULL, S_OK, nullptr, &ready), S_OK);
    ComPtr<IMFAsyncResult> result;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, nullptr, nullptr, &result), S_OK);
    auto* callback = new RecordingCallback(nullptr);
    ComPtr<IMFMediaEvent> event;
    // E_UNEXPECTED tells a missing queue from a shut down one, which answers MF_E_SHUTDOWN.
    EXPECT_EQ(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), E_UNEXPECTED);
    EXPECT_EQ(generator->BeginGetEvent(callback, nullptr), E_UNEXPECTED);
    EXPECT_EQ(generator->EndGetEvent(result.Get(), &event), E_UNEXPECTED);
    EXPECT_EQ(generator->QueueEvent(MEError, GUID_NULL, S_OK, nullptr), E_UNEXPECTED);
    // The overload for a finished event reports success even without a queue, unlike the
    // four-argument QueueEvent above.
    EXPECT_EQ(transform->QueueEvent(ready.Get()), S_OK);
    EXPECT_EQ(transform->Shutdown(), S_OK);
    // Once Shutdown has been called its status takes precedence: the same call that gave
    // E_UNEXPECTED now gives MF_E_SHUTDOWN, although there was no queue to shut down.
    EXPECT_EQ(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
    callback->Release();
}

}  // namespace
