// The transform over the simulated camera with a colour stream and a custom stream: pins
// built from the source, negotiation answered by the pipeline from its own thread, custom
// streams started and stopped through their own requests, and frames from ProcessInput to
// ProcessOutput.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <ksmedia.h>
#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "dmft_test_support.h"
#include "fault_loop.h"
#include "flow_pipeline.h"
#include "hvxsim/camera.h"

namespace {

using dmft_test::CameraTransform;
using dmft_test::FakePipeline;
using dmft_test::ModuleTest;
using dmft_test::RefCount;
using dmft_test::SeenEvent;
using Microsoft::WRL::ComPtr;

// Drives a camera transform through its own stream calls and checks it against what a fake
// pipeline and a simulated camera recorded. FlowFixture::Build makes the camera, its source, the
// transform with its pins and then the pipeline; TearDown shuts the transform down and releases
// them in reverse. Three derived fixtures differ in whether the pipeline answers state requests
// and whether it pulls output. A state change on the output raises a request for the input, blocks
// until the answer comes through SetInputStreamState, and then settles both pins. Sample tests
// need streaming switched on and the output running before a frame can be queued, and they use
// reference counts to show who still holds it.
constexpr DWORD kColourStream = 4;  // source stream ids differ from the output id (0)
constexpr DWORD kCustomStream = 7;
constexpr DWORD kOutput = 0;
constexpr GUID kPluginClsid = {
    0x6B2E4C1A, 0x93F0, 0x4D7E, {0x8A, 0x51, 0xC2, 0xD0, 0x4F, 0x9B, 0x7E, 0x36}};

// Keeps the default camera's other settings and replaces its streams with two of its own. The
// order colour, custom is also the order in which GetStreamIDs must list the inputs.
hvx::sim::CameraProfile TwoStreamProfile() {
    hvx::sim::CameraProfile profile = hvx::sim::DefaultCameraProfile();
    hvx::sim::StreamProfile colour;
    colour.id = kColourStream;
    colour.category = PINNAME_VIDEO_CAPTURE;
    colour.frame_source_types = 1;
    colour.plugin_clsid = kPluginClsid;
    // The tests pick these by index, so the order matters: 0 is NV12 1280x720, 1 is NV12 640x480
    // and 2 is YUY2 at 30000/1001. Index 3 has to stay the first one past the end; a fourth type
    // would break the MF_E_NO_MORE_TYPES checks.
    colour.types = {{MFVideoFormat_NV12, 1280, 720, 30, 1},
                    {MFVideoFormat_NV12, 640, 480, 30, 1},
                    {MFVideoFormat_YUY2, 640, 480, 30000, 1001}};
    hvx::sim::StreamProfile custom;
    custom.id = kCustomStream;
    // The stream with this category is expected to become an input pin with no output, so two
    // source streams give two inputs and one output.
    custom.category = CUSTOM_STREAM_CATEGORY;
    custom.frame_source_types = 0x80;
    custom.sample_times = false;
    custom.buffers = 4;
    // No colour type is 320x240. The refusal test relies on that to get a type the output does not
    // offer, and the custom stream test checks for this size.
    custom.types = {{MFVideoFormat_YUY2, 320, 240, 15, 1}};
    profile.streams = {colour, custom};
    return profile;
}

// The transform over the camera; `answer` and `pull` set what the pipeline does.
class FlowFixture : public ModuleTest {
  protected:
    // A failed ASSERT returns from Build alone and leaves the later members null, which is why
    // TearDown tests transform_ before it uses it.
    void Build(bool answer, bool pull) {
        ASSERT_EQ(hvx::sim::Camera::Create(TwoStreamProfile(), &camera_), S_OK);
        ASSERT_EQ(camera_->GetSource(IID_IMFDeviceTransform,
                                     reinterpret_cast<void**>(source_.GetAddressOf())),
                  S_OK);
        // Attach takes the pointer without counting it, so the AddRef that follows supplies the
        // one reference transform_ owns. With that reference missing, the count would be one short
        // and the final Reset would release too much.
        transform_.Attach(new CameraTransform());
        transform_->AddRef();
        ASSERT_EQ(transform_->AttachAndBuildPins(camera_.get()), S_OK);
        // The pipeline comes last, when the pins it will answer for exist. With `answer` off, a
        // state change that needs it stays blocked; with `pull` off, queued samples stay until the
        // test calls ProcessOutput.
        pipeline_ = std::make_unique<FakePipeline>(transform_.Get(), source_.Get(), answer, pull);
    }
    void TearDown() override {
        // Tests that shut the transform down themselves also reset transform_, so they skip this.
        // Shutdown comes before the pipeline goes, because it ends waits that the pipeline's
        // thread or a negotiating thread may still be in.
        if (transform_ != nullptr) {
            EXPECT_EQ(transform_->Shutdown(), S_OK);
        }
        pipeline_.reset();
        transform_.Reset();
        source_.Reset();
        camera_.reset();
        // The base class checks that nothing is left alive, so it has to run after the last of our
        // references is gone.
        ModuleTest::TearDown();
    }

    // Returns null after a recorded failure. Index 0 is NV12 1280x720 and index 1 is NV12 640x480,
    // as listed in TwoStreamProfile. The caller owns the returned reference.
    ComPtr<IMFMediaType> OutputType(DWORD index) {
        ComPtr<IMFMediaType> type;
        EXPECT_EQ(transform_->GetOutputAvailableType(kOutput, index, &type), S_OK);
        return type;
    }

