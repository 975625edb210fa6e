// The vendor device transform, the module's one creatable class.
//
// CQvDMFTIL derives from CMultipinMft and adds what identifies and configures the camera:
// USB and controller chip ids, the device path, the extension units, the registry store,
// the platform policy results and the named mutex that serialises vendor command
// exchanges across processes.
//
// Its code is split by concern:
//   QvDMFTIL.cpp      construction, destruction, InitializeTransform, the device path and
//                     the firmware query
//   platformpolicy.cpp the HLK probes, the BIOS read, EvaluatePlatformPolicy, the
//                     subscriber lookup, the TSP mode push and the privacy steps
//   interception.cpp  KsProperty, KsEvent, ProcessMessage, ChangeMediaTypeEx, the stream
//                     state record and Shutdown
#pragma once

#include <windows.h>

#include <memory>

#include "transform/multipinmft.h"

class BaseController;
class ExtUnitBase;
struct BiosPrefixList;

// CLSID of the transform class: {5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}.
inline constexpr CLSID CLSID_QvDMFTIL = {
    0x5E0C7A21, 0x94D3, 0x4B6F, {0xA1, 0x8E, 0x3C, 0x62, 0xD0, 0xF4, 0xB9, 0x17}};

// Name of the mutex that all transforms share for vendor command exchanges.
inline constexpr WCHAR kExtUnitMutexName[] = L"QvDMFT_Sync_ExtUnitCmd";

// Size of the settings block handed to the stream controller.
inline constexpr size_t kSettingsBlockBytes = 1272;

// Status of a privacy request the transform refuses (ERROR_NOT_FOUND as a status).
inline constexpr HRESULT kPrivacyRefused = static_cast<HRESULT>(0x80070490);

class CQvDMFTIL : public CMultipinMft {
  public:
    // Cannot fail: a mutex that cannot be created leaves its handle null and is not
    // reported; the reference count starts at 0.
    CQvDMFTIL() noexcept;
    ~CQvDMFTIL() override;

