// The transform object: its interfaces and single reference count, stream counts and ids,
// its attribute store, the IMFTransform view, shutdown status and the event generator.
#include <gtest/gtest.h>

#include <mfapi.h>
#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include "dmft_test_support.h"
#include "fault_loop.h"
#include "transform_test_support.h"

namespace {

using dmft_test::MakeInputPin;
using dmft_test::MakeOutputPin;
using dmft_test::MakeTransform;
using dmft_test::ModuleTest;
using dmft_test::TestTransform;
using Microsoft::WRL::ComPtr;

// Builds transforms by hand and calls them through their COM interfaces, checking both the return
// codes and what happens to the output arguments. Several tests seed an output with a recognisable
// value, such as this pointer, so that an untouched output can be told from one that was cleared
// or written; the pointer is compared, never dereferenced. Reference counts are read from what
// AddRef and Release return, so a test must account for the references it holds itself.
// StreamIdsTest adds bridged pins to the transform, and the last test creates it while platform
// creations are made to fail.
void* const kUntouched = reinterpret_cast<void*>(0x5A5A5A5A);

using TransformTest = ModuleTest;

TEST_F(TransformTest, AnswersItsEightInterfacesWithOneCount) {
    ComPtr<TestTransform> transform = MakeTransform();
    // COM identity is the pointer returned for IID_IUnknown. The test expects it to be the
    // IUnknown reached through IMFDeviceTransform, so the cast goes that way.
    IUnknown* identity = static_cast<IMFDeviceTransform*>(transform.Get());
    const struct {
        const char* name;
        IID iid;
    } cases[] = {
        {"IMFDeviceTransform", IID_IMFDeviceTransform},
        {"IUnknown", IID_IUnknown},
        {"IMFMediaEventGenerator", IID_IMFMediaEventGenerator},
        {"IMFShutdown", IID_IMFShutdown},
        {"IMFTransform", IID_IMFTransform},
        {"IKsControl", IID_IKsControl},
        {"IMFRealTimeClientEx", IID_IMFRealTimeClientEx},
        {"IMFSampleAllocatorControl", IID_IMFSampleAllocatorControl},
    };
    // The count is back at 1 after each pass, so every case starts from the same state: the query
    // makes 2, AddRef 3, Release 2, the query for IUnknown 3, and the two releases through the
    // face 2 and 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* raw = nullptr;
        ASSERT_EQ(identity->QueryInterface(c.iid, &raw), S_OK);
        // Any COM interface pointer can be used as an IUnknown, because its table begins with the
        // three IUnknown methods.
        IUnknown* face = static_cast<IUnknown*>(raw);
        EXPECT_EQ(identity->AddRef(), 3u);  // ours, the query's and this one
        EXPECT_EQ(identity->Release(), 2u);
        // Every face leads back to the same identity and the same count.
        void* back = nullptr;
        ASSERT_EQ(face->QueryInterface(IID_IUnknown, &back), S_OK);
        EXPECT_EQ(back, identity);
        // This gives back the reference taken for `back`, though it is released through another
        // face. The numbers come out right only if the faces share one count.
        EXPECT_EQ(face->Release(), 2u);
        EXPECT_EQ(face->Release(), 1u);
    }
    void* unknownSame = nullptr;
    void* deviceSame = nullptr;
    ASSERT_EQ(identity->QueryInterface(IID_IUnknown, &unknownSame), S_OK);
    ASSERT_EQ(identity->QueryInterface(IID_IMFDeviceTransform, &deviceSame), S_OK);
    EXPECT_EQ(unknownSame, deviceSame);
    // Balances the two queries, leaving the ComPtr's reference as the last one.
    identity->Release();
    identity->Release();
}