    // Declared in the order Build fills them. Members are destroyed in reverse, so even without
    // TearDown the pipeline would go before the transform, and the transform before the source and
    // camera.
    std::unique_ptr<hvx::sim::Camera> camera_;
    ComPtr<IMFDeviceTransform> source_;
    ComPtr<CameraTransform> transform_;
    std::unique_ptr<FakePipeline> pipeline_;
};

// With both flags on, a state change completes without help from the test and queued frames are
// pulled on the pipeline's thread. Tests therefore wait for outputs before they look at them.
class FlowTest : public FlowFixture {
  protected:
    void SetUp() override {
        FlowFixture::SetUp();
        Build(true, true);
    }
};

TEST_F(FlowTest, PinsMirrorTheSourceStreams) {
    DWORD inputs = 0;
    DWORD outputs = 0;
    ASSERT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 2u);
    EXPECT_EQ(outputs, 1u);  // the custom stream has no output
    EXPECT_EQ(transform_->CustomPinCount(), 1u);
    DWORD inputIds[2] = {};
    // 99 is no stream id here. The expected id is 0, so a zero start value would hide a call that
    // never wrote its result.
    DWORD outputId = 99;
    ASSERT_EQ(transform_->GetStreamIDs(2, inputIds, 1, &outputId), S_OK);
    EXPECT_EQ(inputIds[0], kColourStream);
    EXPECT_EQ(inputIds[1], kCustomStream);
    EXPECT_EQ(outputId, kOutput);

    // The output offers the source's types, in the source's order.
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IMFMediaType> ours;
        ComPtr<IMFMediaType> theirs;
        ASSERT_EQ(transform_->GetOutputAvailableType(kOutput, i, &ours), S_OK);
        ASSERT_EQ(source_->GetOutputAvailableType(kColourStream, i, &theirs), S_OK);
        DWORD flags = 0;
        // IsEqual reports a difference with S_FALSE, which still counts as success, so the result
        // is compared with S_OK itself and not tested with SUCCEEDED.
        EXPECT_EQ(ours->IsEqual(theirs.Get(), &flags), S_OK);
    }
    ComPtr<IMFMediaType> none;
    // The colour stream has three types, so indexes 0 to 2 are valid and 3 is the first to fail.
    // The failed call must also leave the pointer null.
    EXPECT_EQ(transform_->GetOutputAvailableType(kOutput, 3, &none), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(none, nullptr);

    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(transform_->GetOutputStreamAttributes(kOutput, &attributes), S_OK);
    GUID category = GUID_NULL;
    EXPECT_EQ(attributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
    EXPECT_EQ(category, PINNAME_VIDEO_CAPTURE);
    UINT32 value = 99;
    // The output publishes its own id, 0, and not the 4 of the stream that feeds it. Category,
    // frame source types and plug-in class id, by contrast, carry the values from the colour
    // profile.
    EXPECT_EQ(attributes->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &value), S_OK);
    EXPECT_EQ(value, kOutput);
    EXPECT_EQ(attributes->GetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &value), S_OK);
    EXPECT_EQ(value, 1u);
    GUID plugin = GUID_NULL;
    EXPECT_EQ(attributes->GetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, &plugin), S_OK);
    EXPECT_EQ(plugin, kPluginClsid);
    ComPtr<IKsControl> connection;
    EXPECT_EQ(
        attributes->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, IID_IKsControl,
                               reinterpret_cast<void**>(connection.GetAddressOf())),
        S_OK);
    // The plug-in's connection point answers as the transform does, without being the
    // transform (a reference to it would keep it alive).
    ASSERT_NE(connection, nullptr);
    EXPECT_NE(connection.Get(), static_cast<IKsControl*>(transform_.Get()));
    KSPROPERTY_CAMERACONTROL_S request{};
    request.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    request.Property.Id = KSPROPERTY_CAMERACONTROL_ZOOM;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_CAMERACONTROL_S viaPlugin{};
    KSPROPERTY_CAMERACONTROL_S viaTransform{};
    ULONG returned = 0;
    // The two answers are compared with each other and not with a fixed code, so the check holds
    // whatever the camera says about zoom. Both result structures start zeroed, so the values also
    // match when neither call writes one.
    EXPECT_EQ(connection->KsProperty(&request.Property, sizeof(request), &viaPlugin,
                                     sizeof(viaPlugin), &returned),
              transform_->KsProperty(&request.Property, sizeof(request), &viaTransform,
                                     sizeof(viaTransform), &returned));
    EXPECT_EQ(viaPlugin.Value, viaTransform.Value);

    // Starts at a value other than the expected one, so that a call that returned S_OK without
    // writing would be noticed.
    MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_UsesProvidedAllocator;
    DWORD feeding = 99;
    EXPECT_EQ(transform_->GetAllocatorUsage(kOutput, &feeding, &usage), S_OK);
    EXPECT_EQ(usage, MFSampleAllocatorUsage_DoesNotAllocate);
    EXPECT_EQ(feeding, kColourStream);
    EXPECT_EQ(transform_->GetAllocatorUsage(kOutput, nullptr, &usage), E_INVALIDARG);
    EXPECT_EQ(transform_->GetAllocatorUsage(kOutput, &feeding, nullptr), E_INVALIDARG);
    // An unknown output is MF_E_INVALIDSTREAMNUMBER here, while SetOutputStreamState,
    // ProcessOutput, FlushOutputStream and SetDefaultAllocator answer E_INVALIDARG for one. The
    // tests pin down both codes, so they cannot be unified without changing them.
    EXPECT_EQ(transform_->GetAllocatorUsage(5, &feeding, &usage), MF_E_INVALIDSTREAMNUMBER);
}

TEST_F(FlowTest, ShutdownRemovesTheConnectionPointAndFreesTheTransform) {
    // Fetched before Shutdown and kept across it: the connection point has to vanish from the
    // store a client already holds, not just from later queries.
    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(transform_->GetOutputStreamAttributes(kOutput, &attributes), S_OK);
    ASSERT_EQ(transform_->Shutdown(), S_OK);
    // A null value pointer makes GetItem test for presence alone.
    EXPECT_EQ(attributes->GetItem(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, nullptr),
              MF_E_ATTRIBUTENOTFOUND);
    // The pipeline and the attribute store go first, so that no reference of theirs can be counted
    // in the final Reset, which returns what is left. That Reset also leaves transform_ null, so
    // TearDown does not shut it down again.
    pipeline_.reset();
    attributes.Reset();
    // The last reference now destroys the transform: nothing keeps it alive.
    EXPECT_EQ(transform_.Reset(), 0u);
}

