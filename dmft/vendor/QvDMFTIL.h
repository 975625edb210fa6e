// The vendor device transform, the module's one creatable class.
//
// CQvDMFTIL derives from CMultipinMft and adds what identifies and configures the camera:
// USB and controller chip ids, the device path, the extension units, the registry store,
// the platform policy results and the named mutex that serialises vendor command
// exchanges across processes. Its initialisation and its overrides of ProcessMessage,
// ChangeMediaTypeEx, KsProperty and KsEvent arrive with the vendor policy work.
#pragma once

#include <windows.h>

#include <memory>

#include "transform/multipinmft.h"

class BaseController;
class ExtUnitBase;

// CLSID of the transform class: {5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}.
inline constexpr CLSID CLSID_QvDMFTIL = {
    0x5E0C7A21, 0x94D3, 0x4B6F, {0xA1, 0x8E, 0x3C, 0x62, 0xD0, 0xF4, 0xB9, 0x17}};

// Name of the mutex that all transforms share for vendor command exchanges.
inline constexpr WCHAR kExtUnitMutexName[] = L"QvDMFT_Sync_ExtUnitCmd";

// Size of the settings block handed to the stream controller.
inline constexpr size_t kSettingsBlockBytes = 1272;

class CQvDMFTIL : public CMultipinMft {
  public:
    // Cannot fail: a mutex that cannot be created leaves its handle null and is not
    // reported; the reference count starts at 0.
    CQvDMFTIL() noexcept;
    ~CQvDMFTIL() override;

    // Arrives with the vendor initialisation (E_NOTIMPL until then).
    HRESULT STDMETHODCALLTYPE InitializeTransform(IMFAttributes* pAttributes) override;

    // Shuts the event generator down. The full order (input pins, extension plug-in
    // connection points, controller, then the event queue) arrives with the vendor work.
    HRESULT STDMETHODCALLTYPE Shutdown() override;

  protected:
    WORD m_dwVID;
    WORD m_dwPID;
    WORD m_wFirmwareRevision;
    WORD m_wFirmwareRevision2;
    WORD m_dwICVid;
    WORD m_dwICPid;
    std::unique_ptr<WCHAR[]> m_pwszDevicePath;
    // The controller and the extension units are owned here once their subsystems exist;
    // until then nothing creates them and they stay null.
    BaseController* m_pController;
    ExtUnitBase* m_pVendorXu;
    ExtUnitBase* m_pExtendedXu;
    ExtUnitBase* m_pAcerXu;
    HKEY m_hSaveKey;
    HKEY m_hSiblingSaveKey;
    HANDLE m_hExtUnitMutex;
    ULONGLONG m_qwSubscriberClass;
    BYTE m_settingsBlock[kSettingsBlockBytes];
    DWORD m_dwTspMode;
    BOOL m_bEcpSupported;
    BOOL m_bEcpSupported2;
    BOOL m_bPrivacyShutterPresent;
    DWORD m_dwPrivacyShutterValue;
    BOOL m_bPrivacyCapableDevice;

  private:
    void TraceWindowsVersion() noexcept;
};
