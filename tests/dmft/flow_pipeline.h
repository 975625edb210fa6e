// A transform built over the simulated camera, and a stand-in for the camera pipeline that
// answers it from its own thread: the pins are built as initialisation builds them, the
// pipeline pulls events, answers every input-stream change request (preferred state and
// type, then SetInputStreamState, after putting the source stream into that state as the
// real pipeline does) and collects the output of every METransformHaveOutput.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "com_double.h"
#include "hvxsim/camera.h"
#include "transform_test_support.h"

namespace dmft_test {

// The vendor transform with the source references initialisation would set.
class CameraTransform : public TestTransform {
  public:
    // What the first steps of initialisation leave: the source and its IKsControl; then
    // the pins.
    HRESULT AttachAndBuildPins(hvx::sim::Camera* camera) {
        Microsoft::WRL::ComPtr<IMFDeviceTransform> source;
        HRESULT hr = camera->GetSource(IID_IMFDeviceTransform,
                                       reinterpret_cast<void**>(source.GetAddressOf()));
        if (FAILED(hr)) {
            return hr;
        }
        m_spSourceMft = source;
        hr = source.As(&m_spIkscontrol);
        if (FAILED(hr)) {
            return hr;
        }
        return CreateStreamPins();
    }
    // What MFT_MESSAGE_NOTIFY_BEGIN_STREAMING / END_STREAMING set.
    void SetStreaming(DeviceStreamState state) { InterlockedExchange(&m_lStreamingState, state); }
    DWORD CustomPinCount() const { return m_dwCustomPinCount; }

    // Every (old output state, requested state) the change hook saw, in order.
    std::vector<std::pair<DeviceStreamState, DeviceStreamState>> hook_calls;

  protected:
    // Records the call, then lets the vendor transform do its part.
    void OnInputStreamChange(DeviceStreamState oldOutputState,
                             DeviceStreamState requestedState) override {
        hook_calls.emplace_back(oldOutputState, requestedState);
        TestTransform::OnInputStreamChange(oldOutputState, requestedState);
    }
};

struct SeenEvent {
    MediaEventType type = MEUnknown;
    GUID extended = GUID_NULL;
    UINT32 streamId = 0xFFFFFFFF;  // MF_EVENT_MFT_INPUT_STREAM_ID, when present
    HRESULT status = S_OK;
};

struct Answer {
    DWORD streamId = 0;
    DeviceStreamState state = DeviceStreamState_Stop;
    Microsoft::WRL::ComPtr<IMFMediaType> type;  // the preferred type, may be null
};

struct Output {
    DWORD streamId = 0;
    Microsoft::WRL::ComPtr<IMFSample> sample;
    bool discontinuity = false;
};

class FakePipeline {
  public:
    // `answer`: answer input-stream change requests; `pull`: call ProcessOutput on every
    // METransformHaveOutput.
    FakePipeline(CMultipinMft* transform, IMFDeviceTransform* source, bool answer = true,
                 bool pull = true)
        : transform_(transform), source_(source), answer_(answer), pull_(pull) {
        thread_ = std::thread([this] { Run(); });
    }
    // The transform must be shut down first: that ends the event loop.
    ~FakePipeline() { thread_.join(); }