// Follows one full negotiation. The call raises a request for input 4, the pipeline's thread
// answers it with SetInputStreamState, the waiting call wakes and sets the output, and an
// MEDeviceStreamCreated event for output 0 closes the exchange.
TEST_F(FlowTest, OutputStateIsNegotiatedWithThePipelineOnAnotherThread) {
    ComPtr<IMFMediaType> wanted = OutputType(1);
    ASSERT_EQ(transform_->SetOutputStreamState(kOutput, wanted.Get(), DeviceStreamState_Run, 0),
              S_OK);

    // The closing event is fetched on the pipeline's thread and may arrive after
    // SetOutputStreamState has returned, so the list is read after waiting for it.
    ASSERT_TRUE(pipeline_->WaitForEvents(MEUnknown, 1));
    const std::vector<SeenEvent> events = pipeline_->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, METransformInputStreamStateChanged);
    EXPECT_EQ(events[0].extended, GUID_NULL);
    EXPECT_EQ(events[0].streamId, kColourStream);
    EXPECT_EQ(events[1].type, MEUnknown);
    // The event type itself is MEUnknown; what happened is told by the extended type, so both have
    // to be checked.
    EXPECT_EQ(events[1].extended, MEDeviceStreamCreated);
    EXPECT_EQ(events[1].streamId, kOutput);

    const std::vector<dmft_test::Answer> answers = pipeline_->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].state, DeviceStreamState_Run);
    ASSERT_NE(answers[0].type, nullptr);
    DWORD flags = 0;
    EXPECT_EQ(answers[0].type->IsEqual(wanted.Get(), &flags), S_OK);

    DeviceStreamState state = DeviceStreamState_Disabled;
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    EXPECT_EQ(transform_->GetInputStreamState(kColourStream, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    ComPtr<IMFMediaType> current;
    ASSERT_EQ(transform_->GetOutputCurrentType(kOutput, &current), S_OK);
    EXPECT_EQ(current.Get(), wanted.Get());  // the pipeline's own type object
    ComPtr<IMFMediaType> preferred;
    EXPECT_EQ(transform_->GetInputStreamPreferredState(kColourStream, nullptr, &preferred), S_OK);
    EXPECT_EQ(preferred, nullptr);  // the answer cleared it

    // The same state and type again: nothing to ask, states kept.
    pipeline_->ClearEvents();
    // Here the flags alone differ, 7 against 0. State and type decide whether the pipeline is
    // asked; flags do not.
    ASSERT_EQ(transform_->SetOutputStreamState(kOutput, wanted.Get(), DeviceStreamState_Run, 7),
              S_OK);
    EXPECT_TRUE(pipeline_->Events().empty());
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    EXPECT_EQ(transform_->GetInputStreamState(kColourStream, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);

    // The same state and type with the flags changed: still nothing to ask. Then stop,
    // without a type.
    ASSERT_EQ(transform_->SetOutputStreamState(kOutput, wanted.Get(), DeviceStreamState_Run, 0),
              S_OK);
    EXPECT_TRUE(pipeline_->Events().empty());
    ASSERT_EQ(transform_->SetOutputStreamState(kOutput, nullptr, DeviceStreamState_Stop, 0), S_OK);
    // One answer and not two: ClearEvents emptied the answers along with the events, and the two
    // unchanged requests since then added none.
    const std::vector<dmft_test::Answer> stop = pipeline_->Answers();
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].streamId, kColourStream);
    EXPECT_EQ(stop[0].state, DeviceStreamState_Stop);
    EXPECT_EQ(stop[0].type, nullptr);
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Stop);
}

// Once the pipeline has asked for Disabled, later Run and Stop requests still return S_OK but
// change nothing. A caller therefore has to read the state back to learn that its request had no
// effect.
TEST_F(FlowTest, AnOutputThePipelineDisabledStaysDisabledAndTheHookSeesEachRequest) {
    ASSERT_EQ(
        transform_->SetOutputStreamState(kOutput, OutputType(0).Get(), DeviceStreamState_Run, 0),
        S_OK);
    ASSERT_EQ(transform_->SetOutputStreamState(kOutput, nullptr, DeviceStreamState_Disabled, 0),
              S_OK);
    for (DeviceStreamState requested : {DeviceStreamState_Run, DeviceStreamState_Stop}) {
        SCOPED_TRACE(requested);
        ASSERT_EQ(transform_->SetOutputStreamState(kOutput, nullptr, requested, 0), S_OK);
        DeviceStreamState state = DeviceStreamState_Run;
        EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
        EXPECT_EQ(state, DeviceStreamState_Disabled);
        // Looks at the latest answer alone, so the check holds whether or not the repeated request
        // asked the pipeline again.
        EXPECT_EQ(pipeline_->Answers().back().state, DeviceStreamState_Disabled);
    }
    using Call = std::pair<DeviceStreamState, DeviceStreamState>;
    // Each pair is the state before the call and the state requested. The pin starts in Stop, so
    // the first is Stop to Run. The last two show Disabled as the old state both times and the
    // request as it was made, not the Disabled that was kept.
    const std::vector<Call> expected = {{DeviceStreamState_Stop, DeviceStreamState_Run},
                                        {DeviceStreamState_Run, DeviceStreamState_Disabled},
                                        {DeviceStreamState_Disabled, DeviceStreamState_Run},
                                        {DeviceStreamState_Disabled, DeviceStreamState_Stop}};
    EXPECT_EQ(transform_->hook_calls, expected);
}

// The counterpart of the test before. Here Disabled is written straight to the pin and was never
// requested through SetOutputStreamState, so it must not stick: the transform has to tell the two
// cases apart by more than the pin's state.
TEST_F(FlowTest, AnOutputTheTransformLeftDisabledTakesTheNextRequest) {
    ASSERT_EQ(
        transform_->SetOutputStreamState(kOutput, OutputType(0).Get(), DeviceStreamState_Run, 0),
        S_OK);
    // What a change that failed half-way leaves behind.
    (void)transform_->FindOutputPin(kOutput)->SetState(DeviceStreamState_Disabled);
    ASSERT_EQ(
        transform_->SetOutputStreamState(kOutput, OutputType(0).Get(), DeviceStreamState_Run, 0),
        S_OK);
    DeviceStreamState state = DeviceStreamState_Disabled;
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    EXPECT_EQ(pipeline_->Answers().back().state, DeviceStreamState_Run);
}

