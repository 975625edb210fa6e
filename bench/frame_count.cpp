// Runs a given number of frames through the transform on one thread (ProcessInput, the event
// without waiting, ProcessOutput) and nothing else, for instruction counts: run it under
// callgrind with two frame counts and divide the difference (bench/callgrind-frame does).
#include <cstdio>
#include <cstdlib>

#include "frame_rig.h"

int main(int argc, char** argv) {
    const long frames = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    if (frames < 0) {
        std::fprintf(stderr, "usage: frame_count [FRAMES]\n");
        return 2;
    }
    hvx::bench::Rig rig(1);
    if (rig.transform == nullptr) {
        std::fprintf(stderr, "frame_count: the transform could not be built\n");
        return 1;
    }
    hvx::bench::BenchTransform* transform = rig.transform.Get();
    IMFSample* sample = rig.samples[0].Get();
    for (long i = 0; i < frames; ++i) {
        sample->AddRef();
        transform->ProcessInput(0, sample, 0);
        IMFMediaEvent* event = nullptr;
        transform->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        event->Release();
        MFT_OUTPUT_DATA_BUFFER buffer = {};
        DWORD status = 0;
        transform->ProcessOutput(0, 1, &buffer, &status);
        buffer.pSample->Release();
    }
    return 0;
}
