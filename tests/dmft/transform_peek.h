// The vendor transform as the module's tests see it: its members readable, and what its
// initialisation would set within reach, for transforms built by hand and initialised ones.
#pragma once

#include <windows.h>

#include "vendor/QvDMFTIL.h"

namespace dmft_test {

class TestTransform : public CQvDMFTIL {
  public:
    // What initialisation sets once it has built the pins.
    void SetStreamCountsFromLists() {
        m_dwInputStreamCount = static_cast<DWORD>(m_vInputPins.size());
        m_dwOutputStreamCount = static_cast<DWORD>(m_vOutputPins.size());
    }
    size_t InputPinCount() const { return m_vInputPins.size(); }
    size_t OutputPinCount() const { return m_vOutputPins.size(); }
    bool HasSource() const { return m_spSourceMft != nullptr || m_spIkscontrol != nullptr; }

    // The camera's identity.
    WORD Vid() const { return m_dwVID; }
    WORD Pid() const { return m_dwPID; }
    WORD ChipVid() const { return m_dwICVid; }
    WORD ChipPid() const { return m_dwICPid; }
    WORD Revision() const { return m_wFirmwareRevision; }
    WORD Revision2() const { return m_wFirmwareRevision2; }
    const WCHAR* SymbolicLink() const { return m_pwszSymbolicLink.get(); }
    const WCHAR* DevicePath() const { return m_pwszDevicePath.get(); }

    // The platform, OEM and privacy policies' outcome.
    DWORD TspMode() const { return m_dwTspMode; }
    BOOL EcpSupported() const { return m_bEcpSupported; }
    BOOL EcpSupported2() const { return m_bEcpSupported2; }
    BOOL ShutterPresent() const { return m_bPrivacyShutterPresent; }
    DWORD ShutterValue() const { return m_dwPrivacyShutterValue; }
    BOOL PrivacyCapable() const { return m_bPrivacyCapableDevice; }
    bool RefusesPrivacy() const { return RefusesPrivacyControl(); }
    ULONGLONG SubscriberClass() const { return m_qwSubscriberClass; }

    // The controller, the extension units and the device's store.
    BaseController* Controller() const { return m_pController; }
    ExtUnitBase* VendorXu() const { return m_pVendorXu; }
    ExtUnitBase* ExtendedXu() const { return m_pExtendedXu; }
    ExtUnitBase* AcerXu() const { return m_pAcerXu; }
    HKEY SaveKey() const { return m_hSaveKey; }
    HKEY SiblingSaveKey() const { return m_hSiblingSaveKey; }
};

}  // namespace dmft_test