// Each stream operation writes its answer at verbose level (flag 0x04), and formats nothing
// while the trace is off.
TEST_F(FlowTest, StreamOperationsTraceTheirResults) {
    // Held for the whole test because the calls below capture it by reference and run twice, once
    // traced and once not.
    ComPtr<IMFMediaType> offered = OutputType(0);
    struct Row {
        const char* record;
        HRESULT answer;  // what the call itself answers
        std::function<HRESULT()> call;
    };
    ComPtr<IMFMediaType> type;
    ComPtr<IMFAttributes> attributes;
    DeviceStreamState state = DeviceStreamState_Stop;
    // The rows run in this order on one transform. SetOutputStreamState comes before the rows that
    // read the current type and the states, so those see a running output.
    const Row rows[] = {
        {"GetInputAvailableType: stream 4, hr = 0x00000000", S_OK,
         [&] { return transform_->GetInputAvailableType(kColourStream, 0, &type); }},
        {"GetInputAvailableType: stream 4, hr = 0xC00D36B9", MF_E_NO_MORE_TYPES,
         [&] { return transform_->GetInputAvailableType(kColourStream, 99, &type); }},
        {"GetOutputAvailableType: stream 0, hr = 0x00000000", S_OK,
         [&] { return transform_->GetOutputAvailableType(kOutput, 1, &type); }},
        {"GetInputStreamAttributes: stream 7, hr = 0x00000000", S_OK,
         [&] { return transform_->GetInputStreamAttributes(kCustomStream, &attributes); }},
        {"GetOutputStreamAttributes: stream 0, hr = 0x00000000", S_OK,
         [&] { return transform_->GetOutputStreamAttributes(kOutput, &attributes); }},
        {"SetOutputStreamState: stream 0, hr = 0x00000000", S_OK,
         [&] {
             return transform_->SetOutputStreamState(kOutput, offered.Get(), DeviceStreamState_Run,
                                                     0);
         }},
        {"GetOutputCurrentType: stream 0, hr = 0x00000000", S_OK,
         [&] { return transform_->GetOutputCurrentType(kOutput, &type); }},
        {"GetOutputStreamState: stream 0, hr = 0x00000000", S_OK,
         [&] { return transform_->GetOutputStreamState(kOutput, &state); }},
        {"GetInputStreamState: stream 4, hr = 0x00000000", S_OK,
         [&] { return transform_->GetInputStreamState(kColourStream, &state); }},
        {"GetInputStreamPreferredState: stream 4, hr = 0x00000000", S_OK,
         [&] { return transform_->GetInputStreamPreferredState(kColourStream, &state, &type); }},
        {"SetInputStreamState: stream 7, hr = 0x00000000", S_OK,
         [&] {
             return transform_->SetInputStreamState(kCustomStream, nullptr, DeviceStreamState_Stop,
                                                    0);
         }},
        {"FlushInputStream: stream 4, hr = 0x00000000", S_OK,
         [&] { return transform_->FlushInputStream(kColourStream, 0); }},
        {"FlushOutputStream: stream 0, hr = 0x00000000", S_OK,
         [&] { return transform_->FlushOutputStream(kOutput, 0); }},
        {"ProcessOutput: stream 0, hr = 0xC00D6D72", S_OK,
         [&] {
             // No frame was sent, so the queue is empty. The caller gets S_OK and no sample, while
             // the record carries the inner failure code; this is the row that needs the record
             // and the answer kept apart.
             MFT_OUTPUT_DATA_BUFFER buffer = {};
             buffer.dwStreamID = kOutput;
             DWORD status = 0;
             return transform_->ProcessOutput(0, 1, &buffer, &status);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.record);
        std::vector<hvx::TraceRecord> records;
        {
            // A session for each row keeps its records apart from the others. The inner scope ends
            // it before the checks, so tracing is off again by the time the second pass below
            // runs.
            dmft_test::TraceSession trace(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult);
            EXPECT_EQ(row.call(), row.answer);
            records = trace.Take();
        }
        // Searches for a match and does not compare the whole list, since one call can lead to
        // others that write records too, such as the pipeline's answer to a state request.
        bool found = false;
        for (const hvx::TraceRecord& record : records) {
            found = found || record.text == row.record;
        }
        EXPECT_TRUE(found);
    }
    // Taken after the last session has closed. Running the same calls again must leave the count
    // as it is, which shows that the text is not even built when nobody listens.
    const LONG formatted = dmft::FormattedMessageCount();
    for (const Row& row : rows) {
        (void)row.call();
    }
    EXPECT_EQ(dmft::FormattedMessageCount(), formatted);
}

TEST_F(FlowTest, CustomPinStateRequestOffersItsFirstType) {
    CInPin* custom = transform_->FindInputPin(kCustomStream);
    ASSERT_NE(custom, nullptr);
    // The answer is read below without waiting, so SetState on a custom pin has to return after
    // the pipeline has replied. It returns the earlier state: Stop here, Run on the repeated call.
    EXPECT_EQ(custom->SetState(DeviceStreamState_Run), DeviceStreamState_Stop);
    const std::vector<dmft_test::Answer> answers = pipeline_->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].streamId, kCustomStream);
    EXPECT_EQ(answers[0].state, DeviceStreamState_Run);
    ASSERT_NE(answers[0].type, nullptr);
    GUID subtype = GUID_NULL;
    EXPECT_EQ(answers[0].type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
    EXPECT_EQ(subtype, MFVideoFormat_YUY2);
    // Already preferred: returns at once, asks nothing.
    EXPECT_EQ(custom->SetState(DeviceStreamState_Run), DeviceStreamState_Run);
    EXPECT_EQ(pipeline_->Answers().size(), 1u);
}

