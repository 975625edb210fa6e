/*
 * Ties a device's source transform, save keys and identity to the lifetime of one object, and
 * declines each property request. The constructor acquires the references and key handles,
 * SetDeviceInfo supplies the identity afterwards, and the destructor gives back what was acquired.
 * Until SetDeviceInfo runs, the ids and the settings block are zero.
 */
#include "controller/basecontroller.h"

#include <cstring>

#include "diag/dmfttrace.h"
#include "settings/registrystore.h"

BaseController::BaseController(IMFDeviceTransform* source, WCHAR* devicePath, IMFAttributes*,
                               ExtUnitBase* extUnit) noexcept
    : m_spSource(source),
      m_qwSubscriberClass(0),
      m_dwVID(0),
      m_dwPID(0),
      m_dwICVid(0),
      m_dwICPid(0),
      m_settingsBlock{},
      m_pExtUnit(extUnit),
      m_hSaveKey(nullptr),
      m_hSiblingSaveKey(nullptr) {
    InitSoftwareKey(devicePath, &m_hSaveKey, &m_hSiblingSaveKey);  // null keys are fine
    m_spSourceKsControl.Reset();
    if (m_spSource != nullptr) {
        // As queries through the held pointer, so it needs the null test above.
        m_spSource.As(&m_spSourceKsControl);  // stays null when the source has none
    }
}

BaseController::~BaseController() {
    if (m_hSaveKey != nullptr) {
        RegCloseKey(m_hSaveKey);
        m_hSaveKey = nullptr;
    }
    if (m_hSiblingSaveKey != nullptr) {
        RegCloseKey(m_hSiblingSaveKey);
        m_hSiblingSaveKey = nullptr;
    }
    m_spSourceKsControl.Reset();
    m_spSource.Reset();
}

void BaseController::SetDeviceInfo(ULONGLONG subscriberClass, WORD vid, WORD pid, WORD icVid,
                                   WORD icPid, const BYTE* settingsBlock) noexcept {
    m_qwSubscriberClass = subscriberClass;
    m_dwVID = vid;
    m_dwPID = pid;
    if (settingsBlock != nullptr) {
        // The length is the member's, 1272 bytes, so the caller's block must be at least that
        // long.
        std::memcpy(m_settingsBlock, settingsBlock, sizeof(m_settingsBlock));
    } else {
        std::memset(m_settingsBlock, 0, sizeof(m_settingsBlock));
    }
    m_dwICVid = icVid;
    m_dwICPid = icPid;
}

HRESULT BaseController::KsProperty(PKSPROPERTY, ULONG, LPVOID, ULONG, ULONG*) noexcept {
    DMFT_TRACE_FUNCTION("BaseController::KsProperty");
    return kControllerNotHandled;
}
