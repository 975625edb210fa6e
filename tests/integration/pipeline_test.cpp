// The simulated pipeline's mechanics over a stand-in transform: the module's own transform
// from its static library, with the pins built over the camera's source as initialisation
// builds them and the streaming state set by the begin and end messages. What the vendor
// initialisation adds (identity, policies) is covered by the end-to-end sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "dmft_test_support.h"
#include "hvx/fault.h"
#include "hvxsim/camera.h"
#include "hvxsim/machine.h"
#include "hvxsim/pattern.h"
#include "hvxsim/pipeline.h"
#include "ksmedia.h"
#include "vendor/QvDMFTIL.h"

namespace {

using hvx::sim::SessionOptions;
using hvx::sim::SessionReport;
using hvx::sim::StreamReport;
using Microsoft::WRL::ComPtr;

constexpr HRESULT kPropertySetNotFound = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);

// The vendor transform with the initialisation and messages the pipeline needs for frames.
class StandInTransform : public CQvDMFTIL {
  public:
    HRESULT STDMETHODCALLTYPE InitializeTransform(IMFAttributes* attributes) override {
        if (attributes == nullptr) {
            return E_INVALIDARG;
        }
        ComPtr<IUnknown> source;
        HRESULT hr =
            attributes->GetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, IID_PPV_ARGS(&source));
        if (SUCCEEDED(hr)) {
            hr = source.As(&m_spSourceMft);
        }
        if (SUCCEEDED(hr)) {
            hr = source.As(&m_spIkscontrol);
        }
        return SUCCEEDED(hr) ? CreateStreamPins() : hr;
    }
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
        if (message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING) {
            InterlockedExchange(&m_lStreamingState, DeviceStreamState_Run);
            return NotifyCustomInputStreams(DeviceStreamState_Run);
        }
        if (message == MFT_MESSAGE_NOTIFY_END_STREAMING) {
            InterlockedExchange(&m_lStreamingState, DeviceStreamState_Stop);
            return NotifyCustomInputStreams(DeviceStreamState_Stop);
        }
        return S_OK;
    }
};

template <typename Transform>
HRESULT Create(IMFDeviceTransform** out) {
    ComPtr<Transform> transform(new Transform());
    return transform.CopyTo(out);
}

hvx::sim::MediaFormat Format(const GUID& subtype, uint32_t width, uint32_t height,
                             uint32_t fps = 30) {
    hvx::sim::MediaFormat format;
    format.subtype = subtype;
    format.width = width;
    format.height = height;
    format.fps_numerator = fps;
    return format;
}

// The default camera with two capture streams at 30 frames per second.
hvx::sim::CameraProfile TwoStreamCamera() {
    hvx::sim::CameraProfile camera = hvx::sim::DefaultCameraProfile();
    hvx::sim::StreamProfile second = camera.streams[0];
    second.id = 1;
    second.category = PINNAME_VIDEO_PREVIEW;
    second.types = {Format(MFVideoFormat_NV12, 640, 360), Format(MFVideoFormat_YUY2, 320, 240)};
    camera.streams[0].types = {Format(MFVideoFormat_NV12, 320, 240),
                               Format(MFVideoFormat_YUY2, 640, 480),
                               Format(MFVideoFormat_RGB32, 160, 120, 15)};
    camera.streams.push_back(second);
    // Room for two seconds of frames, so that a busy machine delays output without the
    // camera running out of buffers.
    for (hvx::sim::StreamProfile& stream : camera.streams) {
        stream.buffers = 64;
    }
    return camera;
}

uint64_t EventCount(const SessionReport& report, const std::string& name) {
    for (const hvx::sim::EventCount& event : report.events) {
        if (event.name == name) {
            return event.count;
        }
    }
    return 0;
}

