// The vendor transform after initialisation: property and event requests through the
// stream controller to the simulated camera (with the camera's privacy control hidden
// where the platform manages it), the pipeline's messages, output stream changes with the
// stream-stop record, and shutdown in order, also while another thread waits or asks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dxva2api.h>
#include <ksmedia.h>
#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "com_double.h"
#include "controller/basecontroller.h"
#include "diag/autolock.h"
#include "diag/interlockedread.h"
#include "diag/ksnames.h"
#include "dmft_test_support.h"
#include "flow_pipeline.h"
#include "hvxsim/camera.h"
#include "settings/registrystore.h"

namespace {

using dmft_test::CameraTransform;
using dmft_test::FakePipeline;
using dmft_test::ModuleTest;
using dmft_test::RefCount;
using dmft_test::ScopedRegistryFolder;
using dmft_test::TraceSession;
using hvx::sim::LogEntry;
using hvx::sim::RequestKind;
using Microsoft::WRL::ComPtr;

// The stream ids 4 and 7 differ from the output index 0, so a call given an id where an index
// belongs, or the reverse, does not reach the right stream by luck.
constexpr DWORD kColourStream = 4;
constexpr DWORD kCustomStream = 7;
constexpr DWORD kOutput = 0;
constexpr GUID kPluginClsid = {
    0x6B2E4C1A, 0x93F0, 0x4D7E, {0x8A, 0x51, 0xC2, 0xD0, 0x4F, 0x9B, 0x7E, 0x36}};

// InitSoftwareKey is given this path, and kOwnKey shows what it makes of it: the second and third
// fields between the '#' characters, in upper case, become two levels of the key. Changing an id
// here means changing both key constants as well.
constexpr wchar_t kDevicePath[] =
    L"\\\\?\\usb#vid_1f3c&pid_7a31&mi_00#6&2bbe0b5e&0&0000#{e5323777-f976-4f5b-9b55-"
    L"b94699c46e44}\\global";
constexpr wchar_t kOwnKey[] =
    L"SOFTWARE\\Halvex\\DMFT\\VID_1F3C&PID_7A31&MI_00\\6&2BBE0B5E&0&0000\\Device "
    L"Parameters\\HvxSaveProperty";
// The sibling is another interface of the same device: MI_02 in place of MI_00, and an instance
// that ends in 0002 rather than 0000. The rest of the path equals kOwnKey.
constexpr wchar_t kSiblingKey[] =
    L"SOFTWARE\\Halvex\\DMFT\\VID_1F3C&PID_7A31&MI_02\\6&2BBE0B5E&0&0002\\Device "
    L"Parameters\\HvxSaveProperty";

// Subscriber classes: main subscriber in bits 32 to 39, subclass in bits 0 to 31.
constexpr ULONGLONG kSubscriberClass3 = 0x0000000300000011ULL;
// This differs from kSubscriberClass3 only in the main subscriber. Both have subclass 0x11, so a
// different outcome between them can come only from the upper bits.
constexpr ULONGLONG kSubscriberClass2 = 0x0000000200000011ULL;

// A colour stream with an extension plug-in (so that its output has a connection point)
// and a custom stream.
hvx::sim::CameraProfile TestProfile() {
    // Only the stream list is replaced. The camera controls stay those of the default profile,
    // which is where the zoom value of 100 that several tests expect comes from.
    hvx::sim::CameraProfile profile = hvx::sim::DefaultCameraProfile();
    hvx::sim::StreamProfile colour;
    colour.id = kColourStream;
    colour.category = PINNAME_VIDEO_CAPTURE;
    colour.frame_source_types = 1;
    colour.plugin_clsid = kPluginClsid;
    colour.types = {{MFVideoFormat_NV12, 1280, 720, 30, 1}, {MFVideoFormat_YUY2, 640, 480, 30, 1}};
    hvx::sim::StreamProfile custom;
    custom.id = kCustomStream;
    custom.category = CUSTOM_STREAM_CATEGORY;
    custom.frame_source_types = 0x80;
    custom.types = {{MFVideoFormat_YUY2, 320, 240, 15, 1}};
    // The colour stream comes first. The tests address its output as kOutput and see its requests
    // under the id kColourStream.
    profile.streams = {colour, custom};
    return profile;
}

// What the fake controller was asked and how it ended.
struct ControllerProbe {
    // With this default a request passes through the controller to the camera. A test that sets
    // another value makes the controller give the final answer.
    HRESULT answer = kControllerNotHandled;
    // The counters are atomic because the shutdown test sends property requests from a second
    // thread while the main thread destroys the controller.
    std::atomic<int> calls{0};
    std::atomic<int> destroyed{0};
    std::function<void()> on_destroy;  // runs inside the destructor
};

// Stands in for the controller that the transform asks before the camera. It reports everything
// through the probe, which it does not own, so the probe must outlive it and can still be read
// after the controller has been deleted.
class FakeController : public BaseController {
  public:
    FakeController(IMFDeviceTransform* source, ControllerProbe* probe)
        : BaseController(source, nullptr, nullptr, nullptr), probe_(probe) {}
    // The callback runs before the count goes up, so it sees the transform at the moment its
    // controller is going, with the deletion not yet counted as done.
    ~FakeController() override {
        if (probe_->on_destroy) {
            probe_->on_destroy();
        }
        ++probe_->destroyed;
    }
    // The arguments are left alone: nothing is written to the caller's buffer or byte count.
    // Whatever a test finds there after a request was written further on, by the transform or the
    // camera.
    HRESULT KsProperty(PKSPROPERTY, ULONG, LPVOID, ULONG, ULONG*) noexcept override {
        ++probe_->calls;
        return probe_->answer;
    }

  private:
    ControllerProbe* probe_;
};

// The vendor transform with what initialisation sets for these operations.
class InterceptionTransform : public CameraTransform {
  public:
    ~InterceptionTransform() override {
        // After Shutdown the pointer is already null and this delete does nothing. It is cleared
        // here so that the base class destructor, which runs next, does not find a deleted
        // controller.
        delete m_pController;  // a test that never shut down
        m_pController = nullptr;
    }