TEST_F(TransformTest, RefusesOtherInterfaces) {
    ComPtr<TestTransform> transform = MakeTransform();
    IUnknown* identity = static_cast<IMFDeviceTransform*>(transform.Get());
    for (const IID& iid : {IID_IClassFactory, IID_IMFAttributes, IID_IMFMediaEventQueue,
                           IID_IMFVideoSampleAllocator}) {
        // Starting from a non-null value makes the null check below prove that a refused query
        // clears its output.
        void* raw = kUntouched;
        EXPECT_EQ(identity->QueryInterface(iid, &raw), E_NOINTERFACE);
        EXPECT_EQ(raw, nullptr);
    }
    EXPECT_EQ(identity->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // One reference is the ComPtr's and one is this AddRef, so 2 shows that none of the refused
    // queries kept a reference.
    EXPECT_EQ(identity->AddRef(), 2u);
    EXPECT_EQ(identity->Release(), 1u);
}

TEST_F(TransformTest, CountsItselfInTheModuleWhileItLives) {
    // The counts below are absolute, so nothing from an earlier test may still be alive here.
    EXPECT_EQ(g_lModuleObjects, 0);
    ComPtr<TestTransform> transform = MakeTransform();
    EXPECT_EQ(g_lModuleObjects, 1);
    ComPtr<TestTransform> second = MakeTransform();
    EXPECT_EQ(g_lModuleObjects, 2);
    transform.Reset();
    EXPECT_EQ(g_lModuleObjects, 1);
    second.Reset();
    EXPECT_EQ(g_lModuleObjects, 0);
}

TEST_F(TransformTest, FreshTransformHasNoStreams) {
    ComPtr<TestTransform> transform = MakeTransform();
    // Starting from 99 shows that the zeros are written by the call and are not just what was
    // there before.
    DWORD inputs = 99;
    DWORD outputs = 99;
    EXPECT_EQ(transform->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(outputs, 0u);
    // Null arrays are accepted here because there are no ids to return and both sizes are 0. Once
    // streams exist, a null array gets E_POINTER, as StreamIdsTest shows.
    EXPECT_EQ(transform->GetStreamIDs(0, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(transform->GetStreamCount(nullptr, &outputs), E_INVALIDARG);
    EXPECT_EQ(transform->GetStreamCount(&inputs, nullptr), E_INVALIDARG);
}

// Two input streams (ids 7 and 9) bridged to two output streams (0 and 1).
class StreamIdsTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        transform_ = MakeTransform();
        const DWORD inputIds[] = {7, 9};
        // Input 7 is bridged to output 0 and input 9 to output 1. The input ids differ from their
        // positions, so an index returned in place of an id would show.
        for (DWORD i = 0; i < 2; ++i) {
            ComPtr<CInPin> in = MakeInputPin(transform_.Get(), inputIds[i], 1);
            ComPtr<COutPin> out = MakeOutputPin(transform_.Get(), i);
            ASSERT_EQ(transform_->AppendInputPin(in.Get()), S_OK);
            ASSERT_EQ(transform_->BridgeInputPinOutputPin(in.Get(), out.Get()), S_OK);
            ASSERT_EQ(transform_->AppendOutputPin(out.Get()), S_OK);
        }
        // Comes after the loop, when the pins of both streams have been appended; the tests expect
        // counts of 2 and 2.
        transform_->SetStreamCountsFromLists();
        ASSERT_EQ(transform_.As(&view_), S_OK);
    }

    void TearDown() override {
        // As fixture members, these two would otherwise hold their references until after
        // ModuleTest::TearDown had run.
        view_.Reset();
        transform_.Reset();
        ModuleTest::TearDown();
    }

    ComPtr<TestTransform> transform_;
    ComPtr<IMFTransform> view_;
};

TEST_F(StreamIdsTest, ArraysOfEverySize) {
    constexpr DWORD kFill = 0xEEEEEEEE;
    struct Case {
        const char* name;
        DWORD inputSize;
        bool inputArray;
        DWORD outputSize;
        bool outputArray;
        HRESULT expected;
        DWORD inputs[3];
        DWORD outputs[3];
    };
    // A short array is found before anything is written, so it leaves both arrays filled even when
    // the other one is large enough. Null arrays are met in turn: a null input array stops the
    // call with nothing written, while a null output array is found after 7 and 9 have been
    // stored.
    const Case cases[] = {
        {"exact", 2, true, 2, true, S_OK, {7, 9, kFill}, {0, 1, kFill}},
        {"larger", 3, true, 3, true, S_OK, {7, 9, kFill}, {0, 1, kFill}},
        {"both short",
         1,
         true,
         1,
         true,
         MF_E_BUFFERTOOSMALL,
         {kFill, kFill, kFill},
         {kFill, kFill, kFill}},
        {"output short",
         2,
         true,
         1,
         true,
         MF_E_BUFFERTOOSMALL,
         {kFill, kFill, kFill},
         {kFill, kFill, kFill}},
        {"input short",
         1,
         true,
         2,
         true,
         MF_E_BUFFERTOOSMALL,
         {kFill, kFill, kFill},
         {kFill, kFill, kFill}},
        {"null input array",
         2,
         false,
         2,
         true,
         E_POINTER,
         {kFill, kFill, kFill},
         {kFill, kFill, kFill}},
        {"null output array", 2, true, 2, false, E_POINTER, {7, 9, kFill}, {kFill, kFill, kFill}},
    };
    // The same table runs twice, first on the object itself and then through the IMFTransform
    // view, so both ways in must give the same answers.
    for (int face = 0; face < 2; ++face) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (face == 0 ? "device " : "transform ") << c.name);
            DWORD inputs[3] = {kFill, kFill, kFill};
            DWORD outputs[3] = {kFill, kFill, kFill};
            // When null is passed, the local array still exists and must keep its fill.
            DWORD* in = c.inputArray ? inputs : nullptr;
            DWORD* out = c.outputArray ? outputs : nullptr;
            const HRESULT hr = face == 0
                                   ? transform_->GetStreamIDs(c.inputSize, in, c.outputSize, out)
                                   : view_->GetStreamIDs(c.inputSize, in, c.outputSize, out);
            EXPECT_EQ(hr, c.expected);
            // Compares all three slots whatever size was passed. In the exact case the size is 2,
            // so slot 2 must still hold 0xEEEEEEEE, and a write past the end would be caught.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(inputs[i], c.inputs[i]) << "input " << i;
                EXPECT_EQ(outputs[i], c.outputs[i]) << "output " << i;
            }
        }
    }
    DWORD inputs = 0;
    DWORD outputs = 0;
    EXPECT_EQ(view_->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 2u);
    EXPECT_EQ(outputs, 2u);
}