class PipelineTest : public dmft_test::ModuleTest {
  protected:
    void SetUp() override {
        dmft_test::ModuleTest::SetUp();
        ASSERT_EQ(hvx::sim::ApplyMachine(hvx::sim::DefaultMachineProfile(), registry_.path()),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
    }
    void TearDown() override {
        camera_.reset();
        EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
        dmft_test::ModuleTest::TearDown();
    }

    SessionReport Run(const hvx::sim::CameraProfile& profile, SessionOptions options) {
        EXPECT_EQ(hvx::sim::Camera::Create(profile, &camera_), S_OK);
        if (!options.create_transform) {
            options.create_transform = Create<StandInTransform>;
        }
        SessionReport report;
        HRESULT returned = S_OK;
        // A session of a few frames takes milliseconds; this only turns a hang into a failure.
        auto session = std::async(std::launch::async, [&] {
            returned = hvx::sim::RunSession(camera_.get(), options, &report);
        });
        if (session.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            std::_Exit(EXIT_FAILURE);  // a hung thread cannot be joined
        }
        session.get();
        EXPECT_EQ(returned, report.status);
        return report;
    }

    // The example profile with a custom stream beside the colour stream.
    hvx::sim::CameraProfile CustomStreamCamera() {
        hvx::sim::Profile profile;
        hvx::sim::ProfileError error;
        EXPECT_EQ(
            hvx::sim::LoadProfile(std::string(HVX_SIM_PROFILE_DIR) + "/two-streams-custom.json",
                                  &profile, &error),
            S_OK)
            << error.Message();
        profile.camera.streams[0].buffers = 64;  // see TwoStreamCamera
        return profile.camera;
    }

    dmft_test::ScopedRegistryFolder registry_;
    std::unique_ptr<hvx::sim::Camera> camera_;
};

TEST_F(PipelineTest, TwoStreamsReceiveEveryFrameOnceInOrder) {
    SessionOptions options;
    options.frames = 45;
    const SessionReport report = Run(TwoStreamCamera(), options);

    EXPECT_EQ(report.status, S_OK);
    EXPECT_EQ(report.failed_step, "");
    ASSERT_EQ(report.streams.size(), 2u);
    for (const StreamReport& stream : report.streams) {
        SCOPED_TRACE(testing::Message() << "input " << stream.input_id);
        ASSERT_TRUE(stream.output_id.has_value());
        EXPECT_EQ(*stream.output_id, stream.input_id);
        EXPECT_EQ(stream.output_state, DeviceStreamState_Run);
        EXPECT_EQ(stream.input_state, DeviceStreamState_Run);
        EXPECT_EQ(stream.delivered, 45u);
        EXPECT_EQ(stream.received, 45u);
        EXPECT_EQ(stream.dropped, 0u);
        EXPECT_EQ(stream.missed, 0u);
        EXPECT_EQ(stream.mismatched, 0u);
        EXPECT_EQ(stream.latency.count, 45u);
        EXPECT_LE(stream.latency.median_us, stream.latency.p99_us);
        EXPECT_LE(stream.latency.p99_us, stream.latency.max_us);
        EXPECT_TRUE(stream.last_frame.empty());
    }
    // The first offered type of each stream.
    EXPECT_EQ(report.streams[0].format.subtype, MFVideoFormat_NV12);
    EXPECT_EQ(report.streams[0].format.width, 320u);
    EXPECT_EQ(report.streams[1].format.width, 640u);
    EXPECT_EQ(report.streams[1].format.height, 360u);

    EXPECT_EQ(EventCount(report, "METransformInputStreamStateChanged"), 2u);
    EXPECT_EQ(EventCount(report, "MEDeviceStreamCreated"), 2u);
    EXPECT_EQ(EventCount(report, "METransformHaveOutput"), 90u);
    EXPECT_EQ(EventCount(report, "MEError"), 0u);
    EXPECT_TRUE(report.error_events.empty());
    EXPECT_EQ(report.answer_failures, 0u);

    // Property traffic went through the transform's IKsControl to the camera.
    ASSERT_EQ(report.requests.size(), 4u);
    EXPECT_EQ(report.requests[0].what, "privacy get");
    EXPECT_EQ(report.requests[0].status, S_OK);
    EXPECT_EQ(report.requests[0].value, 0);
    EXPECT_EQ(report.requests[1].what, "privacy set");
    EXPECT_EQ(report.requests[1].status, S_OK);
    EXPECT_EQ(report.requests[2].what, "zoom get");
    EXPECT_EQ(report.requests[2].status, S_OK);
    EXPECT_EQ(report.requests[3].what, "method");
    EXPECT_EQ(report.requests[3].status, kPropertySetNotFound);
    const auto writes = camera_->ControlWrites(PROPSETID_VIDCAP_CAMERACONTROL, 8);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size(), sizeof(KSPROPERTY_CAMERACONTROL_S));
}