    // Attaches the camera and builds the pins, then opens the two registry keys, then creates the
    // controller. The controller comes last, so an earlier failure returns without having
    // allocated one.
    HRESULT Initialise(hvx::sim::Camera* camera, ControllerProbe* probe) {
        const HRESULT hr = AttachAndBuildPins(camera);
        if (FAILED(hr)) {
            return hr;
        }
        // The path is copied into a local, writable array. A longer kDevicePath must still fit in
        // kDevicePathChars characters together with its terminating null.
        WCHAR path[kDevicePathChars] = {};
        std::wcscpy(path, kDevicePath);
        if (!InitSoftwareKey(path, &m_hSaveKey, &m_hSiblingSaveKey)) {
            return E_FAIL;
        }
        // The transform owns this raw pointer from here on. It is deleted once, either during
        // Shutdown or in the destructor above.
        m_pController = new FakeController(m_spSourceMft.Get(), probe);
        return S_OK;
    }
    void SetPrivacy(bool capable, bool shutter) {
        m_bPrivacyCapableDevice = capable;
        m_bPrivacyShutterPresent = shutter;
    }
    void SetSubscriberClass(ULONGLONG subscriberClass) { m_qwSubscriberClass = subscriberClass; }
    // Puts the transform in the state where only its own key is open. Clearing the member with the
    // close keeps a later save or shutdown from using the closed handle.
    void CloseSiblingKey() {
        RegCloseKey(m_hSiblingSaveKey);
        m_hSiblingSaveKey = nullptr;
    }
    bool HasController() const { return m_pController != nullptr; }
    LONG StreamingState() { return InterlockedRead(&m_lStreamingState); }
    // Looks the pin up and reads its queue under the transform's lock, so that the count fits one
    // moment. The id must belong to an existing output, because the result of the lookup is used
    // without a check.
    size_t QueuedSamples(DWORD outputId) {
        CAutoLock lock(&m_csLock);
        return FindOutputPin(outputId)->GetQueuedSampleCount();
    }
    // Asks only whether the attribute exists: GetItem with a null value pointer returns S_OK when
    // it is set and MF_E_ATTRIBUTENOTFOUND when it is not. The shutdown test uses this to see
    // whether the pin has already been taken down.
    HRESULT ConnectionPoint(DWORD outputId) {
        CAutoLock lock(&m_csLock);
        return FindOutputPin(outputId)->GetItem(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT,
                                                nullptr);
    }
};

// A registry value's type and bytes read through a handle of the test's own; the
// status of the read (ERROR_FILE_NOT_FOUND when the key or value is missing).
struct StoredValue {
    LONG status = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
};

// Opens the key afresh for each read, so the result is what the registry holds and does not depend
// on the transform's handles. When the open or the query fails, the status says so and the bytes
// stay empty.
StoredValue ReadStored(const wchar_t* keyPath, const wchar_t* name) {
    StoredValue value;
    HKEY key = nullptr;
    value.status = RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_READ, &key);
    if (value.status != ERROR_SUCCESS) {
        return value;
    }
    // Sixteen bytes are enough for the values read here, a REG_DWORD of 4 bytes or a REG_QWORD of
    // 8. A larger value would end in ERROR_MORE_DATA with no bytes returned.
    BYTE data[16] = {};
    DWORD size = sizeof(data);
    value.status = RegQueryValueExW(key, name, nullptr, &value.type, data, &size);
    if (value.status == ERROR_SUCCESS) {
        // The query has replaced the buffer size with the stored size, so a REG_DWORD gives
        // exactly 4 bytes and a REG_QWORD 8. The comparisons with kDword0, kDword7 and kQword1
        // therefore check the length too.
        value.bytes.assign(data, data + size);
    }
    RegCloseKey(key);
    return value;
}

// Writes a REG_DWORD through a handle of the test's own.
void WriteStoredDword(const wchar_t* keyPath, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    // The key must exist already, since this call opens and does not create. A failed assertion
    // leaves only this helper: the test that called it is marked as failed but goes on.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Registry numbers as stored, lowest byte first: 1 in eight bytes, then 0 and 7 in four. The tests
// write 7 beforehand as a marker, so a 7 that is still there means the transform wrote nothing.
const std::vector<BYTE> kQword1 = {1, 0, 0, 0, 0, 0, 0, 0};
const std::vector<BYTE> kDword0 = {0, 0, 0, 0};
const std::vector<BYTE> kDword7 = {7, 0, 0, 0};

// Shared set-up for the transform tests: a simulated camera, its source transform, and the vendor
// transform attached to it with a fake controller. The pipeline is not started here. A test that
// changes stream states calls StartPipeline first, because such a change waits for the pipeline's
// answer.
class InterceptionTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(hvx::sim::Camera::Create(TestProfile(), &camera_), S_OK);
        ASSERT_EQ(camera_->GetSource(IID_IMFDeviceTransform,
                                     reinterpret_cast<void**>(source_.GetAddressOf())),
                  S_OK);
        // Attach takes the pointer without adding a reference and the object starts with none, so
        // the AddRef that follows supplies the one reference this pointer later releases. Without
        // it the count would be one too low.
        transform_.Attach(new InterceptionTransform());
        transform_->AddRef();
        ASSERT_EQ(transform_->Initialise(camera_.get(), &probe_), S_OK);
        // Drops whatever reached the camera during initialisation, so the tests can count log
        // entries from zero.
        camera_->ClearLog();
    }
    // Takes things down in the reverse order of their making: the pipeline, which was given the
    // transform and the source, then the transform, then the source, then the camera it came from.
    // The null check covers a set-up that failed early and a test that has released the transform
    // itself.
    void TearDown() override {
        if (transform_ != nullptr && !shut_down_) {
            EXPECT_EQ(transform_->Shutdown(), S_OK);
        }
        pipeline_.reset();
        transform_.Reset();
        source_.Reset();
        camera_.reset();
        ModuleTest::TearDown();
    }

    // The first flag decides whether the pipeline answers requests for an input stream's state,
    // the second whether it takes samples out of the transform. Without answers a state change
    // stays blocked; without pulling, samples stay in the output queue where a test can count
    // them.
    void StartPipeline(bool answer, bool pull) {
        pipeline_ = std::make_unique<FakePipeline>(transform_.Get(), source_.Get(), answer, pull);
    }
    HRESULT ShutDown() {
        // Set before the call, so TearDown does not shut down a second time even when this one
        // fails.
        shut_down_ = true;
        return transform_->Shutdown();
    }

    // On failure the test is marked as failed and the returned pointer is null.
    ComPtr<IMFMediaType> OutputType(DWORD index) {
        ComPtr<IMFMediaType> type;
        EXPECT_EQ(transform_->GetOutputAvailableType(kOutput, index, &type), S_OK);
        return type;
    }

    // A camera-control request and its data buffer, as applications send them.
    struct CameraControlRequest {
        KSPROPERTY_CAMERACONTROL_S property{};
        KSPROPERTY_CAMERACONTROL_S data{};
        // Starts at a value that no request here returns, so a byte count the camera wrote (40 for
        // this structure) can be told from one left untouched.
        ULONG returned = 0xFFFF;
    };
    // Sends one request through the transform. The same structure serves as descriptor and as data
    // buffer, and only the buffer carries the value: a SET sends it, and a GET overwrites it with
    // the camera's. The request belongs to the caller, who can look at the buffer and the byte
    // count afterwards.
    HRESULT SendCameraControl(ULONG id, ULONG flags, LONG value, CameraControlRequest* request) {
        request->property.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
        request->property.Property.Id = id;
        request->property.Property.Flags = flags;
        request->data = request->property;
        request->data.Value = value;
        return transform_->KsProperty(&request->property.Property, sizeof(request->property),
                                      &request->data, sizeof(request->data), &request->returned);
    }

    // Keeps the log's order, so the first match is the earliest request of that kind.
    std::vector<LogEntry> CameraLogOf(RequestKind kind) {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : camera_->Log()) {
            if (entry.kind == kind) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // Members are destroyed in reverse order, so the registry folder goes last and the probe
    // outlives the transform. The fake controller needs the latter, since it writes to the probe
    // from its destructor.
    ScopedRegistryFolder folder_;
    ControllerProbe probe_;
    std::unique_ptr<hvx::sim::Camera> camera_;
    ComPtr<IMFDeviceTransform> source_;
    ComPtr<InterceptionTransform> transform_;
    std::unique_ptr<FakePipeline> pipeline_;
    bool shut_down_ = false;
};