TEST_F(TransformTest, AttributeStoreHoldsTheTransformSettings) {
    ComPtr<TestTransform> transform = MakeTransform();
    ComPtr<IMFTransform> view;
    ASSERT_EQ(transform.As(&view), S_OK);
    EXPECT_EQ(view->GetAttributes(nullptr), E_INVALIDARG);
    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(view->GetAttributes(&attributes), S_OK);
    UINT32 count = 0;
    EXPECT_EQ(attributes->GetCount(&count), S_OK);
    // The three flags and the URL string checked below make up the four, so a new default
    // attribute means changing this number.
    EXPECT_EQ(count, 4u);
    for (const GUID& key :
         {MF_TRANSFORM_ASYNC, MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, MF_SA_D3D_AWARE}) {
        UINT32 value = 0;
        EXPECT_EQ(attributes->GetUINT32(key, &value), S_OK);
        EXPECT_EQ(value, 1u);
    }
    WCHAR url[64] = {};
    UINT32 length = 0;
    EXPECT_EQ(attributes->GetString(MFT_ENUM_HARDWARE_URL_Attribute, url, 64, &length), S_OK);
    // GetString reports the length without the terminator, so the comparison covers exactly the
    // stored characters.
    EXPECT_EQ(std::wstring(url, length), L"VuduvaZavevEdiRid");
    // The same store each time: it is the transform's own.
    ComPtr<IMFAttributes> again;
    ASSERT_EQ(view->GetAttributes(&again), S_OK);
    EXPECT_EQ(again.Get(), attributes.Get());
}

TEST_F(TransformTest, TransformViewOperationsNotOffered) {
    ComPtr<TestTransform> transform = MakeTransform();
    ComPtr<IMFTransform> view;
    ASSERT_EQ(transform.As(&view), S_OK);
    // Each output gets its own seed, so the checks after the table can tell which one was written.
    DWORD a = 11;
    DWORD b = 12;
    DWORD c = 13;
    DWORD d = 14;
    MFT_INPUT_STREAM_INFO inputInfo = {};
    inputInfo.cbSize = 77;
    MFT_OUTPUT_STREAM_INFO outputInfo = {};
    outputInfo.cbSize = 78;
    IMFMediaType* type = static_cast<IMFMediaType*>(kUntouched);
    MFT_OUTPUT_DATA_BUFFER buffer = {};
    buffer.dwStatus = 79;
    // The calls run while the table is being initialised, in the order listed. The loop afterwards
    // only compares the saved results.
    const struct {
        const char* name;
        HRESULT hr;
    } cases[] = {
        {"GetStreamLimits", view->GetStreamLimits(&a, &b, &c, &d)},
        {"GetInputStreamInfo", view->GetInputStreamInfo(0, &inputInfo)},
        {"GetOutputStreamInfo", view->GetOutputStreamInfo(0, &outputInfo)},
        {"DeleteInputStream", view->DeleteInputStream(0)},
        {"AddInputStreams", view->AddInputStreams(1, &a)},
        {"SetInputType", view->SetInputType(0, nullptr, 0)},
        {"SetOutputType", view->SetOutputType(0, nullptr, 0)},
        {"GetInputCurrentType", view->GetInputCurrentType(0, &type)},
        {"GetInputStatus", view->GetInputStatus(0, &b)},
        {"GetOutputStatus", view->GetOutputStatus(&c)},
        {"SetOutputBounds", view->SetOutputBounds(0, 1)},
        {"ProcessMessage", view->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0)},
        {"ProcessInput", view->ProcessInput(0, nullptr, 0)},
        {"ProcessOutput", view->ProcessOutput(0, 1, &buffer, &d)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.hr, E_NOTIMPL);
    }
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 12u);
    EXPECT_EQ(c, 13u);
    EXPECT_EQ(d, 14u);
    EXPECT_EQ(inputInfo.cbSize, 77u);
    EXPECT_EQ(outputInfo.cbSize, 78u);
    EXPECT_EQ(type, kUntouched);
    EXPECT_EQ(buffer.dwStatus, 79u);
    // The exception among these methods: ProcessEvent reports success, even for a null event, on
    // both interfaces.
    EXPECT_EQ(view->ProcessEvent(0, nullptr), S_OK);
    EXPECT_EQ(transform->ProcessEvent(0, nullptr), S_OK);
}

