// A camera session through QvDMFTIL.dll, with the test as the camera pipeline and a small
// source built on the platform's Media Foundation objects as the camera: activation through
// COM, initialisation, negotiation of the stream through the input-stream change protocol,
// frames in and out, end of streaming, shutdown, release and unload. Windows API only;
// runs under Wine, whose Media Foundation then stands beneath the module.
#include <gtest/gtest.h>

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <objbase.h>

#include <condition_variable>
#include <deque>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "device_transform.h"
#include "loaded_module.h"
#include "module_path.h"
#include "test_source.h"

namespace {

using namespace wintest;
using Microsoft::WRL::ComPtr;

constexpr DWORD kOutputStream = 0;
constexpr int kFrames = 30;
// How long the pipeline waits for an event the module owes it. Far above any real delay:
// it only turns a hang into a failure.
constexpr DWORD kEventWaitMs = 10000;

// The pipeline's side of the event generator: a thread that pulls every event, answers
// input-stream changes as the pipeline does, and keeps the rest for the test to look at.
class EventPump {
  public:
    EventPump(IMFMediaEventGenerator* generator, IMFDeviceTransform* transform,
              TestSource* source)
        : generator_(generator), transform_(transform), source_(source) {
        thread_ = std::thread([this] { Run(); });
    }
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;
    ~EventPump() {
        if (thread_.joinable()) {
            thread_.join();  // ends when the generator shuts down
        }
    }

    // Waits until the pump has ended (the generator was shut down) and answers with the
    // status that ended it.
    HRESULT Join() {
        thread_.join();
        return endStatus_;
    }

    // Waits for the next event of `type` (and `extended` for MEUnknown), taking it and the
    // ones before it off the list. False when none came in time.
    bool WaitFor(MediaEventType type, const GUID& extended = GUID_NULL) {
        std::unique_lock<std::mutex> lock(mutex_);
        return seen_.wait_for(lock, std::chrono::milliseconds(kEventWaitMs), [&] {
            while (!events_.empty()) {
                const Seen front = events_.front();
                events_.pop_front();
                if (front.type == type && (type != MEUnknown || front.extended == extended)) {
                    return true;
                }
            }
            return false;
        });
    }

    // Input-stream changes answered, and the answers' statuses.
    std::vector<HRESULT> Answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    std::vector<HRESULT> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

  private:
    struct Seen {
        MediaEventType type;
        GUID extended;
    };

    void Run() {
        for (;;) {
            ComPtr<IMFMediaEvent> event;
            const HRESULT hr = generator_->GetEvent(0, &event);
            if (FAILED(hr)) {
                endStatus_ = hr;
                seen_.notify_all();
                return;
            }
            MediaEventType type = MEUnknown;
            GUID extended = GUID_NULL;
            HRESULT status = S_OK;
            (void)event->GetType(&type);
            (void)event->GetExtendedType(&extended);
            (void)event->GetStatus(&status);
            if (type == METransformInputStreamStateChanged) {
                UINT32 stream = 0;
                const HRESULT read = event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream);
                const HRESULT answer = SUCCEEDED(read) ? Answer(stream) : read;
                std::lock_guard<std::mutex> lock(mutex_);
                answers_.push_back(answer);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (type == MEError) {
                errors_.push_back(status);
            }
            events_.push_back({type, extended});
            seen_.notify_all();
        }
    }

    // What the pipeline does for an input-stream change: read the state and type the
    // transform prefers, set them on the camera's stream, then on the transform's input.
    HRESULT Answer(DWORD stream) {
        DeviceStreamState state = DeviceStreamState_Disabled;
        ComPtr<IMFMediaType> type;
        HRESULT hr = transform_->GetInputStreamPreferredState(stream, &state, &type);
        if (SUCCEEDED(hr)) {
            hr = source_->SetOutputStreamState(stream, type.Get(), state, 0);
        }
        if (SUCCEEDED(hr)) {
            hr = transform_->SetInputStreamState(stream, type.Get(), state, 0);
        }
        return hr;
    }