// ---------------------------------------------------------------------------------------
// KsProperty

TEST_F(InterceptionTest, PrivacyGetIsRefusedOnlyOnCapableCamerasWithoutShutter) {
    // The value 1 differs from the zero in a fresh request buffer, so a successful read shows that
    // the camera really wrote it.
    ASSERT_EQ(camera_->SetCameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, 1), S_OK);
    struct Row {
        const char* name;
        bool capable;
        bool shutter;
        ULONG id;
        ULONG flags;
        HRESULT expected;
    };
    const Row rows[] = {
        {"capable, no shutter: GET refused", true, false, KSPROPERTY_CAMERACONTROL_PRIVACY,
         KSPROPERTY_TYPE_GET, kPrivacyRefused},
        {"capable, no shutter: SET passes", true, false, KSPROPERTY_CAMERACONTROL_PRIVACY,
         KSPROPERTY_TYPE_SET, S_OK},
        {"capable, no shutter: other control", true, false, KSPROPERTY_CAMERACONTROL_ZOOM,
         KSPROPERTY_TYPE_GET, S_OK},
        {"capable with shutter", true, true, KSPROPERTY_CAMERACONTROL_PRIVACY, KSPROPERTY_TYPE_GET,
         S_OK},
        {"another camera", false, false, KSPROPERTY_CAMERACONTROL_PRIVACY, KSPROPERTY_TYPE_GET,
         S_OK},
        {"another camera with shutter", false, true, KSPROPERTY_CAMERACONTROL_PRIVACY,
         KSPROPERTY_TYPE_GET, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The privacy flags, the log and the call count are taken anew for each row. Each row then
        // expects exactly one controller call and one camera entry of its own.
        transform_->SetPrivacy(row.capable, row.shutter);
        camera_->ClearLog();
        const int callsBefore = probe_.calls;
        // A SET writes the value the camera already has, so every row reads the same.
        const LONG value = row.id == KSPROPERTY_CAMERACONTROL_PRIVACY ? 1 : 0;
        CameraControlRequest request;
        EXPECT_EQ(SendCameraControl(row.id, row.flags, value, &request), row.expected);
        EXPECT_EQ(probe_.calls, callsBefore + 1);  // the controller was asked first

        const std::vector<LogEntry> log = camera_->Log();
        ASSERT_EQ(log.size(), 1u);  // and the camera answered
        EXPECT_EQ(log[0].set, PROPSETID_VIDCAP_CAMERACONTROL);
        EXPECT_EQ(log[0].id, row.id);
        EXPECT_EQ(log[0].flags, row.flags);
        // In the refused row too the camera itself answered S_OK. The transform forwards the GET
        // first and only then replaces the result with kPrivacyRefused, so the refusal shows in
        // the return value and not in the camera's log.
        EXPECT_EQ(log[0].status, S_OK);
        if (row.flags == KSPROPERTY_TYPE_GET) {
            // What the camera wrote stays in the caller's buffer, refused or not.
            EXPECT_EQ(request.returned, sizeof(KSPROPERTY_CAMERACONTROL_S));
            ASSERT_EQ(log[0].data_out.size(), sizeof(request.data));
            // Compares the whole structure byte for byte, so a buffer that was cleared or partly
            // changed after the camera filled it would fail here.
            EXPECT_EQ(std::memcmp(log[0].data_out.data(), &request.data, sizeof(request.data)), 0);
        }
    }
    // Read on the camera's side, past the transform, to show that the value is still 1 after all
    // rows. The -1 cannot be mistaken for an answer.
    int32_t privacy = -1;
    EXPECT_EQ(camera_->GetCameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, &privacy), S_OK);
    EXPECT_EQ(privacy, 1);
}

TEST_F(InterceptionTest, RefusedPrivacyGetKeepsTheCameraValueInTheBuffer) {
    ASSERT_EQ(camera_->SetCameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, 1), S_OK);
    transform_->SetPrivacy(true, false);
    CameraControlRequest request;
    ASSERT_EQ(SendCameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, KSPROPERTY_TYPE_GET, 0, &request),
              kPrivacyRefused);
    // The buffer went in with 0 and comes back with the camera's 1, although the call reported a
    // refusal. A caller that ignores the result would read the real value.
    EXPECT_EQ(request.data.Value, 1);
    EXPECT_EQ(request.returned, sizeof(KSPROPERTY_CAMERACONTROL_S));
}

TEST_F(InterceptionTest, RequestsTheControllerAnswersNeverReachTheCamera) {
    transform_->SetPrivacy(true, false);
    // The list mixes success codes, failures and kPrivacyRefused itself. Each comes back as it is,
    // and none is taken for kControllerNotHandled, so a plain test for success or failure would
    // not do in the transform.
    const HRESULT answers[] = {S_OK, S_FALSE, E_FAIL, static_cast<HRESULT>(0x8FFFFFFE),
                               kPrivacyRefused};
    for (HRESULT answer : answers) {
        SCOPED_TRACE(testing::Message() << std::hex << answer);
        probe_.answer = answer;
        camera_->ClearLog();
        CameraControlRequest request;
        EXPECT_EQ(
            SendCameraControl(KSPROPERTY_CAMERACONTROL_ZOOM, KSPROPERTY_TYPE_GET, 0, &request),
            answer);
        EXPECT_TRUE(camera_->Log().empty());
    }
    // Not handled: the camera answers.
    probe_.answer = kControllerNotHandled;
    camera_->ClearLog();
    CameraControlRequest request;
    EXPECT_EQ(SendCameraControl(KSPROPERTY_CAMERACONTROL_ZOOM, KSPROPERTY_TYPE_GET, 0, &request),
              S_OK);
    EXPECT_EQ(camera_->Log().size(), 1u);
    EXPECT_EQ(request.data.Value, 100);  // the profile's zoom
}

TEST_F(InterceptionTest, MissingDescriptorOrByteCountIsInvalid) {
    KSPROPERTY_CAMERACONTROL_S property{};
    property.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    property.Property.Id = KSPROPERTY_CAMERACONTROL_ZOOM;
    property.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_CAMERACONTROL_S data{};
    ULONG returned = 0;
    // Each of the two calls leaves out one pointer and keeps the rest valid, so the error can be
    // traced to that pointer. The counters below show that the check comes before both the
    // controller and the camera.
    EXPECT_EQ(transform_->KsProperty(nullptr, sizeof(property), &data, sizeof(data), &returned),
              E_INVALIDARG);
    EXPECT_EQ(
        transform_->KsProperty(&property.Property, sizeof(property), &data, sizeof(data), nullptr),
        E_INVALIDARG);
    EXPECT_EQ(probe_.calls, 0);
    EXPECT_TRUE(camera_->Log().empty());
}