TEST_F(FlowTest, RefusedChangesLeaveTheStreamsAlone) {
    ComPtr<IMFMediaType> foreign;
    // YUY2 at 320x240. The output does offer YUY2, but at 640x480, so a check of the subtype alone
    // would wrongly let this through.
    ASSERT_EQ(source_->GetOutputAvailableType(kCustomStream, 0, &foreign), S_OK);
    // A state outside the four would otherwise be stored and reported back as given. The
    // pipeline passes a 32-bit number, which is no valid value of the enumeration: it is
    // made from its bits, never loaded as one.
    const auto state = [](uint32_t number) { return std::bit_cast<DeviceStreamState>(number); };
    struct Case {
        const char* name;
        DWORD output;
        IMFMediaType* type;
        uint32_t state;
        HRESULT expected;
    };
    // The last two rows test the range from both sides of interest: 42 is far outside, and
    // Disabled + 1 is the first number past the largest valid state, where an off-by-one
    // comparison would show.
    const Case cases[] = {
        {"no such output", 3, nullptr, DeviceStreamState_Run, E_INVALIDARG},
        {"type the output does not offer", kOutput, foreign.Get(), DeviceStreamState_Run,
         MF_E_INVALIDMEDIATYPE},
        {"state outside the four", kOutput, OutputType(0).Get(), 42, E_INVALIDARG},
        {"state just past Disabled", kOutput, nullptr, DeviceStreamState_Disabled + 1,
         E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transform_->SetOutputStreamState(c.output, c.type, state(c.state), 0),
                  c.expected);
        // From here to the end of the loop body this variable hides the conversion lambda of the
        // same name, so the call that needs the lambda has to stay above it.
        DeviceStreamState state = DeviceStreamState_Disabled;
        EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
        EXPECT_EQ(state, DeviceStreamState_Stop);
    }
    EXPECT_EQ(transform_->SetInputStreamState(kColourStream, nullptr, state(42), 0), E_INVALIDARG);
    EXPECT_EQ(transform_->SetInputStreamState(kCustomStream, nullptr, state(42), 0), E_INVALIDARG);
    for (DWORD input : {kColourStream, kCustomStream}) {
        DeviceStreamState state = DeviceStreamState_Disabled;
        EXPECT_EQ(transform_->GetInputStreamState(input, &state), S_OK);
        EXPECT_EQ(state, DeviceStreamState_Stop) << "input " << input;
    }
    // Each refusal has to come before a request is raised. A bad argument noticed later would
    // already have sent the pipeline an event.
    EXPECT_TRUE(pipeline_->Events().empty());
}

