// Out-of-memory paths: every creation and allocation of the media objects fails in turn
// (the 1st, the 2nd, ... until the operation succeeds; alone, then with every later one);
// each failure must surface as E_OUTOFMEMORY and leave no object alive.
#include <functional>

#include "fault_loop.h"
#include "hvx/fault.h"
#include "media_test_support.h"
#include "objbase.h"

namespace hvx::media::testing {
namespace {

// Returns the first failure of the listed steps.
#define RETURN_IF_FAILED_HR(expr)   \
    do {                            \
        const HRESULT hr_ = (expr); \
        if (FAILED(hr_)) {          \
            return hr_;             \
        }                           \
    } while (0)

// Each step that can fail returns at once through the macro, and the ComPtr destructors release
// what exists by then. A new step that hands out raw memory must free it before the next macro can
// return.
HRESULT AttributesWithEveryType() {
    ComPtr<IMFAttributes> attrs;
    RETURN_IF_FAILED_HR(MFCreateAttributes(attrs.GetAddressOf(), 2));
    // Twenty distinct keys exceed both the requested size of 2 and the eight items held inline, so
    // growing the store becomes one of the places that can fail.
    for (UINT32 i = 0; i < 20; ++i) {
        GUID key = kKeyA;
        key.Data1 = i;
        RETURN_IF_FAILED_HR(attrs->SetUINT32(key, i));
    }
    const UINT8 blob[] = {1, 2, 3};
    RETURN_IF_FAILED_HR(attrs->SetString(kKeyB, L"camera"));
    RETURN_IF_FAILED_HR(attrs->SetBlob(kKeyC, blob, sizeof(blob)));
    RETURN_IF_FAILED_HR(attrs->SetGUID(kKeyD, MFVideoFormat_NV12));
    ComPtr<IMFAttributes> copy;
    RETURN_IF_FAILED_HR(MFCreateAttributes(copy.GetAddressOf(), 0));
    // The target starts without room, so the copy has to allocate for growth as well as for the
    // string and the blob.
    RETURN_IF_FAILED_HR(attrs->CopyAllItems(copy.Get()));
    LPWSTR text = nullptr;
    UINT32 length = 0;
    // The string belongs to the caller and is freed on the next line, with no return in between.
    RETURN_IF_FAILED_HR(copy->GetAllocatedString(kKeyB, &text, &length));
    CoTaskMemFree(text);
    PROPVARIANT value;
    PropVariantInit(&value);
    // A GUID in a PROPVARIANT is held through a pointer, so reading this item allocates and can
    // fail too.
    RETURN_IF_FAILED_HR(copy->GetItem(kKeyD, &value));
    PropVariantClear(&value);
    return S_OK;
}

HRESULT MediaTypesCopiedAndCompared() {
    ComPtr<IMFMediaType> source;
    ComPtr<IMFMediaType> copy;
    RETURN_IF_FAILED_HR(MFCreateMediaType(source.GetAddressOf()));
    RETURN_IF_FAILED_HR(source->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    RETURN_IF_FAILED_HR(source->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2));
    RETURN_IF_FAILED_HR(MFSetAttributeSize(source.Get(), MF_MT_FRAME_SIZE, 640, 480));
    const UINT8 user[] = {9, 9};
    RETURN_IF_FAILED_HR(source->SetBlob(MF_MT_USER_DATA, user, sizeof(user)));
    RETURN_IF_FAILED_HR(MFCreateMediaType(copy.GetAddressOf()));
    RETURN_IF_FAILED_HR(source->CopyAllItems(copy.Get()));
    DWORD flags = 0;
    // IsEqual may succeed with S_FALSE for types that match only in part. The macro lets that
    // pass, which is why the flags are examined at the end.
    RETURN_IF_FAILED_HR(copy->IsEqual(source.Get(), &flags));
    BOOL same = FALSE;
    RETURN_IF_FAILED_HR(copy->Compare(source.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same));
    // 0xF is all four match bits: major type, subtype, format data and user data. E_UNEXPECTED is
    // neither S_OK nor E_OUTOFMEMORY, so a wrong comparison fails the fault loop whether or not a
    // fault fired.
    return flags == 0xF && same ? S_OK : E_UNEXPECTED;
}

HRESULT SampleWithMergedBuffers() {
    ComPtr<IMFSample> sample;
    RETURN_IF_FAILED_HR(MFCreateSample(sample.GetAddressOf()));
    for (DWORD i = 0; i < 6; ++i) {
        ComPtr<IMFMediaBuffer> buffer;
        RETURN_IF_FAILED_HR(
            MFCreateAlignedMemoryBuffer(16, MF_64_BYTE_ALIGNMENT, buffer.GetAddressOf()));
        // The lengths run from 0 to 5, so the merged buffer has 15 bytes to hold and the first
        // buffer adds none.
        RETURN_IF_FAILED_HR(buffer->SetCurrentLength(i));
        RETURN_IF_FAILED_HR(sample->AddBuffer(buffer.Get()));
    }
    ComPtr<IMFMediaBuffer> merged;
    // Six buffers cannot be returned as one without a copy, so this step creates a new buffer.
    RETURN_IF_FAILED_HR(sample->ConvertToContiguousBuffer(merged.GetAddressOf()));
    RETURN_IF_FAILED_HR(sample->SetSampleTime(MFGetSystemTime()));
    return S_OK;
}

// Once the queue exists, errors are carried in hr instead of returned, so Shutdown runs on each
// path. If the fifth event cannot be queued, for example, both loops stop and the first error is
// what comes back.
HRESULT EventQueueRoundTrip() {
    ComPtr<IMFMediaEventQueue> queue;
    RETURN_IF_FAILED_HR(MFCreateEventQueue(queue.GetAddressOf()));
    PROPVARIANT text;
    PropVariantInit(&text);
    text.vt = VT_LPWSTR;
    text.pwszVal = const_cast<LPWSTR>(L"value");
    HRESULT hr = S_OK;
    for (int i = 0; i < 12 && SUCCEEDED(hr); ++i) {  // more than the queue holds inline
        hr = queue->QueueEventParamVar(MEError, GUID_NULL, S_OK, &text);
    }
    for (int i = 0; i < 12 && SUCCEEDED(hr); ++i) {
        ComPtr<IMFMediaEvent> event;
        // Asks without waiting, so a lost event gives an error code here and not a test that
        // hangs.
        hr = queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf());
    }
    queue->Shutdown();
    return hr;
}

HRESULT CallbackDelivery() {
    ComPtr<IMFMediaEventQueue> queue;
    RETURN_IF_FAILED_HR(MFCreateEventQueue(queue.GetAddressOf()));
    // Neither of the results the fault loop accepts, so a callback that ran without setting it
    // would be noticed.
    HRESULT delivered = E_FAIL;
    TestCallback callback([&](IMFAsyncResult* result) {
        ComPtr<IMFMediaEvent> event;
        delivered = queue->EndGetEvent(result, event.GetAddressOf());
    });
    HRESULT hr = queue->BeginGetEvent(&callback, nullptr);
    if (SUCCEEDED(hr)) {
        hr = queue->QueueEventParamUnk(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
    }
    if (SUCCEEDED(hr)) {
        hr = callback.WaitForInvokes(1) ? delivered : E_UNEXPECTED;
    }
    // Needed on failure as well: if queueing the event failed, the request is still pending and
    // Shutdown wakes its callback. That callback uses `queue` and `delivered` on this stack frame,
    // so the work queue must be drained before returning.
    queue->Shutdown();
    DrainWorkQueue();
    return hr;
}

HRESULT WorkItem() {
    TestCallback callback;
    // Returning early is fine here: a failed post leaves no item behind that could still call the
    // local callback.
    RETURN_IF_FAILED_HR(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &callback, nullptr));
    return callback.WaitForInvokes(1) ? S_OK : E_UNEXPECTED;
}

class MediaFaultTest : public MediaTest {
  protected:
    // Keeps a fault that a test left armed from firing in the next one.
    void TearDown() override { hvx::DisarmFault(); }
};

// Fails the n-th creation or allocation on this thread for n = 1, 2, ... (alone, then with
// every later one) until the operation succeeds without a fault having fired.
void RunFaultLoop(const std::function<HRESULT()>& operation) {
    const hvx_test::FaultLoopResult result =
        hvx_test::ForEachFault(hvx_test::PlatformFaults(), [&](hvx_test::FaultRun& run) {
            const HRESULT hr = run.Armed(operation);
            // Work-queue threads may still hold results or events for a moment after the operation
            // returns, so the objects are counted only once the queue is idle.
            DrainWorkQueue();
            EXPECT_EQ(hvx::MediaObjectsAlive(), 0) << "an object outlived the failure";
            EXPECT_EQ(hr, run.fired() ? E_OUTOFMEMORY : S_OK);
        });
    // With no faults injected, the checks in the loop would pass without having tested a failure.
    // Both counts are checked, as single faults and lasting ones are separate rounds.
    EXPECT_GT(result.transient_faults, 0u) << "the operation creates something";
    EXPECT_GT(result.persistent_faults, 0u) << "the operation creates something";
}

TEST_F(MediaFaultTest, EveryFailureIsCleanUntilTheOperationSucceeds) {
    struct Case {
        const char* name;
        HRESULT (*operation)();
    };
    const Case cases[] = {
        {"attributes", AttributesWithEveryType}, {"media types", MediaTypesCopiedAndCompared},
        {"sample", SampleWithMergedBuffers},     {"event queue", EventQueueRoundTrip},
        {"callback delivery", CallbackDelivery}, {"work item", WorkItem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFaultLoop(c.operation);
    }
}

TEST_F(MediaFaultTest, AFailedCreationLeavesTheOutPointerNull) {
    TestCallback callback;
    struct Case {
        const char* name;
        // A std::function and not a plain function pointer, because the MFCreateAsyncResult row
        // captures the callback.
        std::function<HRESULT(void**)> create;
    };
    const Case cases[] = {
        {"MFCreateAttributes",
         [](void** p) { return MFCreateAttributes(reinterpret_cast<IMFAttributes**>(p), 0); }},
        {"MFCreateMediaType",
         [](void** p) { return MFCreateMediaType(reinterpret_cast<IMFMediaType**>(p)); }},
        {"MFCreateSample",
         [](void** p) { return MFCreateSample(reinterpret_cast<IMFSample**>(p)); }},
        {"MFCreateMemoryBuffer",
         [](void** p) { return MFCreateMemoryBuffer(8, reinterpret_cast<IMFMediaBuffer**>(p)); }},
        {"MFCreateMediaEvent",
         [](void** p) {
             return MFCreateMediaEvent(MEError, GUID_NULL, S_OK, nullptr,
                                       reinterpret_cast<IMFMediaEvent**>(p));
         }},
        {"MFCreateEventQueue",
         [](void** p) { return MFCreateEventQueue(reinterpret_cast<IMFMediaEventQueue**>(p)); }},
        {"MFCreateAsyncResult",
         [&](void** p) {
             return MFCreateAsyncResult(nullptr, &callback, nullptr,
                                        reinterpret_cast<IMFAsyncResult**>(p));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null marker, so the null check below holds only if the failing function wrote the
        // pointer itself.
        void* out = reinterpret_cast<void*>(0x1);
        {
            hvx::ScopedFault fault({hvx::FaultKind::kObjectCreation, 1, false, true});
            EXPECT_EQ(c.create(&out), E_OUTOFMEMORY);
        }
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(hvx::MediaObjectsAlive(), 0);
    }
    // The failed MFCreateAsyncResult was given this callback and must not have kept a reference to
    // it.
    EXPECT_EQ(callback.refs(), 1u);
}

TEST_F(MediaFaultTest, AFailedGrowthLeavesTheStoreAsItWas) {
    ComPtr<IMFAttributes> attrs;
    ASSERT_EQ(MFCreateAttributes(attrs.GetAddressOf(), 0), S_OK);
    for (UINT32 i = 0; i < 8; ++i) {  // the inline room, full
        GUID key = kKeyA;
        key.Data1 = i;
        ASSERT_EQ(attrs->SetUINT32(key, i), S_OK);
    }
    GUID existing = kKeyA;
    existing.Data1 = 0;
    {
        // The third value makes each later allocation fail as well as the first, so both calls
        // that need memory fail within one scope.
        hvx::ScopedFault fault({hvx::FaultKind::kAllocation, 1, true, true});
        EXPECT_EQ(attrs->SetUINT32(kKeyB, 1), E_OUTOFMEMORY);
        // The key is already in the store and takes no new slot, but the text needs memory of its
        // own.
        EXPECT_EQ(attrs->SetString(existing, L"x"), E_OUTOFMEMORY);
        EXPECT_EQ(attrs->SetUINT32(existing, 42), S_OK) << "an existing key needs no room";
    }
    UINT32 count = 0;
    EXPECT_EQ(attrs->GetCount(&count), S_OK);
    // The failed kKeyB must not have been counted, and replacing the value of an existing key adds
    // nothing.
    EXPECT_EQ(count, 8u);
    UINT32 value = 0;
    EXPECT_EQ(attrs->GetUINT32(existing, &value), S_OK);
    EXPECT_EQ(value, 42u);
}

}  // namespace
}  // namespace hvx::media::testing