TEST_F(TransformTest, ShutdownStatusFollowsShutdown) {
    ComPtr<TestTransform> transform = MakeTransform();
    ComPtr<IMFShutdown> shutdown;
    ASSERT_EQ(transform.As(&shutdown), S_OK);
    // Seeded with a value other than MFSHUTDOWN_COMPLETED, so the later check proves a write.
    MFSHUTDOWN_STATUS status = MFSHUTDOWN_INITIATED;
    EXPECT_EQ(shutdown->GetShutdownStatus(&status), MF_E_INVALIDREQUEST);
    EXPECT_EQ(status, MFSHUTDOWN_INITIATED);  // not written
    // The transform is not shut down yet, so getting E_INVALIDARG here shows that the null check
    // comes before the state check.
    EXPECT_EQ(shutdown->GetShutdownStatus(nullptr), E_INVALIDARG);
    EXPECT_EQ(shutdown->Shutdown(), S_OK);
    EXPECT_EQ(shutdown->GetShutdownStatus(&status), S_OK);
    EXPECT_EQ(status, MFSHUTDOWN_COMPLETED);
    // Shutdown is not repeatable: a second call reports the state instead of succeeding again.
    EXPECT_EQ(shutdown->Shutdown(), MF_E_SHUTDOWN);
}

// Construction never fails: every creation it makes is failed in turn (alone, then with
// every later one), and each time the object still answers, shuts down and goes away without
// leaving anything behind.
TEST_F(TransformTest, ConstructionSurvivesEveryCreationFailure) {
    // Leaks are measured against this baseline, not against zero, so media objects that already
    // exist do not matter.
    const int64_t mediaBefore = hvx::MediaObjectsAlive();
    bool sawMissingStore[2] = {false, false};  // transient, persistent
    bool sawMissingQueue[2] = {false, false};
    hvx_test::ForEachFault(hvx_test::PlatformFaults(), [&](hvx_test::FaultRun& run) {
        ComPtr<IMFDeviceTransform> device;
        // Only the creation runs armed; the queries and the shutdown below come after it.
        ASSERT_EQ(run.Armed([&] { return CreateTransformInstance(IID_PPV_ARGS(&device)); }), S_OK);
        ComPtr<IMFTransform> view;
        ASSERT_EQ(device.As(&view), S_OK);
        ComPtr<IMFAttributes> attributes;
        // E_OUTOFMEMORY is how a transform built without its attribute store answers, and
        // E_UNEXPECTED from GetEvent below does the same for the event queue.
        const HRESULT attributesHr = view->GetAttributes(&attributes);
        EXPECT_TRUE(attributesHr == S_OK || attributesHr == E_OUTOFMEMORY) << attributesHr;
        // The bool picks slot 0 for a transient run and 1 for a persistent one, and the |= keeps a
        // hit from any earlier run.
        sawMissingStore[run.persistent()] |= attributesHr == E_OUTOFMEMORY;
        ComPtr<IMFMediaEventGenerator> events;
        ASSERT_EQ(device.As(&events), S_OK);
        ComPtr<IMFMediaEvent> event;
        const HRESULT eventHr = events->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        EXPECT_TRUE(eventHr == MF_E_NO_EVENTS_AVAILABLE || eventHr == E_UNEXPECTED) << eventHr;
        sawMissingQueue[run.persistent()] |= eventHr == E_UNEXPECTED;
        ComPtr<IMFShutdown> shutdown;
        ASSERT_EQ(device.As(&shutdown), S_OK);
        EXPECT_EQ(shutdown->Shutdown(), S_OK);
        // The other pointers must go first, so that resetting `device` drops the last reference
        // and returns 0.
        attributes.Reset();
        view.Reset();
        events.Reset();
        shutdown.Reset();
        EXPECT_EQ(device.Reset(), 0u);
        EXPECT_EQ(g_lModuleObjects, 0);
        EXPECT_EQ(hvx::MediaObjectsAlive(), mediaBefore);
    });
    // Keeps the loop from passing without having tested anything: in both modes, some run must
    // have lost the store and some run the queue.
    for (const bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "persistent failures" : "transient failures");
        EXPECT_TRUE(sawMissingStore[persistent]);
        EXPECT_TRUE(sawMissingQueue[persistent]);
    }
}

}  // namespace
