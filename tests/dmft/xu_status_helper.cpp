// A second process for the vendor command tests: joins the simulated device whose firmware
// state lives in a shared file, and either runs status queries or takes the exchange mutex,
// starts an exchange and waits to be killed.
//
//   xu_status_helper run  STATE_FILE MUTEX_NAME COUNT   exit 0 when every query answered
//                                                       the default camera's chip ids
//   xu_status_helper hold STATE_FILE MUTEX_NAME         prints "held" once it holds the
//                                                       mutex mid-exchange, then waits
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <cstring>
#include "hvxsim/camera.h"
#include "xu/vendorcmd.h"

namespace {

std::wstring Widen(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "%s: 0x%08X\n", what, static_cast<unsigned>(hr));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s run|hold STATE_FILE MUTEX_NAME [COUNT]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    hvx::sim::CameraProfile profile = hvx::sim::DefaultCameraProfile();
    profile.firmware.shared_state = argv[2];
    std::unique_ptr<hvx::sim::Camera> camera;
    HRESULT hr = hvx::sim::Camera::Create(profile, &camera);
    if (FAILED(hr)) {
        return Fail("camera", hr);
    }
    Microsoft::WRL::ComPtr<IKsControl> ks;
    hr = camera->GetSource(IID_IKsControl, reinterpret_cast<void**>(ks.GetAddressOf()));
    if (FAILED(hr)) {
        return Fail("source", hr);
    }
    HRESULT status = E_UNEXPECTED;
    ExtUnitBase unit(ks.Get(), kVendorXuGuid, &status);
    if (status != S_OK) {
        return Fail("unit", status);
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Widen(argv[3]).c_str());
    if (mutex == nullptr) {
        return Fail("mutex", HRESULT_FROM_WIN32(GetLastError()));
    }

    if (mode == "hold") {
        WaitForSingleObject(mutex, INFINITE);
        const VENDOR_CMD_RECORD record = MakeVendorCommand(CMD_DEV_STATUS, 0, 8);
        hr = unit.WriteControl(XU_CMD_CONTROL, reinterpret_cast<const BYTE*>(&record),
                               sizeof(record));
        if (FAILED(hr)) {
            return Fail("record", hr);
        }
        std::printf("held\n");
        std::fflush(stdout);
        for (;;) {
            pause();  // until killed
        }
    }

    const long count = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 0;
    for (long i = 0; i < count; ++i) {
        DeviceStatusInfo info;
        hr = QueryDeviceStatus(&unit, mutex, &info);
        if (FAILED(hr)) {
            return Fail("query", hr);
        }
        if (info.icVid != 0x1F3C || info.icPid != 0x7A31 || info.fwRevision != 0x0215) {
            std::fprintf(stderr, "query %ld: ids %04x %04x %04x\n", i, info.icVid, info.icPid,
                         info.fwRevision);
            return 1;
        }
    }
    CloseHandle(mutex);
    return 0;
}