TEST_F(FlowTest, CustomStreamIsStartedAndStoppedThroughItsOwnRequests) {
    ASSERT_EQ(transform_->NotifyCustomInputStreams(DeviceStreamState_Run), S_OK);
    std::vector<dmft_test::Answer> answers = pipeline_->Answers();
    // The custom pin's own request (Disabled), then the start with its first type.
    ASSERT_EQ(answers.size(), 2u);
    for (const dmft_test::Answer& answer : answers) {
        EXPECT_EQ(answer.streamId, kCustomStream);
    }
    EXPECT_EQ(answers[0].state, DeviceStreamState_Disabled);
    EXPECT_EQ(answers[0].type, nullptr);
    EXPECT_EQ(answers[1].state, DeviceStreamState_Run);
    ASSERT_NE(answers[1].type, nullptr);
    UINT64 size = 0;
    EXPECT_EQ(answers[1].type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
    // The frame size attribute packs the width into the high 32 bits and the height into the low
    // 32, so 320x240 is 320 shifted left by 32, plus 240.
    EXPECT_EQ(size, (UINT64{320} << 32) | 240);
    // The custom stream has no output, so unlike a colour negotiation this one ends without an
    // MEDeviceStreamCreated event.
    for (const SeenEvent& event : pipeline_->Events()) {
        EXPECT_EQ(event.type, METransformInputStreamStateChanged);
        EXPECT_EQ(event.streamId, kCustomStream);
    }
    DeviceStreamState state = DeviceStreamState_Disabled;
    // Asked of the camera and not of the transform: this shows that the start went all the way to
    // the source's stream.
    ASSERT_EQ(camera_->GetStreamState(kCustomStream, &state, nullptr), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    // A custom pin's own state never moves: its state changes are requests.
    EXPECT_EQ(transform_->GetInputStreamState(kCustomStream, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Stop);

    pipeline_->ClearEvents();
    ASSERT_EQ(transform_->NotifyCustomInputStreams(DeviceStreamState_Stop), S_OK);
    answers = pipeline_->Answers();
    // Stopping takes the same two steps as starting, with Disabled first, but the second request
    // carries no type.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].state, DeviceStreamState_Disabled);
    EXPECT_EQ(answers[1].state, DeviceStreamState_Stop);
    EXPECT_EQ(answers[1].type, nullptr);
    ASSERT_EQ(camera_->GetStreamState(kCustomStream, &state, nullptr), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Stop);
}

// One frame given to ProcessInput: the sample, whether it had a time and which.
struct Sent {
    ComPtr<IMFSample> sample;
    bool timed = false;
    LONGLONG time = 0;
};

TEST_F(FlowTest, EveryFrameComesOutOnceInOrderAsTheSameObject) {
    ASSERT_EQ(
        transform_->SetOutputStreamState(kOutput, OutputType(1).Get(), DeviceStreamState_Run, 0),
        S_OK);
    // Without this ProcessInput would still return S_OK but drop the frames, and the wait for
    // outputs would fail.
    transform_->SetStreaming(DeviceStreamState_Run);

    // Camera frames (with times) and samples without a time, interleaved.
    auto sendRound = [&](int count) {
        // This lambda returns a value, so it has to use EXPECT: a failing ASSERT returns without
        // one and does not compile here.
        std::vector<Sent> sent;
        for (int i = 0; i < count; ++i) {
            Sent frame;
            // With six frames, 0, 2 and 4 come from the camera with a time, and 1, 3 and 5 are
            // bare samples without one.
            if (i % 2 == 0) {
                EXPECT_EQ(camera_->NextFrame(kColourStream, &frame.sample), S_OK);
            } else {
                EXPECT_EQ(MFCreateSample(&frame.sample), S_OK);
            }
            // Has to be read before ProcessInput. The transform gives untimed samples a time, and
            // since the same object comes out, a later look would find all of them timed.
            frame.timed = SUCCEEDED(frame.sample->GetSampleTime(&frame.time));
            frame.sample->AddRef();  // the reference ProcessInput takes over
            EXPECT_EQ(transform_->ProcessInput(kColourStream, frame.sample.Get(), 0), S_OK);
            // The copy holds its own reference and `frame` drops its one at the end of the turn,
            // so `sent` holds each sample once, as the final count expects.
            sent.push_back(frame);
        }
        return sent;
    };
    auto checkRound = [&](const std::vector<Sent>& sent) {
        ASSERT_TRUE(pipeline_->WaitForOutputs(sent.size()));
        std::vector<dmft_test::Output> outputs = pipeline_->TakeOutputs();
        ASSERT_EQ(outputs.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(outputs[i].streamId, kOutput);
            EXPECT_EQ(outputs[i].sample.Get(), sent[i].sample.Get());
            // The first frame after a negotiation is marked, and no other in the round.
            EXPECT_EQ(outputs[i].discontinuity, i == 0);
            LONGLONG time = -1;
            EXPECT_EQ(outputs[i].sample->GetSampleTime(&time), S_OK);
            if (sent[i].timed) {
                EXPECT_EQ(time, sent[i].time);
            } else {
                EXPECT_GT(time, 0);
            }
        }
        // The recorded outputs hold references of their own; they have to go before the counts
        // below are taken.
        outputs.clear();
        // Ours is the only reference left (and the camera's pool one for its frames):
        // every other was given back exactly once.
        for (const Sent& frame : sent) {
            EXPECT_EQ(RefCount(frame.sample.Get()), frame.timed ? 2u : 1u);
        }
    };
    std::vector<Sent> first = sendRound(6);
    checkRound(first);
    first.clear();

    // A new type marks the first frame after it once more.
    ASSERT_EQ(
        transform_->SetOutputStreamState(kOutput, OutputType(0).Get(), DeviceStreamState_Run, 0),
        S_OK);
    // The type changed from index 1 to index 0, which forces a new negotiation; the same type
    // again would have asked nothing and marked nothing. Frame 0 of this round is therefore
    // expected to carry the mark again.
    checkRound(sendRound(6));
    // One event for each frame over both rounds, 6 + 6, with none merged when several frames are
    // queued.
    EXPECT_EQ(pipeline_->EventsOf(METransformHaveOutput).size(), 12u);
    EXPECT_TRUE(pipeline_->EventsOf(MEError).empty());
}

TEST_F(FlowTest, InputPinReportsWhatItLearnedFromTheSource) {
    CInPin* colour = transform_->FindInputPin(kColourStream);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->GetStreamCategory(), PINNAME_VIDEO_CAPTURE);
    ComPtr<IMFMediaType> type;
    EXPECT_EQ(colour->GetMediaTypeAt(2, &type), S_OK);
    GUID subtype = GUID_NULL;
    EXPECT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
    EXPECT_EQ(subtype, MFVideoFormat_YUY2);
    EXPECT_EQ(colour->GetMediaTypeAt(3, &type), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(colour->Init(nullptr), E_INVALIDARG);
    // A failed Init leaves the pin without its event: there is nothing to wait on.
    EXPECT_EQ(colour->WaitForStateChange(), E_UNEXPECTED);

    // A pin's KsProperty reaches the device through the stream's own control.
    CInPin* custom = transform_->FindInputPin(kCustomStream);
    ASSERT_NE(custom, nullptr);
    // Clears what building the pins may have logged, so that the single entry expected below is
    // this request. Its result is ignored: what matters is that the device saw it on stream 7.
    camera_->ClearLog();
    KSPROPERTY property = {PROPSETID_VIDCAP_CAMERACONTROL, 8, KSPROPERTY_TYPE_GET};
    LONG data[6] = {};
    ULONG returned = 0;
    (void)custom->KsProperty(&property, sizeof(property), data, sizeof(data), &returned);
    const std::vector<hvx::sim::LogEntry> log = camera_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].stream, static_cast<int64_t>(kCustomStream));
}

TEST_F(FlowTest, SetInputStreamStateWakesTheWaiterAtOnce) {
    CInPin* colour = transform_->FindInputPin(kColourStream);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(transform_->SetInputStreamState(kColourStream, nullptr, DeviceStreamState_Stop, 0),
              S_OK);
    // The signal was given before this wait and on the same thread, so the pin has to remember it
    // until someone waits. A signal that reached only threads already waiting would be lost here.
    EXPECT_EQ(colour->WaitForStateChange(), S_OK);
    ComPtr<IMFMediaType> current;
    EXPECT_EQ(colour->GetCurrentMediaType(&current), S_OK);
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(transform_->SetInputStreamState(9, nullptr, DeviceStreamState_Stop, 0),
              MF_E_INVALIDSTREAMNUMBER);
}

// The pipeline never answers here.
class SilentPipelineTest : public FlowFixture {
  protected:
    void SetUp() override {
        FlowFixture::SetUp();
        // With no answers, a SetOutputStreamState that needs the pipeline blocks until Shutdown,
        // so tests here have to make that call on another thread.
        Build(false, false);
    }
};

TEST_F(SilentPipelineTest, ShutdownEndsAWaitForTheAnswer) {
    // The other thread writes this and the test reads it after join, so it needs no lock. E_FAIL
    // differs from the expected MF_E_SHUTDOWN, so a missing write would show.
    HRESULT changed = E_FAIL;
    std::thread negotiator([&] {
        changed = transform_->SetOutputStreamState(kOutput, OutputType(0).Get(),
                                                   DeviceStreamState_Run, 0);
    });
    // Seeing the request proves that the negotiating thread is inside its call. Without this wait
    // Shutdown could come first, and the test would not cover a wait cut short.
    ASSERT_TRUE(pipeline_->WaitForEvents(METransformInputStreamStateChanged, 1));
    // The waiting thread holds no lock: other stream calls go on meanwhile.
    DWORD inputs = 0;
    DWORD outputs = 0;
    EXPECT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(transform_->Shutdown(), S_OK);
    negotiator.join();
    EXPECT_EQ(changed, MF_E_SHUTDOWN);
    // Later waits end at once as well.
    EXPECT_EQ(transform_->FindInputPin(kColourStream)->WaitForStateChange(), MF_E_SHUTDOWN);
    pipeline_.reset();  // its thread may still be leaving GetEvent
    transform_.Reset();
}

TEST_F(SilentPipelineTest, SampleCallsAtTheEdges) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(&sample), S_OK);
    // Before streaming: accepted and dropped; the reference handed over comes back.
    sample->AddRef();
    EXPECT_EQ(transform_->ProcessInput(kColourStream, sample.Get(), 0), S_OK);
    EXPECT_EQ(RefCount(sample.Get()), 1u);
    transform_->SetStreaming(DeviceStreamState_Run);
    sample->AddRef();
    // The reference is taken over even when the call fails: the count is back to 1 although the
    // stream does not exist. A caller must not release the sample again after an error.
    EXPECT_EQ(transform_->ProcessInput(12, sample.Get(), 0), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(RefCount(sample.Get()), 1u);
    EXPECT_EQ(transform_->ProcessInput(kColourStream, nullptr, 0), S_OK);
    // The input is not running yet: dropped.
    sample->AddRef();
    // Streaming is on, but no state was ever negotiated, so the input is still in Stop. Both
    // conditions have to hold before a sample is queued.
    EXPECT_EQ(transform_->ProcessInput(kColourStream, sample.Get(), 0), S_OK);
    EXPECT_EQ(RefCount(sample.Get()), 1u);

    DWORD status = 7;
    // With no entries a null array is accepted and the status is cleared to 0. The refused call
    // below leaves the status at 7, so it is written on success and untouched on this error.
    EXPECT_EQ(transform_->ProcessOutput(0, 0, nullptr, &status), S_OK);
    EXPECT_EQ(status, 0u);
    MFT_OUTPUT_DATA_BUFFER buffers[2] = {};
    status = 7;
    EXPECT_EQ(transform_->ProcessOutput(0, 2, buffers, &status), E_INVALIDARG);
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(transform_->FlushInputStream(kColourStream, 0), S_OK);
    EXPECT_EQ(transform_->FlushOutputStream(5, 0), E_INVALIDARG);
    EXPECT_TRUE(pipeline_->EventsOf(METransformHaveOutput).empty());
}