// A descriptor shorter than its structure is never read by the transform (the buffers are
// exactly as long as the caller says, so AddressSanitizer sees any read past them): it goes
// to the camera as given, and the camera's answer comes back, also where a whole privacy
// descriptor would have been refused.
TEST_F(InterceptionTest, ShortDescriptorsAreForwardedUnread) {
    // The strictest setting: with a complete descriptor the privacy event would be refused here,
    // so a transform that looked at the fields of a short one would give itself away.
    transform_->SetPrivacy(true, false);
    TraceSession trace(dmft::kTraceLevelVerbose, dmft::kTraceFlagKs);
    ComPtr<IKsControl> camera;
    ASSERT_EQ(source_.As(&camera), S_OK);
    struct Row {
        const char* name;
        ULONG length;
    };
    // A whole KSIDENTIFIER has 24 bytes: 16 for Set, then 4 each for Id and Flags. Length 0 holds
    // nothing, 8 holds half of Set, 16 holds Set without Id, and 23 lacks just the last byte of
    // Flags.
    const Row rows[] = {{"empty", 0}, {"set only", 8}, {"set and id", 16}, {"one byte short", 23}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KSIDENTIFIER whole{};
        whole.Set = PROPSETID_VIDCAP_CAMERACONTROL;
        whole.Id = KSPROPERTY_CAMERACONTROL_PRIVACY;
        // Both flags have the value 1, so the same descriptor reads as a GET to KsProperty and as
        // an enable request to KsEvent.
        whole.Flags = KSPROPERTY_TYPE_GET | KSEVENT_TYPE_ENABLE;
        std::unique_ptr<unsigned char[]> descriptor(new unsigned char[row.length + 1]);
        std::memcpy(descriptor.get(), &whole, row.length);
        auto* request = reinterpret_cast<KSIDENTIFIER*>(descriptor.get());
        KSPROPERTY_CAMERACONTROL_S data{};
        ULONG returned = 0;
        // The same request goes straight to the camera first, so the expected result is whatever
        // the camera says to that length. The test needs no error codes of its own and stays valid
        // if the simulated camera's answers change.
        const HRESULT direct =
            camera->KsProperty(request, row.length, &data, sizeof(data), &returned);
        camera_->ClearLog();
        EXPECT_EQ(transform_->KsProperty(request, row.length, &data, sizeof(data), &returned),
                  direct);
        const HRESULT directEvent =
            camera->KsEvent(request, row.length, &data, sizeof(data), &returned);
        EXPECT_EQ(transform_->KsEvent(request, row.length, &data, sizeof(data), &returned),
                  directEvent);
        // Guards the comparison above: if the camera itself returned kPrivacyRefused, a refusal by
        // the transform would look the same as a forwarded answer.
        EXPECT_NE(directEvent, kPrivacyRefused);
        const HRESULT directMethod =
            camera->KsMethod(request, row.length, &data, sizeof(data), &returned);
        EXPECT_EQ(transform_->KsMethod(request, row.length, &data, sizeof(data), &returned),
                  directMethod);
    }
    EXPECT_TRUE(trace.Take().empty()) << "a trace read the fields of a short descriptor";
}

TEST_F(InterceptionTest, CameraFailureIsReturnedUnchanged) {
    transform_->SetPrivacy(true, false);
    // The profile has no iris control: the camera refuses, and that answer comes back.
    CameraControlRequest direct;
    direct.property.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    direct.property.Property.Id = KSPROPERTY_CAMERACONTROL_IRIS;
    direct.property.Property.Flags = KSPROPERTY_TYPE_GET;
    ComPtr<IKsControl> sourceControl;
    ASSERT_EQ(source_.As(&sourceControl), S_OK);
    // Asks the camera directly, so that the expected code is the camera's own. The assertion after
    // it makes sure this is a failure; otherwise the test would only show that a success is passed
    // on.
    const HRESULT expected =
        sourceControl->KsProperty(&direct.property.Property, sizeof(direct.property), &direct.data,
                                  sizeof(direct.data), &direct.returned);
    ASSERT_TRUE(FAILED(expected));
    CameraControlRequest request;
    EXPECT_EQ(SendCameraControl(KSPROPERTY_CAMERACONTROL_IRIS, KSPROPERTY_TYPE_GET, 0, &request),
              expected);
}

TEST_F(InterceptionTest, PropertyTraceNamesSetIdAndFlags) {
    // Only the trace flag for these requests is enabled, so the two records belong to this one
    // call. The privacy flags are left at their defaults, hence the S_OK.
    TraceSession trace(dmft::kTraceLevelVerbose, dmft::kTraceFlagKs);
    CameraControlRequest request;
    ASSERT_EQ(SendCameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, KSPROPERTY_TYPE_GET, 0, &request),
              S_OK);
    const std::vector<hvx::TraceRecord> records = trace.Take();
    ASSERT_EQ(records.size(), 2u);  // the request and its result
    EXPECT_EQ(records[0].text,
              "KsProperty set={C6E13370-30AC-11D0-A18C-00A0C9118956} "
              "id=KSPROPERTY_CAMERACONTROL_PRIVACY(8) flags=KSPROPERTY_TYPE_GET(0x00000001)");
    // The 40 is the size of the returned structure: a 24-byte property header and three 4-byte
    // fields make 36, rounded up to the header's 8-byte alignment.
    EXPECT_EQ(records[1].text,
              "KsProperty set={C6E13370-30AC-11D0-A18C-00A0C9118956} "
              "id=KSPROPERTY_CAMERACONTROL_PRIVACY hr=0x00000000 bytes=40");
}

// ---------------------------------------------------------------------------------------
// KsEvent

// An event-enable request for the camera's privacy control, signalling an event handle.
struct PrivacyEventRequest {
    PrivacyEventRequest() {
        event.Set = PROPSETID_VIDCAP_CAMERACONTROL;
        event.Id = KSPROPERTY_CAMERACONTROL_PRIVACY;
        event.Flags = KSEVENT_TYPE_ENABLE;
        // An auto-reset event that starts unsignalled. The destructor closes it, which is why the
        // type cannot be copied: a copy would close the same handle twice.
        handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The type selects the member of the union that is read, here the event handle set on the
        // next line.
        data.NotificationType = KSEVENTF_EVENT_HANDLE;
        data.EventHandle.Event = handle;
    }
    ~PrivacyEventRequest() { CloseHandle(handle); }
    PrivacyEventRequest(const PrivacyEventRequest&) = delete;
    PrivacyEventRequest& operator=(const PrivacyEventRequest&) = delete;