TEST_F(PipelineTest, DurationDeliversTheFramesDueWithinIt) {
    hvx::sim::CameraProfile camera = TwoStreamCamera();
    camera.streams[1].types[0].fps_numerator = 15;
    SessionOptions options;
    options.seconds = 0.5;
    const SessionReport report = Run(camera, options);
    ASSERT_EQ(report.streams.size(), 2u);
    EXPECT_EQ(report.streams[0].delivered, 15u);  // frames due at 0, 1/30, ... 14/30 s
    EXPECT_EQ(report.streams[1].delivered, 8u);   // at 0, 1/15, ... 7/15 s
    EXPECT_EQ(report.streams[0].received, 15u);
    EXPECT_EQ(report.streams[1].received, 8u);
    EXPECT_GE(report.seconds, 14.0 / 30.0);
}

TEST_F(PipelineTest, StreamTypeRequestPicksAnOfferedTypeElseTheFirst) {
    struct Case {
        const char* request;
        uint32_t width0;  // stream 0's negotiated width
        uint32_t width1;
        GUID subtype0;
    };
    const Case cases[] = {
        {"640x480", 640, 640, MFVideoFormat_YUY2},
        {"YUY2", 640, 320, MFVideoFormat_YUY2},
        {"160x120,RGB32,15", 160, 640, MFVideoFormat_RGB32},
        {"160x120@30", 320, 640, MFVideoFormat_NV12},  // offered at 15 only: first type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        SessionOptions options;
        options.frames = 2;
        std::string reason;
        ASSERT_TRUE(hvx::sim::ParseStreamTypeRequest(c.request, &options.stream_type, &reason))
            << reason;
        const SessionReport report = Run(TwoStreamCamera(), options);
        ASSERT_EQ(report.streams.size(), 2u);
        EXPECT_EQ(report.streams[0].format.width, c.width0);
        EXPECT_EQ(report.streams[0].format.subtype, c.subtype0);
        EXPECT_EQ(report.streams[1].format.width, c.width1);
        EXPECT_EQ(report.streams[0].received, 2u);
        EXPECT_EQ(report.streams[1].received, 2u);
        camera_.reset();
    }
}

// A type asked of one stream goes before the general wish there, and must be offered.
TEST_F(PipelineTest, AStreamsOwnTypeGoesFirstAndMustBeOffered) {
    SessionOptions options;
    options.frames = 2;
    std::string reason;
    ASSERT_TRUE(hvx::sim::ParseStreamTypeRequest("YUY2", &options.stream_type, &reason));
    hvx::sim::StreamTypeRequest nv12;
    ASSERT_TRUE(hvx::sim::ParseStreamTypeRequest("NV12", &nv12, &reason));
    options.stream_choices = {{1, nv12}};
    SessionReport report = Run(TwoStreamCamera(), options);
    ASSERT_EQ(report.streams.size(), 2u);
    EXPECT_EQ(report.streams[0].format.subtype, MFVideoFormat_YUY2);
    EXPECT_EQ(report.streams[1].format.subtype, MFVideoFormat_NV12);
    EXPECT_EQ(report.streams[1].received, 2u);
    camera_.reset();

    hvx::sim::StreamTypeRequest rgb;
    ASSERT_TRUE(hvx::sim::ParseStreamTypeRequest("RGB32", &rgb, &reason));
    options.stream_choices = {{1, rgb}};  // stream 0 offers it, stream 1 does not
    report = Run(TwoStreamCamera(), options);
    EXPECT_EQ(report.failed_step, "GetOutputAvailableType");
    EXPECT_EQ(report.status, MF_E_INVALIDMEDIATYPE);
}

TEST_F(PipelineTest, CustomStreamRunsWithoutOutputAndItsFramesAreSwallowed) {
    SessionOptions options;
    options.frames = 6;
    const SessionReport report = Run(CustomStreamCamera(), options);

    EXPECT_EQ(report.status, S_OK);
    ASSERT_EQ(report.streams.size(), 2u);
    const StreamReport& colour = report.streams[0];
    const StreamReport& custom = report.streams[1];
    EXPECT_EQ(colour.received, 6u);
    EXPECT_EQ(colour.dropped, 0u);
    EXPECT_FALSE(custom.output_id.has_value());
    EXPECT_EQ(custom.category, CUSTOM_STREAM_CATEGORY);
    EXPECT_EQ(custom.input_state, DeviceStreamState_Stop);  // stopped again at the end
    EXPECT_EQ(custom.delivered, 6u);
    EXPECT_EQ(custom.received, 0u);
    ASSERT_TRUE(custom.has_format);
    EXPECT_EQ(custom.format.subtype, MFVideoFormat_YUY2);
    EXPECT_EQ(custom.format.width, 320u);
    // The colour stream's change, then the custom stream disabled and run at begin, and
    // disabled and stopped at end.
    EXPECT_EQ(EventCount(report, "METransformInputStreamStateChanged"), 5u);
    EXPECT_EQ(report.answer_failures, 0u);
}