// The pipeline answers requests but leaves ProcessOutput to the test.
class NoPullTest : public FlowFixture {
  protected:
    void SetUp() override {
        FlowFixture::SetUp();
        Build(true, false);
        // The output has to be running and streaming switched on before Send can queue anything;
        // with either missing, the samples would be dropped without an error.
        ASSERT_EQ(transform_->SetOutputStreamState(kOutput, OutputType(0).Get(),
                                                   DeviceStreamState_Run, 0),
                  S_OK);
        transform_->SetStreaming(DeviceStreamState_Run);
    }
    void Send(IMFSample* sample) {
        // ProcessInput takes over one reference, so one is added for it and the caller's own stays
        // valid. A count of 1 later means that the transform has let go.
        sample->AddRef();
        EXPECT_EQ(transform_->ProcessInput(kColourStream, sample, 0), S_OK);
    }
};

TEST_F(NoPullTest, OutputEntriesAreServedUntilAnUnknownStream) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(&sample), S_OK);
    Send(sample.Get());
    MFT_OUTPUT_DATA_BUFFER buffers[1] = {};
    buffers[0].dwStreamID = kOutput;
    DWORD status = 7;
    // One output stream: a second entry is already too many.
    MFT_OUTPUT_DATA_BUFFER two[2] = {};
    EXPECT_EQ(transform_->ProcessOutput(0, 2, two, &status), E_INVALIDARG);
    EXPECT_EQ(status, 7u);
    buffers[0].dwStreamID = 3;
    // The refused entry must not use up the queued sample: the next call, with the right stream
    // id, still has to deliver it.
    EXPECT_EQ(transform_->ProcessOutput(0, 1, buffers, &status), E_INVALIDARG);
    EXPECT_EQ(buffers[0].pSample, nullptr);
    buffers[0].dwStreamID = kOutput;
    EXPECT_EQ(transform_->ProcessOutput(0, 1, buffers, &status), S_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(buffers[0].pSample, sample.Get());
    // ProcessOutput hands the sample over with a reference that the caller has to release. The
    // pointer is then cleared, because otherwise the old value would hide whether the next call
    // wrote one.
    buffers[0].pSample->Release();
    buffers[0].pSample = nullptr;
    // Nothing queued any more: the entry simply gets no sample.
    EXPECT_EQ(transform_->ProcessOutput(0, 1, buffers, &status), S_OK);
    EXPECT_EQ(buffers[0].pSample, nullptr);
    EXPECT_EQ(RefCount(sample.Get()), 1u);
}

TEST_F(NoPullTest, FlushEmptiesARunningStreamAndKeepsItRunning) {
    ComPtr<IMFSample> samples[3];
    for (ComPtr<IMFSample>& sample : samples) {
        ASSERT_EQ(MFCreateSample(&sample), S_OK);
        Send(sample.Get());
    }
    COutPin* output = transform_->FindOutputPin(kOutput);
    ASSERT_NE(output, nullptr);
    // Nobody pulls in this fixture, so all three are still queued. With a pulling pipeline this
    // number would depend on timing.
    EXPECT_EQ(output->GetQueuedSampleCount(), 3u);
    EXPECT_EQ(transform_->FlushOutputStream(kOutput, 0), S_OK);
    EXPECT_EQ(output->GetQueuedSampleCount(), 0u);
    // An empty queue is not enough: the flush also has to release the reference it held on each
    // sample.
    for (ComPtr<IMFSample>& sample : samples) {
        EXPECT_EQ(RefCount(sample.Get()), 1u);
    }
    DeviceStreamState state = DeviceStreamState_Disabled;
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    MFT_OUTPUT_DATA_BUFFER buffer = {};
    buffer.dwStreamID = kOutput;
    DWORD status = 0;
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), S_OK);
    EXPECT_EQ(buffer.pSample, nullptr);
    // The same through the flush message's path, for every output.
    Send(samples[0].Get());
    transform_->FlushAllOutputPins();
    EXPECT_EQ(output->GetQueuedSampleCount(), 0u);
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
}

