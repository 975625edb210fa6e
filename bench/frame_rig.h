// A running camera transform for the frame-path benchmarks: the vendor transform over a
// simulated camera, every output negotiated to Run, and one sample per stream.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "hvxsim/camera.h"
#include "mfapi.h"
#include "vendor/QvDMFTIL.h"
#include "wrl/client.h"

namespace hvx::bench {

using Microsoft::WRL::ComPtr;

// The vendor transform over a simulated camera, every output negotiated to Run and the
// transform streaming; the pipeline's answers are given from this thread while a helper
// thread waits in SetOutputStreamState.
class BenchTransform : public CQvDMFTIL {
  public:
    HRESULT Build(hvx::sim::Camera* camera, DWORD streams) {
        ComPtr<IMFDeviceTransform> source;
        HRESULT hr = camera->GetSource(IID_IMFDeviceTransform,
                                       reinterpret_cast<void**>(source.GetAddressOf()));
        if (FAILED(hr)) {
            return hr;
        }
        m_spSourceMft = source;
        if (FAILED(hr = source.As(&m_spIkscontrol)) || FAILED(hr = CreateStreamPins())) {
            return hr;
        }
        for (DWORD output = 0; output < streams; ++output) {
            if (FAILED(hr = RunOutput(source.Get(), output))) {
                return hr;
            }
        }
        InterlockedExchange(&m_lStreamingState, DeviceStreamState_Run);
        return S_OK;
    }

  private:
    HRESULT RunOutput(IMFDeviceTransform* source, DWORD output) {
        ComPtr<IMFMediaType> type;
        HRESULT hr = GetOutputAvailableType(output, 0, &type);
        if (FAILED(hr)) {
            return hr;
        }
        HRESULT changed = E_FAIL;
        std::thread negotiator(
            [&] { changed = SetOutputStreamState(output, type.Get(), DeviceStreamState_Run, 0); });
        // The request, then MEDeviceStreamCreated once the answer is in.
        for (bool answered = false; SUCCEEDED(hr);) {
            ComPtr<IMFMediaEvent> event;
            hr = GetEvent(0, &event);
            MediaEventType met = MEUnknown;
            if (SUCCEEDED(hr)) {
                event->GetType(&met);
            }
            if (met == METransformInputStreamStateChanged && !answered) {
                UINT32 input = 0;
                event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &input);
                DeviceStreamState state = DeviceStreamState_Stop;
                ComPtr<IMFMediaType> preferred;
                GetInputStreamPreferredState(input, &state, &preferred);
                source->SetOutputStreamState(input, preferred.Get(), state, 0);
                SetInputStreamState(input, preferred.Get(), state, 0);
                answered = true;
            } else if (met == MEUnknown) {
                break;
            }
        }
        negotiator.join();
        return FAILED(hr) ? hr : changed;
    }
};

inline hvx::sim::CameraProfile StreamsProfile(DWORD streams) {
    hvx::sim::CameraProfile profile = hvx::sim::DefaultCameraProfile();
    hvx::sim::StreamProfile first = profile.streams.at(0);
    profile.streams.clear();
    for (DWORD id = 0; id < streams; ++id) {
        first.id = id;
        profile.streams.push_back(first);
    }
    return profile;
}

// One transform with `streams` running streams and one sample (with a time) per stream.
struct Rig {
    explicit Rig(DWORD streams) {
        if (FAILED(hvx::sim::Camera::Create(StreamsProfile(streams), &camera))) {
            return;
        }
        transform.Attach(new BenchTransform());
        transform->AddRef();
        if (FAILED(transform->Build(camera.get(), streams))) {
            transform.Reset();
            return;
        }
        samples.resize(streams);
        for (ComPtr<IMFSample>& sample : samples) {
            MFCreateSample(&sample);
            sample->SetSampleTime(1);
        }
    }
    ~Rig() {
        if (transform != nullptr) {
            transform->Shutdown();
        }
    }
    std::unique_ptr<hvx::sim::Camera> camera;
    ComPtr<BenchTransform> transform;
    std::vector<ComPtr<IMFSample>> samples;
};

}  // namespace hvx::bench