    KSEVENT event{};
    // The same object must be passed again to disable the event, since a disable request carries
    // no descriptor and names the event by this data alone.
    KSEVENTDATA data{};
    HANDLE handle = nullptr;
    ULONG returned = 0xFFFF;
};

TEST_F(InterceptionTest, PrivacyEventIsRefusedOnlyOnCapableCamerasWithoutShutter) {
    struct Row {
        const char* name;
        bool capable;
        bool shutter;
        HRESULT expected;
    };
    const Row rows[] = {
        {"capable, no shutter", true, false, kPrivacyRefused},
        {"capable with shutter", true, true, S_OK},
        {"another camera", false, false, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        transform_->SetPrivacy(row.capable, row.shutter);
        camera_->ClearLog();
        PrivacyEventRequest request;
        EXPECT_EQ(transform_->KsEvent(&request.event, sizeof(request.event), &request.data,
                                      sizeof(request.data), &request.returned),
                  row.expected);
        const std::vector<LogEntry> enables = CameraLogOf(RequestKind::kEventEnable);
        // An event is refused before it is forwarded: the camera's log stays empty and nothing is
        // enabled. A property GET differs, as it reaches the camera and is refused afterwards.
        if (row.expected == kPrivacyRefused) {
            EXPECT_TRUE(camera_->Log().empty());
            EXPECT_EQ(camera_->EnabledEventCount(), 0u);
            // Nothing was enabled, so there is nothing to disable in this row.
            continue;
        }
        ASSERT_EQ(enables.size(), 1u);
        EXPECT_EQ(enables[0].id, KSPROPERTY_CAMERACONTROL_PRIVACY);
        EXPECT_EQ(camera_->EnabledEventCount(), 1u);
        // Disabling needs no descriptor and no byte count; both are forwarded as given.
        EXPECT_EQ(transform_->KsEvent(nullptr, 0, &request.data, sizeof(request.data), nullptr),
                  S_OK);
        EXPECT_EQ(CameraLogOf(RequestKind::kEventDisable).size(), 1u);
        // Back at zero, so the next row can again expect a count of exactly one and no event
        // outlives the handle in its request.
        EXPECT_EQ(camera_->EnabledEventCount(), 0u);
    }
    EXPECT_EQ(probe_.calls, 0);  // events never go to the controller
}

TEST_F(InterceptionTest, EventLogWithoutByteCountPointerReadsNoByteCount) {
    PrivacyEventRequest request;
    TraceSession trace(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo);
    // The byte count pointer is null, yet the request succeeds and is logged. The log line then
    // shows 0 for the count, which is what the tail below expects.
    ASSERT_EQ(transform_->KsEvent(&request.event, sizeof(request.event), &request.data,
                                  sizeof(request.data), nullptr),
              S_OK);
    EXPECT_EQ(camera_->EnabledEventCount(), 1u);
    const std::vector<hvx::TraceRecord> records = trace.Take();
    ASSERT_EQ(records.size(), 1u);
    const std::string& text = records[0].text;
    // A search with rfind from position 0 can match only at the start, so this tests for a prefix.
    // The buffer's address follows it and changes from run to run, so only the beginning and the
    // end of the line are compared.
    EXPECT_EQ(text.rfind("<IR> KsEvent passthrough returned 0x00000000, pvPropertyData=0x", 0), 0u)
        << text;
    const std::string tail =
        ", ulDataLength=" + std::to_string(sizeof(KSEVENTDATA)) + ", ulBytesReturned=0";
    // Checked first because the sizes are unsigned: with a shorter text the subtraction below
    // would wrap round to a huge position and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Disables the event again while its data and handle still exist; both go when the request
    // leaves scope.
    EXPECT_EQ(transform_->KsEvent(nullptr, 0, &request.data, sizeof(request.data), nullptr), S_OK);
}

// ---------------------------------------------------------------------------------------
// ProcessMessage

// A COM object with one interface besides IUnknown; the other methods are never called.
template <typename Interface>
class FakeManager : public dmft_test::ComDouble<Interface> {
  public:
    // The reference count starts at zero, so the ComPtr that first takes the new object holds its
    // one reference. With a null interface id the object answers for nothing besides IUnknown.
    explicit FakeManager(const IID* iid) : dmft_test::ComDouble<Interface>(iid, 0) {}
};

// The tests look only at which interface the object offers and how many references it has, so its
// device methods just return E_NOTIMPL.
class FakeD3D9Manager final : public FakeManager<IDirect3DDeviceManager9> {
  public:
    FakeD3D9Manager() : FakeManager(&IID_IDirect3DDeviceManager9) {}
    HRESULT STDMETHODCALLTYPE ResetDevice(IDirect3DDevice9*, UINT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TestDevice(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockDevice(HANDLE, IDirect3DDevice9**, BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE, REFIID, void**) override { return E_NOTIMPL; }
};

class FakeDxgiManager final : public FakeManager<IMFDXGIDeviceManager> {
  public:
    FakeDxgiManager() : FakeManager(&IID_IMFDXGIDeviceManager) {}
    HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockDevice(HANDLE, REFIID, void**, BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResetDevice(IUnknown*, UINT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TestDevice(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE, BOOL) override { return E_NOTIMPL; }
};

// Neither kind of device manager.
class PlainObject final : public FakeManager<IUnknown> {
  public:
    // Without an interface id, asking it for either device manager fails, and that becomes the
    // E_NOINTERFACE of the refused step.
    PlainObject() : FakeManager(nullptr) {}
};

TEST_F(InterceptionTest, DeviceManagerIsKeptAndHandedToEveryPin) {
    DWORD inputs = 0;
    DWORD outputs = 0;
    ASSERT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
    const ULONG pins = inputs + outputs;  // each pin keeps a reference of its own
    ASSERT_EQ(pins, 3u);

    // The objects are held as IUnknown because the message carries an IUnknown pointer as a
    // number. A ComPtr made from a raw pointer adds a reference, so each object starts with a
    // count of 1.
    ComPtr<IUnknown> d3d9(static_cast<IDirect3DDeviceManager9*>(new FakeD3D9Manager()));
    ComPtr<IUnknown> dxgi(static_cast<IMFDXGIDeviceManager*>(new FakeDxgiManager()));
    ComPtr<IUnknown> plain(new PlainObject());
    struct Step {
        const char* name;
        IUnknown* message;
        HRESULT expected;
        IUnknown* kept;  // what the transform and every pin hold afterwards
    };
    const Step steps[] = {
        {"Direct3D 9 manager", d3d9.Get(), S_OK, d3d9.Get()},
        {"the same again", d3d9.Get(), S_OK, d3d9.Get()},
        {"DXGI manager replaces it", dxgi.Get(), S_OK, dxgi.Get()},
        {"neither kind: refused, the kept one stays", plain.Get(), E_NOINTERFACE, dxgi.Get()},
        {"null releases it", nullptr, S_OK, nullptr},
    };
    // The steps build on each other and their order matters: the refused object must find the DXGI
    // manager in place to show that it stays, and the null must have something to release.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                             reinterpret_cast<ULONG_PTR>(step.message)),
                  step.expected);
        for (IUnknown* object : {d3d9.Get(), dxgi.Get(), plain.Get()}) {
            // The kept object has 5 references: one held by the test, one by the transform, and
            // one by each of the 3 pins. The others must be back at 1, so a replaced manager is
            // fully released. Setting the same manager twice must give 5 again and not 9.
            EXPECT_EQ(RefCount(object), object == step.kept ? 2 + pins : 1u);
        }
    }
}

TEST_F(InterceptionTest, FlushEmptiesTheOutputQueuesAndKeepsTheirState) {
    // Nobody takes samples here, so both frames stay in the output queue until the flush.
    StartPipeline(/*answer=*/true, /*pull=*/false);
    ASSERT_EQ(
        transform_->SetOutputStreamState(kOutput, OutputType(0).Get(), DeviceStreamState_Run, 0),
        S_OK);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
    for (int i = 0; i < 2; ++i) {
        ComPtr<IMFSample> sample;
        ASSERT_EQ(camera_->NextFrame(kColourStream, &sample), S_OK);
        // Detach hands the test's reference to ProcessInput, so the test must not release the
        // sample afterwards.
        ASSERT_EQ(transform_->ProcessInput(kColourStream, sample.Detach(), 0), S_OK);
    }
    ASSERT_EQ(transform_->QueuedSamples(kOutput), 2u);

    EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
    EXPECT_EQ(transform_->QueuedSamples(kOutput), 0u);
    // Starts at a state other than the expected one, so the Run below can come only from the call.
    DeviceStreamState state = DeviceStreamState_Disabled;
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
}

TEST_F(InterceptionTest, StreamingMessagesSetTheStateAndNotifyCustomStreams) {
    StartPipeline(/*answer=*/true, /*pull=*/true);
    struct Step {
        MFT_MESSAGE_TYPE message;
        DeviceStreamState streaming;    // the transform-wide state afterwards
        bool notifies;                  // the custom stream was asked
        DeviceStreamState customState;  // the last state the custom stream was asked for
    };
    // The last step sets the transform-wide state to Stop without asking the custom stream. Its
    // last answer is therefore still the Run from the third step, which is why the list begins
    // streaming a second time.
    const Step steps[] = {
        {MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, DeviceStreamState_Run, true, DeviceStreamState_Run},
        {MFT_MESSAGE_NOTIFY_END_STREAMING, DeviceStreamState_Stop, true, DeviceStreamState_Stop},
        {MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, DeviceStreamState_Run, true, DeviceStreamState_Run},
        {MFT_MESSAGE_NOTIFY_END_OF_STREAM, DeviceStreamState_Stop, false, DeviceStreamState_Run},
    };
    size_t answered = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(static_cast<unsigned>(step.message));
        ASSERT_EQ(transform_->ProcessMessage(step.message, 0), S_OK);
        EXPECT_EQ(transform_->StreamingState(), step.streaming);
        // Answered before the message returned.
        const std::vector<dmft_test::Answer> answers = pipeline_->Answers();
        // The list of answers only grows, so a longer list than after the previous step means that
        // this message asked the custom stream.
        EXPECT_EQ(answers.size() > answered, step.notifies);
        answered = answers.size();
        ASSERT_FALSE(answers.empty());
        // The colour output is never started in this test, so every answer must come from the
        // custom stream.
        for (const dmft_test::Answer& answer : answers) {
            EXPECT_EQ(answer.streamId, kCustomStream);
        }
        EXPECT_EQ(answers.back().state, step.customState);
    }
}

TEST_F(InterceptionTest, EndOfStreamingSavesFaceAuthModeInOpenKeys) {
    StartPipeline(/*answer=*/true, /*pull=*/true);  // answers the custom stream's stop
    struct Row {
        const char* name;
        bool siblingOpen;
    };
    // The order counts: once the second row has closed the sibling key it stays closed, so the row
    // that needs both keys must run first.
    const Row rows[] = {{"both keys", true}, {"own key only", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Another value first, so that each row shows its own writes.
        WriteStoredDword(kOwnKey, L"EXT_FACEAUTHMODE", 7);
        WriteStoredDword(kSiblingKey, L"EXT_FACEAUTHMODE", 7);
        if (!row.siblingOpen) {
            transform_->CloseSiblingKey();
        }
        ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0), S_OK);
        const StoredValue own = ReadStored(kOwnKey, L"EXT_FACEAUTHMODE");
        EXPECT_EQ(own.status, ERROR_SUCCESS);
        EXPECT_EQ(own.type, static_cast<DWORD>(REG_QWORD));
        EXPECT_EQ(own.bytes, kQword1);
        const StoredValue sibling = ReadStored(kSiblingKey, L"EXT_FACEAUTHMODE");
        if (row.siblingOpen) {
            EXPECT_EQ(sibling.status, ERROR_SUCCESS);
            EXPECT_EQ(sibling.type, static_cast<DWORD>(REG_QWORD));
            EXPECT_EQ(sibling.bytes, kQword1);
        } else {
            EXPECT_EQ(sibling.status, ERROR_SUCCESS);
            EXPECT_EQ(sibling.type, static_cast<DWORD>(REG_DWORD));
            EXPECT_EQ(sibling.bytes, kDword7);
        }
    }
}

TEST_F(InterceptionTest, OtherMessagesSucceedAndChangeNothing) {
    // The last entry is not a named message; it shows that an unknown value is accepted as well.
    const MFT_MESSAGE_TYPE messages[] = {MFT_MESSAGE_COMMAND_DRAIN, MFT_MESSAGE_COMMAND_MARKER,
                                         MFT_MESSAGE_NOTIFY_START_OF_STREAM,
                                         static_cast<MFT_MESSAGE_TYPE>(0x12345)};
    StartPipeline(/*answer=*/true, /*pull=*/true);
    // Puts the state at Run first, so that a message which wrongly stopped streaming would show.
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
    for (MFT_MESSAGE_TYPE message : messages) {
        SCOPED_TRACE(static_cast<unsigned>(message));
        EXPECT_EQ(transform_->ProcessMessage(message, 0), S_OK);
        EXPECT_EQ(transform_->StreamingState(), DeviceStreamState_Run);
    }
    // The value was never created, so neither the start of streaming nor these messages save it.
    // Ending the streaming would have.
    EXPECT_EQ(ReadStored(kOwnKey, L"EXT_FACEAUTHMODE").status, ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------
// ChangeMediaTypeEx

TEST_F(InterceptionTest, StoppingARunningStreamIsRecordedForSubscriberClass3) {
    StartPipeline(/*answer=*/true, /*pull=*/true);
    struct Row {
        const char* name;
        ULONGLONG subscriberClass;
        DeviceStreamState from;
        DeviceStreamState to;
        bool recorded;
    };
    // Only the first row meets all three conditions: main subscriber 3, a previous state of Run
    // and a new state of Stop. The other rows each break one of them. In the last, 0x3 lies in the
    // low bits, so the main subscriber in bits 32 to 39 is 0.
    const Row rows[] = {
        {"class 3, run to stop", kSubscriberClass3, DeviceStreamState_Run, DeviceStreamState_Stop,
         true},
        {"class 2, run to stop", kSubscriberClass2, DeviceStreamState_Run, DeviceStreamState_Stop,
         false},
        {"class 3, run to pause", kSubscriberClass3, DeviceStreamState_Run, DeviceStreamState_Pause,
         false},
        {"class 3, pause to stop", kSubscriberClass3, DeviceStreamState_Pause,
         DeviceStreamState_Stop, false},
        {"class 3 in the subclass bits only", 0x0000000000000003ULL, DeviceStreamState_Run,
         DeviceStreamState_Stop, false},
    };
    const ComPtr<IMFMediaType> type = OutputType(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        transform_->SetSubscriberClass(row.subscriberClass);
        ASSERT_EQ(transform_->SetOutputStreamState(kOutput, type.Get(), row.from, 0), S_OK);
        // Written after the stream has reached its starting state, so only the change under test
        // can replace it. In the first row the 7 becomes 0; in the others it must still be 7.
        WriteStoredDword(kOwnKey, L"Stream", 7);
        ASSERT_EQ(transform_->SetOutputStreamState(kOutput, type.Get(), row.to, 0), S_OK);
        DeviceStreamState state = DeviceStreamState_Disabled;
        EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
        EXPECT_EQ(state, row.to);
        const StoredValue stream = ReadStored(kOwnKey, L"Stream");
        EXPECT_EQ(stream.status, ERROR_SUCCESS);
        EXPECT_EQ(stream.type, static_cast<DWORD>(REG_DWORD));
        EXPECT_EQ(stream.bytes, row.recorded ? kDword0 : kDword7);
    }
    // The stop is recorded in the device's own key alone, even though the sibling key is open as
    // well.
    EXPECT_EQ(ReadStored(kSiblingKey, L"Stream").status, ERROR_FILE_NOT_FOUND);
}

TEST_F(InterceptionTest, DisabledOutputStaysDisabledWhateverIsAsked) {
    StartPipeline(/*answer=*/true, /*pull=*/true);
    const ComPtr<IMFMediaType> type = OutputType(1);
    // Disabling needs no media type, so null is passed. This is the starting point for every
    // request below.
    ASSERT_EQ(transform_->SetOutputStreamState(kOutput, nullptr, DeviceStreamState_Disabled, 0),
              S_OK);
    const DeviceStreamState requests[] = {DeviceStreamState_Run, DeviceStreamState_Pause,
                                          DeviceStreamState_Stop, DeviceStreamState_Disabled};
    for (DeviceStreamState requested : requests) {
        SCOPED_TRACE(requested);
        EXPECT_EQ(transform_->SetOutputStreamState(kOutput, type.Get(), requested, 0), S_OK);
        // Starts at Run, so a call that wrote nothing would not pass for Disabled.
        DeviceStreamState state = DeviceStreamState_Run;
        EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
        EXPECT_EQ(state, DeviceStreamState_Disabled);
        // The pipeline was asked for the disabled state, not the requested one.
        const std::vector<dmft_test::Answer> answers = pipeline_->Answers();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().streamId, kColourStream);
        EXPECT_EQ(answers.back().state, DeviceStreamState_Disabled);
    }
}

TEST_F(InterceptionTest, RequestingTheCurrentStateAndTypeQueuesNoEvent) {
    StartPipeline(/*answer=*/true, /*pull=*/true);
    const ComPtr<IMFMediaType> type = OutputType(0);
    ASSERT_EQ(transform_->SetOutputStreamState(kOutput, type.Get(), DeviceStreamState_Run, 0),
              S_OK);
    // Waits until the event of the first change has arrived, so that the later counts start from a
    // known point.
    ASSERT_TRUE(pipeline_->WaitForEvents(MEUnknown, 1));  // MEDeviceStreamCreated

    EXPECT_EQ(transform_->SetOutputStreamState(kOutput, type.Get(), DeviceStreamState_Run, 0),
              S_OK);
    DeviceStreamState state = DeviceStreamState_Stop;
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    EXPECT_EQ(transform_->GetInputStreamState(kColourStream, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);

    // A real change afterwards: once its events are seen, an event of the repeated request
    // would have been seen before them.
    ASSERT_EQ(transform_->SetOutputStreamState(kOutput, type.Get(), DeviceStreamState_Stop, 0),
              S_OK);
    // Two real changes were made, to Run and to Stop, so each kind of event, the pipeline's
    // answers and the hook calls must all come to 2. If the repeated request had done any work, a
    // count would be 3.
    ASSERT_TRUE(pipeline_->WaitForEvents(MEUnknown, 2));
    EXPECT_EQ(pipeline_->EventsOf(METransformInputStreamStateChanged).size(), 2u);
    EXPECT_EQ(pipeline_->EventsOf(MEUnknown).size(), 2u);
    EXPECT_EQ(pipeline_->Answers().size(), 2u);
    ASSERT_EQ(transform_->hook_calls.size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Shutdown

TEST_F(InterceptionTest, ShutdownTearsDownInOrder) {
    ASSERT_EQ(transform_->ConnectionPoint(kOutput), S_OK);
    // What the transform looked like when the controller went.
    HRESULT connectionPointThen = S_OK;
    HRESULT eventQueueThen = S_OK;
    // The callback refers to local variables, so it must run before this test returns. It does,
    // because the shutdown below deletes the controller.
    probe_.on_destroy = [&] {
        connectionPointThen = transform_->ConnectionPoint(kOutput);
        ComPtr<IMFMediaEvent> event;
        // Without waiting, an empty queue that still works returns MF_E_NO_EVENTS_AVAILABLE, and
        // one that has been shut down returns MF_E_SHUTDOWN. That difference tells whether the
        // queue was still alive when the controller went.
        eventQueueThen = transform_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    };

    EXPECT_EQ(ShutDown(), S_OK);
    EXPECT_EQ(probe_.destroyed, 1);
    EXPECT_FALSE(transform_->HasController());
    EXPECT_EQ(connectionPointThen, MF_E_ATTRIBUTENOTFOUND);  // pins first
    EXPECT_EQ(eventQueueThen, MF_E_NO_EVENTS_AVAILABLE);     // the queue last
    EXPECT_EQ(transform_->ConnectionPoint(kOutput), MF_E_ATTRIBUTENOTFOUND);
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(transform_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
    // Starts at the other value, so COMPLETED must have been written by the call.
    MFSHUTDOWN_STATUS status = MFSHUTDOWN_INITIATED;
    EXPECT_EQ(transform_->GetShutdownStatus(&status), S_OK);
    EXPECT_EQ(status, MFSHUTDOWN_COMPLETED);

    // The controller is gone: property requests go straight to the camera.
    camera_->ClearLog();
    CameraControlRequest request;
    EXPECT_EQ(SendCameraControl(KSPROPERTY_CAMERACONTROL_ZOOM, KSPROPERTY_TYPE_GET, 0, &request),
              S_OK);
    EXPECT_EQ(request.data.Value, 100);
    EXPECT_EQ(camera_->Log().size(), 1u);
    EXPECT_EQ(probe_.calls, 0);

    // Nothing refers back to the transform any more: the test's reference is the last.
    EXPECT_EQ(RefCount(static_cast<IMFDeviceTransform*>(transform_.Get())), 1u);
    // Released here and not in TearDown, so that the object count can be checked straight away.
    // TearDown finds the null pointer and leaves it alone.
    transform_.Reset();
    EXPECT_EQ(dmft::LiveObjectCount(), 0);
}

TEST_F(InterceptionTest, ShutdownEndsAWaitForThePipelinesAnswer) {
    StartPipeline(/*answer=*/false, /*pull=*/true);
    const ComPtr<IMFMediaType> type = OutputType(0);
    HRESULT changed = S_OK;
    std::thread negotiation([&] {
        // This call blocks, since the pipeline was started without answers, and so it needs a
        // thread of its own. Its result is read only after the join, which makes the plain
        // variable enough.
        changed = transform_->SetOutputStreamState(kOutput, type.Get(), DeviceStreamState_Run, 0);
    });
    // The request is out; the change waits for an answer that never comes.
    ASSERT_TRUE(pipeline_->WaitForEvents(METransformInputStreamStateChanged, 1));
    // Shutdown has to come through while the other thread is still inside its call. The waiting
    // change must therefore not hold anything that Shutdown needs, or both would hang.
    EXPECT_EQ(ShutDown(), S_OK);
    negotiation.join();
    EXPECT_EQ(changed, MF_E_SHUTDOWN);
    DeviceStreamState state = DeviceStreamState_Run;
    EXPECT_EQ(transform_->GetOutputStreamState(kOutput, &state), S_OK);
    // The change that was cut short did not take effect: the output never reached Run.
    EXPECT_EQ(state, DeviceStreamState_Disabled);
}

TEST_F(InterceptionTest, PropertyRequestsDuringShutdownReachTheControllerOrTheCamera) {
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    // A plain int is enough: only the request thread changes it, and the main thread reads it
    // after the join.
    int failures = 0;
    std::thread requests([&] {
        while (!stop) {
            CameraControlRequest request;
            // Before, during and after the shutdown the answer must be the camera's zoom of 100.
            // It arrives either after the controller has declined or, once the controller is gone,
            // directly.
            if (SendCameraControl(KSPROPERTY_CAMERACONTROL_ZOOM, KSPROPERTY_TYPE_GET, 0,
                                  &request) != S_OK ||
                request.data.Value != 100) {
                ++failures;
            }
            // Set after the first complete request, so the shutdown starts while the thread is
            // already in its loop.
            started = true;
        }
    });
    while (!started) {
        std::this_thread::yield();
    }
    EXPECT_EQ(ShutDown(), S_OK);
    // A few more after the controller went.
    const size_t seen = camera_->Log().size();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard
    while (camera_->Log().size() < seen + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(camera_->Log().size(), seen + 3);
    stop = true;
    requests.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(probe_.destroyed, 1);
}

// ---------------------------------------------------------------------------------------
// Names for the traces

TEST(KsNamesTest, FlagsAreNamedAfterTheFirstListedType) {
    // The combined rows fix the order in which the flags are tested: GET and SET win over
    // TOPOLOGY, SETSUPPORT over BASICSUPPORT, BASICSUPPORT over TOPOLOGY, and TOPOLOGY over
    // DEFAULTVALUES. No flag at all, or only one that is not listed, gives the fallback text.
    struct Row {
        ULONG flags;
        const char* name;
    };
    const Row rows[] = {
        {KSPROPERTY_TYPE_GET, "KSPROPERTY_TYPE_GET"},
        {KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, "KSPROPERTY_TYPE_GET"},
        {KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY, "KSPROPERTY_TYPE_SET"},
        {KSPROPERTY_TYPE_SETSUPPORT | KSPROPERTY_TYPE_BASICSUPPORT, "KSPROPERTY_TYPE_SETSUPPORT"},
        {KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY, "KSPROPERTY_TYPE_BASICSUPPORT"},
        {KSPROPERTY_TYPE_TOPOLOGY | KSPROPERTY_TYPE_DEFAULTVALUES, "KSPROPERTY_TYPE_TOPOLOGY"},
        {KSPROPERTY_TYPE_DEFAULTVALUES, "KSPROPERTY_TYPE_DEFAULTVALUES"},
        {0, "Unknow_Flags"},
        {KSPROPERTY_TYPE_RELATIONS, "Unknow_Flags"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        // Compares the characters and not the pointers, so the fallback's spelling is part of what
        // is tested.
        EXPECT_STREQ(KsFlagsName(row.flags), row.name);
    }
}

TEST(KsNamesTest, PropertyIdsAreNamedPerSet) {
    // For each set the rows include the last id with a name and the one after it: 46 and 47, 19
    // and 20, 13 and 14. The largest ULONG checks an id far outside the table, and the video
    // format is a GUID that is no property set.
    struct Row {
        GUID set;
        ULONG id;
        const char* name;
    };
    const Row rows[] = {
        {KSPROPERTYSETID_ExtendedCameraControl, 0, "KSPROPERTY_CAMERACONTROL_EXTENDED_PHOTOMODE"},
        {KSPROPERTYSETID_ExtendedCameraControl, KSPROPERTY_CAMERACONTROL_EXTENDED_FACEAUTH_MODE,
         "KSPROPERTY_CAMERACONTROL_EXTENDED_FACEAUTH_MODE"},
        {KSPROPERTYSETID_ExtendedCameraControl, 46,
         "KSPROPERTY_CAMERACONTROL_EXTENDED_FIELDOFVIEW2"},
        {KSPROPERTYSETID_ExtendedCameraControl, 47, "Unk_Prop_Id"},
        {PROPSETID_VIDCAP_CAMERACONTROL, 0, "KSPROPERTY_CAMERACONTROL_PAN"},
        {PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PRIVACY,
         "KSPROPERTY_CAMERACONTROL_PRIVACY"},
        {PROPSETID_VIDCAP_CAMERACONTROL, 19, "KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY"},
        {PROPSETID_VIDCAP_CAMERACONTROL, 20, "Unk_Prop_Id"},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 0, "KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS"},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 13, "KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY"},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 14, "Unk_Prop_Id"},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 0xFFFFFFFF, "Unk_Prop_Id"},
        {MFVideoFormat_NV12, 0, "Unk_Prop_Id"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows share the fallback name, so the id is added to tell which of them failed.
        SCOPED_TRACE(row.id);
        EXPECT_STREQ(KsPropertyIdName(row.set, row.id), row.name);
    }
}

}  // namespace