TEST_F(PipelineTest, KeptLastFrameHoldsTheLastPattern) {
    SessionOptions options;
    options.frames = 5;
    options.keep_last_frames = true;
    const SessionReport report = Run(TwoStreamCamera(), options);
    ASSERT_EQ(report.streams.size(), 2u);
    const StreamReport& stream = report.streams[0];  // NV12 320x240
    ASSERT_EQ(stream.last_frame.size(), 320u * 240u * 3u / 2u);
    // Below the bars and the digits, luma of pixel (x, y) in frame n is (x + y + 4n) mod 256;
    // the last frame is n = 4, and its digits say so.
    for (uint32_t x : {0u, 1u, 100u, 319u}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(stream.last_frame[238 * 320 + x], static_cast<uint8_t>(x + 238 + 16));
        EXPECT_EQ(stream.last_frame[239 * 320 + x], static_cast<uint8_t>(x + 239 + 16));
    }
    EXPECT_EQ(
        hvx::sim::ReadPatternNumber(
            320, 240, [&](uint32_t x, uint32_t y) { return stream.last_frame[y * 320 + x] > 128; }),
        4u);
}

TEST_F(PipelineTest, RefusedStreamChangeIsAnsweredAndCounted) {
    hvx::sim::CameraProfile camera = TwoStreamCamera();
    hvx::sim::FaultRule refuse;
    refuse.kinds = hvx::sim::KindBit(hvx::sim::RequestKind::kStreamState);
    refuse.stream = 1;
    refuse.status = E_FAIL;
    camera.faults.push_back(refuse);
    SessionOptions options;
    options.frames = 3;
    const SessionReport report = Run(camera, options);

    EXPECT_EQ(report.status, S_OK);
    EXPECT_EQ(report.answer_failures, 1u);
    ASSERT_EQ(report.streams.size(), 2u);
    EXPECT_EQ(report.streams[0].received, 3u);
    // The camera never ran stream 1: no frame was asked of it.
    EXPECT_EQ(report.streams[1].delivered, 0u);
    EXPECT_EQ(report.streams[1].missed, 0u);
}

// A transform whose initialisation fails.
class RefusingTransform : public StandInTransform {
  public:
    HRESULT STDMETHODCALLTYPE InitializeTransform(IMFAttributes*) override {
        return E_ACCESSDENIED;
    }
};

// A transform that reports a failure of its sample path as the transform does: an MEError
// event, here one at the start of streaming.
class ErrorRaisingTransform : public StandInTransform {
  public:
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
        if (message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING) {
            (void)QueueEvent(MEError, GUID_NULL, E_OUTOFMEMORY, nullptr);
        }
        return StandInTransform::ProcessMessage(message, param);
    }
};

TEST_F(PipelineTest, ErrorEventsAreCountedWithTheirStatus) {
    SessionOptions options;
    options.frames = 2;
    options.create_transform = Create<ErrorRaisingTransform>;
    const SessionReport report = Run(TwoStreamCamera(), options);

    EXPECT_EQ(report.status, S_OK);  // an error event is reported, not a failed step
    EXPECT_EQ(EventCount(report, "MEError"), 1u);
    EXPECT_EQ(report.error_events, std::vector<HRESULT>({E_OUTOFMEMORY}));
    ASSERT_EQ(report.streams.size(), 2u);
    EXPECT_EQ(report.streams[0].received, 2u);
}

// A transform whose event generator takes the pipeline's first requests for an event, and
// then one that fails on the work queue's thread that makes it: the platform cannot create
// that request's asynchronous result.
template <int kFailingCall>
class RearmFailingTransform : public StandInTransform {
  public:
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        if (++calls_ != kFailingCall) {
            return StandInTransform::BeginGetEvent(callback, state);
        }
        const hvx::ScopedFault fault(
            {.kind = hvx::FaultKind::kObjectCreation, .nth = 1, .this_thread_only = true});
        return StandInTransform::BeginGetEvent(callback, state);
    }

  private:
    std::atomic<int> calls_{0};
};