    // Waits (hang guard only) until `count` outputs have been collected.
    bool WaitForOutputs(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return outputs_.size() >= count; });
    }
    // Waits (hang guard only) until `count` events of type `type` have been seen.
    bool WaitForEvents(MediaEventType type, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            size_t seen = 0;
            for (const SeenEvent& event : events_) {
                seen += event.type == type ? 1 : 0;
            }
            return seen >= count;
        });
    }
    // The events of one type, in order.
    std::vector<SeenEvent> EventsOf(MediaEventType type) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<SeenEvent> found;
        for (const SeenEvent& event : events_) {
            if (event.type == type) {
                found.push_back(event);
            }
        }
        return found;
    }
    std::vector<SeenEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Answer> Answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    std::vector<Output> TakeOutputs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(outputs_);
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        answers_.clear();
    }

  private:
    void Run() {
        for (;;) {
            Microsoft::WRL::ComPtr<IMFMediaEvent> event;
            if (FAILED(transform_->GetEvent(0, &event))) {
                return;  // shut down
            }
            SeenEvent seen;
            (void)event->GetType(&seen.type);
            (void)event->GetExtendedType(&seen.extended);
            (void)event->GetStatus(&seen.status);
            (void)event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &seen.streamId);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back(seen);
                changed_.notify_all();
            }
            if (seen.type == METransformInputStreamStateChanged && answer_) {
                AnswerRequest(seen.streamId);
            } else if (seen.type == METransformHaveOutput && pull_) {
                PullOutput();
            }
        }
    }

    void AnswerRequest(DWORD streamId) {
        Answer answer;
        answer.streamId = streamId;
        EXPECT_EQ(transform_->GetInputStreamPreferredState(streamId, &answer.state, &answer.type),
                  S_OK);
        // The source stream goes into the state first, so that frames flow once the
        // transform's input runs. A disabled stream is a stopped one for the source.
        const DeviceStreamState sourceState =
            answer.state == DeviceStreamState_Disabled ? DeviceStreamState_Stop : answer.state;
        EXPECT_EQ(source_->SetOutputStreamState(streamId, answer.type.Get(), sourceState, 0), S_OK);
        {
            // Recorded before the answer wakes the transform's waiter.
            std::lock_guard<std::mutex> lock(mutex_);
            answers_.push_back(answer);
        }
        EXPECT_EQ(transform_->SetInputStreamState(streamId, answer.type.Get(), answer.state, 0),
                  S_OK);
    }

    void PullOutput() {
        DWORD inputs = 0;
        DWORD outputs = 0;
        EXPECT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
        std::vector<DWORD> inputIds(inputs);
        std::vector<DWORD> outputIds(outputs);
        EXPECT_EQ(transform_->GetStreamIDs(inputs, inputIds.data(), outputs, outputIds.data()),
                  S_OK);
        std::vector<MFT_OUTPUT_DATA_BUFFER> buffers(outputs);
        for (DWORD i = 0; i < outputs; ++i) {
            buffers[i].dwStreamID = outputIds[i];
        }
        DWORD status = 0xFFFF;
        EXPECT_EQ(transform_->ProcessOutput(0, outputs, buffers.data(), &status), S_OK);
        EXPECT_EQ(status, 0u);
        std::lock_guard<std::mutex> lock(mutex_);
        for (MFT_OUTPUT_DATA_BUFFER& buffer : buffers) {
            if (buffer.pSample == nullptr) {
                continue;
            }
            Output output;
            output.streamId = buffer.dwStreamID;
            output.sample.Attach(buffer.pSample);
            UINT32 discontinuity = 0;
            output.discontinuity = SUCCEEDED(output.sample->GetUINT32(
                                       MFSampleExtension_Discontinuity, &discontinuity)) &&
                                   discontinuity == 1;
            outputs_.push_back(std::move(output));
        }
        changed_.notify_all();
    }

    CMultipinMft* transform_;
    IMFDeviceTransform* source_;
    const bool answer_;
    const bool pull_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenEvent> events_;
    std::vector<Answer> answers_;
    std::vector<Output> outputs_;
    std::thread thread_;
};

// A sample allocator that allocates nothing: the transform only holds it.
class FakeAllocator final : public ComDouble<IMFVideoSampleAllocator> {
  public:
    FakeAllocator() : ComDouble(&IID_IMFVideoSampleAllocator, 0) {}
    HRESULT STDMETHODCALLTYPE SetDirectXManager(IUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UninitializeSampleAllocator() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE InitializeSampleAllocator(DWORD, IMFMediaType*) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AllocateSample(IMFSample**) override { return E_NOTIMPL; }
};

// The current count of a COM object's references (a probe that changes nothing).
inline ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

}  // namespace dmft_test