    IMFMediaEventGenerator* generator_;
    IMFDeviceTransform* transform_;
    TestSource* source_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::deque<Seen> events_;
    std::vector<HRESULT> answers_;
    std::vector<HRESULT> errors_;
    HRESULT endStatus_ = S_OK;
};

// The camera's device store under HKEY_CURRENT_USER, and its sibling interface's (MI_02).
constexpr const wchar_t* kDeviceStore =
    L"SOFTWARE\\Halvex\\DMFT\\VID_046D&PID_0825&MI_00\\6&1A2B3C4D&0&0000\\"
    L"Device Parameters\\HvxSaveProperty";
constexpr const wchar_t* kSiblingStore =
    L"SOFTWARE\\Halvex\\DMFT\\VID_046D&PID_0825&MI_02\\6&1A2B3C4D&0&0002\\"
    L"Device Parameters\\HvxSaveProperty";

// A 64-bit value of a key under HKEY_CURRENT_USER, with its type and size checked.
void ExpectQword(const wchar_t* key, const wchar_t* name, ULONGLONG expected) {
    SCOPED_TRACE(testing::Message() << "value " << testing::PrintToString(std::wstring(name)));
    DWORD type = 0;
    ULONGLONG value = 0;
    DWORD bytes = sizeof(value);
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, &value, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
    EXPECT_EQ(bytes, sizeof(value));
    EXPECT_EQ(value, expected);
}

// A frame as the camera hands it over: a sample with one buffer, no time of its own.
ComPtr<IMFSample> MakeFrame(BYTE fill) {
    ComPtr<IMFSample> sample;
    ComPtr<IMFMediaBuffer> buffer;
    const DWORD bytes = kFrameWidth * kFrameHeight * 3 / 2;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    EXPECT_EQ(MFCreateMemoryBuffer(bytes, &buffer), S_OK);
    BYTE* data = nullptr;
    EXPECT_EQ(buffer->Lock(&data, nullptr, nullptr), S_OK);
    FillMemory(data, bytes, fill);
    EXPECT_EQ(buffer->Unlock(), S_OK);
    EXPECT_EQ(buffer->SetCurrentLength(bytes), S_OK);
    EXPECT_EQ(sample->AddBuffer(buffer.Get()), S_OK);
    return sample;
}

class TransformSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
        module_ = std::make_unique<LoadedModule>();
        ASSERT_TRUE(module_->Complete()) << "LoadLibraryW/GetProcAddress: " << GetLastError();
        ASSERT_EQ(module_->registerServer(), S_OK);
        TestSource* source = nullptr;
        ASSERT_EQ(TestSource::Create(&source), S_OK);
        *source_.ReleaseAndGetAddressOf() = source;  // MinGW-w64's Attach adds a reference
    }

    void TearDown() override {
        source_.Reset();
        if (module_ != nullptr && module_->Complete()) {
            EXPECT_EQ(module_->unregisterServer(), S_OK);
            EXPECT_EQ(module_->canUnloadNow(), S_OK) << "a transform lives on";
        }
        module_.reset();
        CoFreeUnusedLibraries();
        MFShutdown();
        CoUninitialize();
        EXPECT_EQ(GetModuleHandleW(TestModulePath()), nullptr) << "the module is still loaded";
    }

    // The transform as the pipeline creates it, and its event generator.
    void Activate() {
        ASSERT_EQ(CoCreateInstance(kTransformClass, nullptr, CLSCTX_INPROC_SERVER,
                                   kIMFDeviceTransform, reinterpret_cast<void**>(&transform_)),
                  S_OK);
        ASSERT_EQ(transform_->QueryInterface(kIMFMediaEventGenerator,
                                             reinterpret_cast<void**>(generator_.GetAddressOf())),
                  S_OK);
    }

    void Initialize() {
        ComPtr<IMFAttributes> attributes;
        ASSERT_EQ(source_->CreateInitializeAttributes(&attributes), S_OK);
        ASSERT_EQ(transform_->InitializeTransform(attributes.Get()), S_OK);
    }

    // Shutdown through IMFShutdown, then the last references go.
    void ShutDown() {
        ComPtr<IMFShutdown> shutdown;
        ASSERT_EQ(transform_->QueryInterface(kIMFShutdown,
                                             reinterpret_cast<void**>(shutdown.GetAddressOf())),
                  S_OK);
        ASSERT_EQ(shutdown->Shutdown(), S_OK);
    }

    void Release() {
        generator_ = nullptr;
        if (transform_ != nullptr) {
            EXPECT_EQ(transform_->Release(), 0u) << "the pipeline held the last reference";
            transform_ = nullptr;
        }
    }

    std::unique_ptr<LoadedModule> module_;
    ComPtr<TestSource> source_;
    IMFDeviceTransform* transform_ = nullptr;
    ComPtr<IMFMediaEventGenerator> generator_;
};

