// The stream controller: the transform's view of the device for stream-level decisions.
// It holds the source device transform and its IKsControl, the device identity, its own
// handles of the device's two save keys, and a non-owning pointer to the extended unit.
// The transform asks it first for every property request; it leaves every one to the
// device (kControllerNotHandled).
//
//   BaseController* controller = new (std::nothrow)
//       BaseController(m_spSourceMft.Get(), m_pwszDevicePath.get(), attributes, m_pExtendedXu);
//   controller->SetDeviceInfo(m_qwSubscriberClass, m_dwVID, m_dwPID, m_dwICVid, m_dwICPid,
//                             m_settingsBlock);
//   ...
//   delete controller;  // closes its keys, releases the source; the unit stays the caller's
#pragma once

#include <ksproxy.h>
#include <mfidl.h>
#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include "diag/liveobjects.h"

class ExtUnitBase;

// The controller's answer to a property request it leaves to the device.
inline constexpr HRESULT kControllerNotHandled = static_cast<HRESULT>(0x8FFFFFFF);

// Bytes of the settings block the transform hands over.
inline constexpr size_t kControllerSettingsBytes = 1272;

class BaseController {
  public:
    // Takes a reference on `source` and its IKsControl (null when the query fails, or when
    // `source` is null), opens the device's two save keys from `devicePath` (the
    // transform's writable copy, 260 characters, upper-cased in place; null opens nothing)
    // and stores `extUnit` without owning it. `attributes` is accepted and not kept.
    // Construction reports no failure: what it could not get stays null.
    BaseController(IMFDeviceTransform* source, WCHAR* devicePath, IMFAttributes* attributes,
                   ExtUnitBase* extUnit) noexcept;
    // Closes the two keys, releases the source references; never touches the unit.
    virtual ~BaseController();
    BaseController(const BaseController&) = delete;
    BaseController& operator=(const BaseController&) = delete;

    // Stores the identity and copies the 1272 bytes at `settingsBlock` (null: the block
    // is zeroed). A second call overwrites everything.
    virtual void SetDeviceInfo(ULONGLONG subscriberClass, WORD vid, WORD pid, WORD icVid,
                               WORD icPid, const BYTE* settingsBlock) noexcept;

    // The arguments of IKsControl::KsProperty; touches none of them and answers
    // kControllerNotHandled (0x8FFFFFFF): the request goes to the device.
    virtual HRESULT KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID propertyData,
                               ULONG dataLength, ULONG* bytesReturned) noexcept;

    // The extended unit given at construction (not owned).
    ExtUnitBase* ExtUnit() const noexcept { return m_pExtUnit; }
    HKEY SaveKey() const noexcept { return m_hSaveKey; }
    HKEY SiblingSaveKey() const noexcept { return m_hSiblingSaveKey; }
    IMFDeviceTransform* Source() const noexcept { return m_spSource.Get(); }
    IKsControl* SourceKsControl() const noexcept { return m_spSourceKsControl.Get(); }

  private:
    Microsoft::WRL::ComPtr<IMFDeviceTransform> m_spSource;
    Microsoft::WRL::ComPtr<IKsControl> m_spSourceKsControl;
    ULONGLONG m_qwSubscriberClass;
    WORD m_dwVID;
    WORD m_dwPID;
    WORD m_dwICVid;
    WORD m_dwICPid;
    BYTE m_settingsBlock[kControllerSettingsBytes];
    ExtUnitBase* m_pExtUnit;
    HKEY m_hSaveKey;
    HKEY m_hSiblingSaveKey;
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};