// A transform that cannot take the pipeline's answer to its change requests (it refuses
// to hand out the preferred state, or to take it).
class UnanswerableTransform : public StandInTransform {
  public:
    HRESULT STDMETHODCALLTYPE GetInputStreamPreferredState(DWORD stream, DeviceStreamState* state,
                                                           IMFMediaType** type) override {
        return stream == 1 ? E_UNEXPECTED
                           : StandInTransform::GetInputStreamPreferredState(stream, state, type);
    }
};
class AnswerRefusingTransform : public StandInTransform {
  public:
    HRESULT STDMETHODCALLTYPE SetInputStreamState(DWORD stream, IMFMediaType* type,
                                                  DeviceStreamState state, DWORD flags) override {
        return stream == 1 ? E_ACCESSDENIED
                           : StandInTransform::SetInputStreamState(stream, type, state, flags);
    }
};

// Whenever the pipeline can no longer pull the transform's events or answer its requests,
// nobody would answer the custom stream's change request, for which the session's thread
// waits: the pipeline fails the session and shuts the transform down, which ends that wait.
TEST_F(PipelineTest, APipelineThatCannotAnswerFailsTheSessionInsteadOfWaiting) {
    const struct {
        const char* what;
        HRESULT (*create)(IMFDeviceTransform**);
        const char* step;
        HRESULT status;
    } cases[] = {
        // The pipeline's first request is made on the session's thread.
        {"second request fails (after the colour stream's change)",
         Create<RearmFailingTransform<2>>, "event pump", E_OUTOFMEMORY},
        {"third request fails", Create<RearmFailingTransform<3>>, "event pump", E_OUTOFMEMORY},
        {"fourth request fails (once the custom stream runs)", Create<RearmFailingTransform<4>>,
         "event pump", E_OUTOFMEMORY},
        {"the custom stream's preferred state is refused", Create<UnanswerableTransform>,
         "GetInputStreamPreferredState", E_UNEXPECTED},
        {"the custom stream's answer is refused", Create<AnswerRefusingTransform>,
         "SetInputStreamState", E_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionOptions options;
        options.frames = 6;
        options.create_transform = c.create;
        const SessionReport report = Run(CustomStreamCamera(), options);
        EXPECT_EQ(report.failed_step, c.step);
        EXPECT_EQ(report.status, c.status);
        camera_.reset();
        EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
    }
}

TEST_F(PipelineTest, FailedInitializationIsReportedAndEverythingReleased) {
    SessionOptions options;
    options.frames = 3;
    options.create_transform = Create<RefusingTransform>;
    const SessionReport report = Run(TwoStreamCamera(), options);

    EXPECT_EQ(report.failed_step, "InitializeTransform");
    EXPECT_EQ(report.status, E_ACCESSDENIED);
    EXPECT_TRUE(report.streams.empty());
    EXPECT_TRUE(report.requests.empty());
    EXPECT_TRUE(camera_->Log().empty());
}

TEST(StreamTypeRequestTest, ParsesAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
        hvx::sim::MediaFormat matches;  // a format it must match (when ok)
        hvx::sim::MediaFormat differs;  // and one it must not
    };
    const Case cases[] = {
        {"640x480", true, Format(MFVideoFormat_NV12, 640, 480),
         Format(MFVideoFormat_NV12, 640, 360)},
        {"nv12", true, Format(MFVideoFormat_NV12, 1, 1), Format(MFVideoFormat_YUY2, 1, 1)},
        {"1280x720,YUY2,30", true, Format(MFVideoFormat_YUY2, 1280, 720),
         Format(MFVideoFormat_YUY2, 1280, 720, 15)},
        {"1280x720@30000/1001",
         true,
         {MFVideoFormat_NV12, 1280, 720, 30000, 1001},
         Format(MFVideoFormat_NV12, 1280, 720)},
        {"60/2", true, Format(MFVideoFormat_RGB32, 8, 8), Format(MFVideoFormat_RGB32, 8, 8, 60)},
        {"", false, {}, {}},
        {"640x", false, {}, {}},
        {"MJPG", false, {}, {}},
        {"640x480,,NV12", false, {}, {}},
        {"0", false, {}, {}},
        {"30/0", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        hvx::sim::StreamTypeRequest request;
        std::string reason;
        EXPECT_EQ(hvx::sim::ParseStreamTypeRequest(c.text, &request, &reason), c.ok);
        if (c.ok) {
            EXPECT_TRUE(request.Matches(c.matches));
            EXPECT_FALSE(request.Matches(c.differs));
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}

}  // namespace