TEST_F(TransformSessionTest, OneStreamNegotiatedStreamedAndShutDown) {
    Activate();
    Initialize();

    // One input per source stream, with the source's id; one output, numbered from 0.
    DWORD inputs = 0;
    DWORD outputs = 0;
    ASSERT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
    ASSERT_EQ(inputs, 1u);
    ASSERT_EQ(outputs, 1u);
    DWORD inputId = 99;
    DWORD outputId = 99;
    ASSERT_EQ(transform_->GetStreamIDs(1, &inputId, 1, &outputId), S_OK);
    EXPECT_EQ(inputId, kSourceStreamId);
    EXPECT_EQ(outputId, kOutputStream);

    // The output offers the source's type, and nothing else.
    ComPtr<IMFMediaType> offered;
    ASSERT_EQ(transform_->GetOutputAvailableType(kOutputStream, 0, &offered), S_OK);
    ComPtr<IMFMediaType> expected;
    ASSERT_EQ(CreateStreamType(&expected), S_OK);
    DWORD equal = 0;
    EXPECT_EQ(offered->IsEqual(expected.Get(), &equal), S_OK);
    ComPtr<IMFMediaType> none;
    EXPECT_EQ(transform_->GetOutputAvailableType(kOutputStream, 1, &none), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(none, nullptr);

    // Nothing is queued before the pipeline asks for a stream.
    ComPtr<IMFMediaEvent> early;
    EXPECT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &early), MF_E_NO_EVENTS_AVAILABLE);
    EXPECT_EQ(early, nullptr);

    EventPump pump(generator_.Get(), transform_, source_.Get());

    // Negotiation: the output's change asks the pipeline to change the input first.
    ASSERT_EQ(transform_->SetOutputStreamState(kOutputStream, offered.Get(),
                                               DeviceStreamState_Run, 0),
              S_OK);
    // The pump lists an event once it has answered it.
    EXPECT_TRUE(pump.WaitFor(METransformInputStreamStateChanged));
    EXPECT_EQ(pump.Answers(), std::vector<HRESULT>{S_OK});
    EXPECT_TRUE(pump.WaitFor(MEUnknown, kMEDeviceStreamCreated));
    DeviceStreamState state = DeviceStreamState_Disabled;
    EXPECT_EQ(transform_->GetOutputStreamState(kOutputStream, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    EXPECT_EQ(transform_->GetInputStreamState(kSourceStreamId, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    EXPECT_EQ(source_->StreamState(), DeviceStreamState_Run);
    ComPtr<IMFMediaType> current;
    ASSERT_EQ(transform_->GetOutputCurrentType(kOutputStream, &current), S_OK);
    EXPECT_EQ(current->IsEqual(expected.Get(), &equal), S_OK);

    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);

    // Frames: each one in, announced, and out again as the same object, in order, stamped
    // with a time; the first after the type change marked as a discontinuity.
    LONGLONG lastTime = -1;
    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        ComPtr<IMFSample> in = MakeFrame(static_cast<BYTE>(frame));
        // One reference goes with the call; the transform gives it back.
        in->AddRef();
        ASSERT_EQ(transform_->ProcessInput(kSourceStreamId, in.Get(), 0), S_OK);
        ASSERT_TRUE(pump.WaitFor(METransformHaveOutput));
        MFT_OUTPUT_DATA_BUFFER buffer = {};
        buffer.dwStreamID = kOutputStream;
        DWORD status = 0;
        ASSERT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), S_OK);
        ASSERT_EQ(buffer.pSample, in.Get()) << "not the sample the camera delivered";
        ComPtr<IMFSample> out;
        *out.ReleaseAndGetAddressOf() = buffer.pSample;  // MinGW-w64's Attach adds a reference
        if (buffer.pEvents != nullptr) {
            buffer.pEvents->Release();
        }
        in->AddRef();
        EXPECT_EQ(in->Release(), 2u) << "the transform kept a reference (only in and out hold it)";
        LONGLONG time = -1;
        ASSERT_EQ(out->GetSampleTime(&time), S_OK);
        EXPECT_GE(time, lastTime);
        lastTime = time;
        UINT32 discontinuity = 0;
        const HRESULT marked = out->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity);
        if (frame == 0) {
            EXPECT_EQ(marked, S_OK);
            EXPECT_EQ(discontinuity, TRUE);
        } else {
            EXPECT_EQ(marked, MF_E_ATTRIBUTENOTFOUND);
        }
    }
    // Nothing left: the next pull succeeds without a sample.
    MFT_OUTPUT_DATA_BUFFER empty = {};
    empty.dwStreamID = kOutputStream;
    DWORD status = 0;
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &empty, &status), S_OK);
    EXPECT_EQ(empty.pSample, nullptr);

    // The end of streaming records the face-authentication mode in the device's store and
    // its sibling's, keyed by the device path the camera reported.
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0), S_OK);
    ExpectQword(kDeviceStore, L"EXT_FACEAUTHMODE", 1);
    ExpectQword(kSiblingStore, L"EXT_FACEAUTHMODE", 1);
    EXPECT_EQ(pump.Errors(), std::vector<HRESULT>{});

    // Shutdown ends the pipeline's event wait, then the transform goes with its last
    // reference and the module agrees to be unloaded.
    ShutDown();
    EXPECT_EQ(pump.Join(), MF_E_SHUTDOWN);
    Release();
}

TEST_F(TransformSessionTest, ReleasedWithoutInitialisationLeavesNothing) {
    Activate();
    EXPECT_EQ(module_->canUnloadNow(), S_FALSE);
    Release();
}

}  // namespace