    // IMFDeviceTransform / IMFShutdown / IKsControl overrides.
    HRESULT STDMETHODCALLTYPE InitializeTransform(IMFAttributes* pAttributes) override;
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) override;
    HRESULT ChangeMediaTypeEx(ULONG outputStreamId, IMFMediaType* pMediaType,
                              DeviceStreamState requestedState) override REQUIRES(m_csLock);
    HRESULT STDMETHODCALLTYPE Shutdown() override;
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY Property, ULONG PropertyLength,
                                         LPVOID PropertyData, ULONG DataLength,
                                         ULONG* BytesReturned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData,
                                      ULONG DataLength, ULONG* BytesReturned) noexcept override;

    // Parses the USB vendor and product ids out of a device path ("...VID_xxxx&PID_xxxx...",
    // any case) into `vid` and `pid`; values stay as they were when the path holds none.
    void ParseVidPid(const WCHAR* devicePath, WORD* vid, WORD* pid);

    // Queries the controller chip ids and firmware revision through the vendor command
    // protocol. E_NOTIMPL without a vendor unit; the failing status of an exchange.
    HRESULT GetFWInfo_VendorCmd();

    // Diagnostic probes for a running hardware certification job; they only log.
    void CheckHLKRunning();
    void CheckARMHLKRunning();

    // Chooses the TSP mode and the privacy values from the BIOS strings, the OS build, the
    // device ids and the OEM settings. `vendor` is upper-cased in place.
    void EvaluatePlatformPolicy(WCHAR* vendor, WCHAR* version) REQUIRES(m_csLock);

    // Sets m_qwSubscriberClass from the subscriber table and runs the privacy-capable check.
    void LookupSubscriberClass(WORD vid, WORD pid) REQUIRES(m_csLock);

    // Pushes the Acer shutter value, or else the TSP mode, to the camera.
    void SetLenovoTSPMode();

    // Records a stream state as "Stream" in the device's registry store.
    void UpdateStreamStateForRegistry(DWORD state) REQUIRES(m_csLock);

  protected:
    // Records a stop of a running stream for subscriber class 3 before the pipeline is asked.
    void OnInputStreamChange(DeviceStreamState oldOutputState,
                             DeviceStreamState requestedState) override REQUIRES(m_csLock);

    // True when the camera's own privacy property and event are hidden: the platform
    // manages privacy on this camera and reports no shutter.
    // Requests take no transform lock: the flags are read under the request guard, under
    // which initialisation writes them.
    bool RefusesPrivacyControl() const noexcept EXCLUDES(m_ksGuard) {
        CSharedLock guard(&m_ksGuard);
        return m_bPrivacyCapableDevice && !m_bPrivacyShutterPresent;
    }

    WORD m_dwVID;
    WORD m_dwPID;
    WORD m_wFirmwareRevision;
    WORD m_wFirmwareRevision2;
    WORD m_dwICVid;
    WORD m_dwICPid;
    std::unique_ptr<WCHAR[]> m_pwszDevicePath;
    // Owned; destroyed by Shutdown. Property requests use it without the transform lock.
    BaseController* m_pController GUARDED_BY(m_ksGuard);
    ExtUnitBase* m_pVendorXu;    // owned
    ExtUnitBase* m_pExtendedXu;  // owned; the controller keeps a plain pointer to it
    ExtUnitBase* m_pAcerXu;      // owned
    // Initialisation writes these under the transform lock; messages and stream changes
    // read them under it.
    HKEY m_hSaveKey GUARDED_BY(m_csLock);
    HKEY m_hSiblingSaveKey GUARDED_BY(m_csLock);
    HANDLE m_hExtUnitMutex;
    ULONGLONG m_qwSubscriberClass GUARDED_BY(m_csLock);
    BYTE m_settingsBlock[kSettingsBlockBytes];
    DWORD m_dwTspMode;
    BOOL m_bEcpSupported;
    BOOL m_bEcpSupported2;
    BOOL m_bPrivacyShutterPresent GUARDED_BY(m_ksGuard);
    DWORD m_dwPrivacyShutterValue;
    BOOL m_bPrivacyCapableDevice GUARDED_BY(m_ksGuard);

  private:
    // Where initialisation stands: the pipeline initialises a transform once, so a call
    // while one runs or after one succeeded is refused. A run holds the transform lock, so
    // Shutdown waits for it, and after Shutdown none starts.
    enum : LONG { kNotInitialized = 0, kInitializing = 1, kInitialized = 2 };
    LONG m_lInitState = kNotInitialized;

    void TraceWindowsVersion() noexcept;
    // MF_E_SHUTDOWN, traced: nothing is initialised after Shutdown.
    static HRESULT ShutdownRefusal() noexcept;

    // --- initialisation helpers (QvDMFTIL.cpp) ---

    // What initialisation keeps between its steps (defined in QvDMFTIL.cpp).
    struct InitContext;

    // The steps of InitializeTransform up to its result; the caller runs the clean-up.
    HRESULT RunInitialization(IMFAttributes* pAttributes, InitContext* context) REQUIRES(m_csLock);
    // Takes the source object, the source transform and its IKsControl, and the source's
    // stream counts. The failing query's status; E_UNEXPECTED without an IKsControl.
    HRESULT AttachSource(IMFAttributes* pAttributes, InitContext* context);
    // Creates the vendor command and extended units when absent; an absent unit becomes a
    // dummy. Never fails.
    void CreateExtensionUnits();
    // Takes the source's IMFTransform, its IKsControl and its attribute store.
    HRESULT AttachSourceTransform(InitContext* context);
    // Reads the symbolic link (E_OUTOFMEMORY, or the read's failure) or else the hardware
    // URL (whose status becomes the path status) into the context's path buffer.
    HRESULT ReadDevicePath(IMFAttributes* pAttributes, InitContext* context);
    HRESULT CopyDevicePath(const InitContext& context);
    void OpenSaveKeys(InitContext* context) REQUIRES(m_csLock);
    void TraceDeviceCategory(InitContext* context);
    HRESULT CreateController(const InitContext& context) REQUIRES(m_csLock);
    HRESULT CreatePins(const InitContext& context);
    // Parses the ids from m_pwszSymbolicLink when it is set, then logs them.
    void ParseDeviceIds();
    // What a failed initialisation drops: the pins and the source references.
    void DropPinsAndSource();
    // What a failed initialisation kept (units, controller, device path): a retry starts
    // from nothing, so that it cannot build on another source's objects.
    void DiscardFailedAttempt() REQUIRES(m_csLock);
    // Puts `controller` in place of the current one under the request guard; the previous
    // one, if any, is destroyed after.
    void ReplaceController(BaseController* controller) noexcept EXCLUDES(m_ksGuard);
    void CloseSaveKeys() noexcept REQUIRES(m_csLock);

    // --- policy and privacy helpers (platformpolicy.cpp) ---

    // Reads the BIOS strings and evaluates the platform policy with them.
    void EvaluateBiosPolicy() REQUIRES(m_csLock);
    void ApplyBiosList(const BiosPrefixList& list, const WCHAR* version) REQUIRES(m_csLock);
    void ApplyOemPrivacyMode() REQUIRES(m_csLock);
    // The debug override: true when it applied (the evaluation then ends).
    bool ApplyPrivacyDebugOverride() REQUIRES(m_csLock);
    // Writes "PrivacyMode" validated and "PrivacyState" from it.
    void WriteValidatedPrivacyMode() REQUIRES(m_csLock);
    void InitPrivacyValues() REQUIRES(m_csLock);
    void DiscoverPrivacyShutter();
    // Records a reported shutter value: 1 and 2 mean a shutter, anything else none.
    void ApplyShutterValue(DWORD value);
    void PublishPrivacyStatus() REQUIRES(m_csLock);
    void CheckPrivacyCapableDevice() REQUIRES(m_csLock);
    void PrepareAcerExtUnit();

    // --- interception helpers (interception.cpp) ---

    // The controller's answer to a property request, or kControllerNotHandled when there
    // is no controller (any more). Safe against a concurrent Shutdown.
    HRESULT OfferToController(PKSPROPERTY Property, ULONG PropertyLength, LPVOID PropertyData,
                              ULONG DataLength, ULONG* BytesReturned) noexcept;
    // Takes the controller out of the transform, after any property request still using it;
    // the caller destroys it.
    BaseController* TakeController() noexcept EXCLUDES(m_ksGuard);
    // Sets the transform-wide streaming state under the transform lock.
    void SetStreamingState(DeviceStreamState state);
    // Writes "EXT_FACEAUTHMODE" = disabled into the own key and, when open, the sibling key.
    void SaveFaceAuthMode();
    // MFT_MESSAGE_SET_D3D_MANAGER: keeps `manager` when it is a device manager (null
    // releases the kept one) and hands the kept one to every pin. S_OK, or the failed
    // query's status for an object that is no device manager.
    HRESULT TakeD3DManager(IUnknown* manager);
};