TEST_F(NoPullTest, AllocatorsAndWorkQueueReachThePins) {
    ComPtr<dmft_test::FakeAllocator> first(new dmft_test::FakeAllocator());
    ComPtr<dmft_test::FakeAllocator> second(new dmft_test::FakeAllocator());
    EXPECT_EQ(transform_->SetDefaultAllocator(kOutput, first.Get()), S_OK);
    EXPECT_EQ(transform_->SetDefaultAllocator(kOutput, second.Get()), S_OK);
    EXPECT_EQ(RefCount(first.Get()), 1u);  // released when the second came
    // One reference is the test's and one the pin's.
    EXPECT_EQ(RefCount(second.Get()), 2u);
    EXPECT_EQ(transform_->SetDefaultAllocator(3, first.Get()), E_INVALIDARG);
    EXPECT_EQ(transform_->SetDefaultAllocator(kOutput, nullptr), E_INVALIDARG);
    ComPtr<IMFSample> notAnAllocator;
    ASSERT_EQ(MFCreateSample(&notAnAllocator), S_OK);
    // A sample does not implement the allocator interface, so the call fails with E_NOINTERFACE
    // before it replaces anything; the check below finds the second allocator still in place after
    // three refused calls.
    EXPECT_EQ(transform_->SetDefaultAllocator(kOutput, notAnAllocator.Get()), E_NOINTERFACE);
    ComPtr<IMFVideoSampleAllocator> kept;
    EXPECT_EQ(transform_->FindOutputPin(kOutput)->GetAllocator(&kept), S_OK);
    EXPECT_EQ(kept.Get(), second.Get());

    EXPECT_EQ(transform_->SetWorkQueueEx(7, 1), S_OK);
    // The queue id, the first argument, has to reach inputs and outputs alike, including the
    // custom input that has no output.
    EXPECT_EQ(transform_->FindInputPin(kColourStream)->GetWorkQueue(), 7u);
    EXPECT_EQ(transform_->FindInputPin(kCustomStream)->GetWorkQueue(), 7u);
    EXPECT_EQ(transform_->FindOutputPin(kOutput)->GetWorkQueue(), 7u);
    DWORD task = 5;
    EXPECT_EQ(transform_->RegisterThreadsEx(&task, L"Capture", 2), S_OK);
    // RegisterThreadsEx takes the task id by pointer but has to leave the caller's 5 as it was.
    EXPECT_EQ(task, 5u);
    EXPECT_EQ(transform_->UnregisterThreads(), S_OK);
}

TEST_F(NoPullTest, KsRequestsReachTheDeviceUnchanged) {
    camera_->ClearLog();
    KSMETHOD method = {PROPSETID_VIDCAP_CAMERACONTROL, 3, KSMETHOD_TYPE_SEND};
    BYTE data[4] = {1, 2, 3, 4};
    ULONG returned = 0;
    // The result is kept to compare with the status the camera logged. Whether the camera supports
    // this method does not matter, as long as its answer comes back unchanged.
    const HRESULT hr = transform_->KsMethod(&method, sizeof(method), data, sizeof(data), &returned);
    const std::vector<hvx::sim::LogEntry> log = camera_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, hvx::sim::RequestKind::kMethod);
    EXPECT_EQ(log[0].set, PROPSETID_VIDCAP_CAMERACONTROL);
    EXPECT_EQ(log[0].id, 3u);
    EXPECT_EQ(log[0].data_in, std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(hr, log[0].status);

    // A transform that was never attached to a source has nowhere to send the request, and says so
    // with E_UNEXPECTED.
    ComPtr<CameraTransform> bare(new CameraTransform());
    EXPECT_EQ(bare->KsMethod(&method, sizeof(method), data, sizeof(data), &returned), E_UNEXPECTED);
}

using PinConstructionTest = ModuleTest;

// Fails the platform's n-th allocation or creation (alone, then with every later one) for
// n = 1, 2, ... until the pins can be built: every failure is E_OUTOFMEMORY, and the
// transform still shuts down and goes away without leaving anything alive (the fixture
// checks).
TEST_F(PinConstructionTest, EveryPlatformFailureIsReportedAndLeavesNothing) {
    // Created once, outside the fault loop, so that its own allocations are neither counted nor
    // made to fail.
    std::unique_ptr<hvx::sim::Camera> camera;
    ASSERT_EQ(hvx::sim::Camera::Create(TwoStreamProfile(), &camera), S_OK);
    const hvx_test::FaultLoopResult result =
        hvx_test::ForEachFault(hvx_test::PlatformFaults(), [&](hvx_test::FaultRun& run) {
            // A new transform for each run, made before the faults are armed, so that what fails
            // is the building of the pins and nothing a former run left half-built can help.
            ComPtr<CameraTransform> transform(new CameraTransform());
            const HRESULT hr =
                run.Armed([&] { return transform->AttachAndBuildPins(camera.get()); });
            // Works in both directions: a fault that struck may not be swallowed and reported as
            // success, and a run without one may not fail.
            EXPECT_EQ(run.fired(), hr != S_OK);
            if (hr != S_OK) {
                EXPECT_EQ(hr, E_OUTOFMEMORY);
            }
            EXPECT_EQ(transform->Shutdown(), S_OK);
        });
    // At least one failure was walked.
    EXPECT_GT(result.transient_faults, 0u);
    EXPECT_GT(result.persistent_faults, 0u);
}

}  // namespace
