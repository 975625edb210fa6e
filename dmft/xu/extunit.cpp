#include "xu/extunit.h"

#include <chrono>
#include <cstring>

#include "diag/dmfttrace.h"
#include "diag/failure.h"

namespace {

using dmft::kTraceFlagInfo;
using dmft::kTraceLevelInfo;

// Offsets in the unit information (the descriptor from its GUID field on).
constexpr ULONG kInfoNumControlsOffset = 16;
constexpr ULONG kInfoNumInPinsOffset = 17;
constexpr ULONG kInfoSourceIdsOffset = 18;

constexpr ULONG kProbeFlags = KSPROPERTY_TYPE_SETSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;
constexpr ULONG kGetFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
constexpr ULONG kSetFlags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
constexpr ULONG kBasicSupportFlags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;

constexpr const WCHAR* kExtendedControlNames[] = {
    L"HVX_EXT_ISP_SPECIAL_EFFECT_CTL",
    L"HVX_EXT_EVCOM_CTL",
    L"HVX_EXT_CTE_CTL",
    L"HVX_EXT_AE_LOCK_CTL",
    L"HVX_EXT_AWB_LOCK_CTL",
    L"HVX_EXT_AF_LOCK_CTL",
    L"HVX_EXT_LED_TORCH_CTL",
    L"HVX_EXT_LED_FLASH_CTL",
    L"HVX_EXT_ISO_CTL",
    L"HVX_EXT_PHOTO_SCENEMODE_CTL",
    L"HVX_EXT_MANUAL_FLASH_CAPTURE",
    L"HVX_EXT_COLOR_ENABLE_CTL",
    L"HVX_EXT_COVER_MODE_CTL",
    L"HVX_EXT_MIRAMATRIX_IR_LED_CTL",
    L"HVX_EXT_not_used_0x0F",
    L"HVX_EXT_not_used_0x10",
    L"HVX_EXT_not_used_0x11",
    L"HVX_EXT_not_used_0x12",
    L"HVX_EXT_ROI_MODE_CTL",
    L"HVX_EXT_ROI_CTL",
    L"HVX_EXT_3ASTS_CTL",
    L"HVX_EXT_BURSTMODE_CTL",
    L"HVX_EXT_STILLMODE_CTL",
    L"HVX_EXT_STILLSETTING_CTL",
    L"HVX_EXT_IDEAEYE_SENSITIVITY_CTL",
    L"HVX_EXT_IDEAEYE_STATUS_CTL",
    L"HVX_EXT_IDEAEYE_MODE_CTL",
    L"HVX_EXT_CTL_SEL_SLAVE_SENSOR_PREVIEW",
    L"HVX_EXT_IQ_MODE_CTL",
    L"HVX_EXT_IQ_PARAMETER_CTL",
};
constexpr ULONG kNamedControls = sizeof(kExtendedControlNames) / sizeof(kExtendedControlNames[0]);
static_assert(kNamedControls == 30, "ids 1 to 30 have names");

constexpr XU_CONTROL_RECORD kEmptyRecord = {0, 0};

}  // namespace

bool ParseExtUnitInfo(const BYTE* data, ULONG size, ExtUnitInfo* info) noexcept {
    *info = ExtUnitInfo{};
    if (data == nullptr || size <= kInfoSourceIdsOffset) {
        return false;  // no room for the bitmap size after the pin count
    }
    info->numControls = data[kInfoNumControlsOffset];
    const ULONG inPins = data[kInfoNumInPinsOffset];
    const ULONG sizeOffset = kInfoSourceIdsOffset + inPins;  // at most 18 + 255
    if (sizeOffset >= size) {
        return false;
    }
    const ULONG bitmapBytes = data[sizeOffset];
    if (bitmapBytes == 0 || bitmapBytes > kExtUnitMaxBitmapBytes) {
        return false;
    }
    if (bitmapBytes > size - sizeOffset - 1) {
        return false;  // the bitmap runs past what the device returned
    }
    ULONG bitmap = 0;
    for (ULONG i = 0; i < bitmapBytes; ++i) {
        bitmap |= static_cast<ULONG>(data[sizeOffset + 1 + i]) << (8 * i);
    }
    info->bitmapBytes = bitmapBytes;
    info->bitmap = bitmap;
    return true;
}

const WCHAR* ExtendedXuControlName(ULONG id) noexcept {
    if (id >= 1 && id <= kNamedControls) {
        return kExtendedControlNames[id - 1];
    }
    return L"Unk_HvyExt_PropId";
}

ExtUnitBase::ExtUnitBase(REFGUID xuGuid) noexcept : m_ulNodeId(0), m_controls{}, m_guidXu(xuGuid) {}

ExtUnitBase::ExtUnitBase(IUnknown* ksControl, REFGUID xuGuid, HRESULT* status) noexcept
    : m_ulNodeId(0), m_controls{}, m_guidXu(GUID_NULL) {
    DMFT_TRACE_FUNCTION("ExtUnitBase::ExtUnitBase");
    const HRESULT hr = Discover(ksControl, xuGuid);
    if (status != nullptr) {
        *status = hr;
    }
}

ExtUnitBase::~ExtUnitBase() = default;

HRESULT ExtUnitBase::Discover(IUnknown* ksControl, REFGUID xuGuid) noexcept {
    if (ksControl == nullptr) {
        return dmft::TraceNullCheck(E_POINTER, __FILE__, __LINE__);
    }
    {
        // A temporary reference for the query; m_spKsControl keeps its own.
        Microsoft::WRL::ComPtr<IUnknown> source(ksControl);
        IR_RETURN_IF_FAILED(source.As(&m_spKsControl));
    }

    ULONG node = 0;
    IR_RETURN_IF_FAILED(FindNode(xuGuid, &node));

    BYTE information[kExtUnitInfoBytes] = {};
    ULONG returned = 0;
    const HRESULT readStatus = NodeRequest(xuGuid, node, KSPROPERTY_EXTENSION_UNIT_INFO, kGetFlags,
                                           information, sizeof(information), &returned);
    IR_RETURN_IF_FAILED(readStatus);
    // A device that claims more than the buffer holds is taken at the buffer's size.
    if (returned > sizeof(information)) {
        returned = sizeof(information);
    }
    ExtUnitInfo info;
    if (!ParseExtUnitInfo(information, returned, &info)) {
        DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                   "<DMFT> extension unit at node %d declares no usable control (%d bytes)\n", node,
                   returned);
        return readStatus;  // found, but nothing to use
    }

    EnumerateControls(xuGuid, node, info);
    m_ulNodeId = node;
    m_guidXu = xuGuid;
    return S_OK;
}

HRESULT ExtUnitBase::FindNode(REFGUID xuGuid, ULONG* node) noexcept {
    DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "Num Nodes:%d\n", kExtUnitNodeCount);
    for (ULONG candidate = 0; candidate < kExtUnitNodeCount; ++candidate) {
        ULONG support = 0;
        ULONG returned = 0;
        if (NodeRequest(xuGuid, candidate, KSPROPERTY_EXTENSION_UNIT_INFO, kProbeFlags, &support,
                        sizeof(support), &returned) == S_OK) {
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "Find match GUID unit, Num Nodes:%d\n",
                       candidate);
            *node = candidate;
            return S_OK;
        }
    }
    DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "Can't Find match GUID unit for all Nodes\n");
    return E_FAIL;
}

void ExtUnitBase::EnumerateControls(REFGUID xuGuid, ULONG node, const ExtUnitInfo& info) noexcept {
    static constexpr char kTimerLabel[] = "Enum HVX Ext Unit Control";
    const auto start = std::chrono::steady_clock::now();
    ULONG found = 0;
    for (ULONG bit = 0; bit < kExtUnitMaxControls && found < info.numControls; ++bit) {
        if ((info.bitmap & (1u << bit)) != 0) {
            LearnControl(xuGuid, node, bit, &found);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double milliseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000.0;
    DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "<Timer> %s elapsed %.2f ms.\n", kTimerLabel,
               milliseconds);
}

void ExtUnitBase::LearnControl(REFGUID xuGuid, ULONG node, ULONG bit, ULONG* found) noexcept {
    const ULONG id = bit + 1;
    XU_CONTROL_RECORD& record = m_controls[id];
    ULONG access = 0;
    ULONG returned = 0;
    if (FAILED(NodeRequest(xuGuid, node, id, kBasicSupportFlags, &access, sizeof(access),
                           &returned))) {
        record.accessFlags = 0;
        return;
    }
    record.accessFlags = access;
    if (access == 0) {
        return;
    }

    ULONG size = 0;
    const HRESULT hr = NodeRequest(xuGuid, node, id, kGetFlags, nullptr, 0, &size);
    record.length = 0;
    if (hr == kXuMoreData && size > 0) {
        record.length = size;
        ++*found;
        if (IsEqualGUID(xuGuid, kExtendedXuGuid)) {
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "<DMFT> HVX EXTENSION_UNIT node %d, control %S(%d), length %d\n", node,
                       ExtendedXuControlName(id), bit, size);
        }
    } else if (FAILED(hr) || hr == kXuMoreData) {
        record.accessFlags = 0;
    }
    // Any other success keeps the rights with length 0: a control of unknown size that
    // no transfer can use.
}

HRESULT ExtUnitBase::NodeRequest(REFGUID xuGuid, ULONG node, ULONG id, ULONG flags, void* data,
                                 ULONG length, ULONG* returned) noexcept {
    KSP_NODE request = {};
    request.Property.Set = xuGuid;
    request.Property.Id = id;
    request.Property.Flags = flags;
    request.NodeId = node;
    request.Reserved = 0;
    *returned = 0;
    return m_spKsControl->KsProperty(reinterpret_cast<PKSPROPERTY>(&request), sizeof(request), data,
                                     length, returned);
}

const XU_CONTROL_RECORD& ExtUnitBase::Record(ULONG id) const noexcept {
    if (id == 0 || id > kExtUnitMaxControls) {
        return kEmptyRecord;
    }
    return m_controls[id];
}

XU_CONTROL_RECORD ExtUnitBase::ControlRecord(ULONG id) const noexcept {
    return Record(id);
}

HRESULT ExtUnitBase::CheckAccess(ULONG id, const void* buffer, ULONG length,
                                 ULONG right) const noexcept {
    const XU_CONTROL_RECORD& record = Record(id);
    if (m_spKsControl == nullptr || buffer == nullptr || length < record.length) {
        return E_FAIL;
    }
    if ((record.accessFlags & right) == 0) {
        return kXuControlNotFound;
    }
    return S_OK;
}

HRESULT ExtUnitBase::ReadControl(ULONG id, BYTE* buffer, ULONG length) noexcept {
    const HRESULT hr = CheckAccess(id, buffer, length, KSPROPERTY_TYPE_GET);
    if (FAILED(hr)) {
        return hr;
    }
    ULONG returned = 0;
    return NodeRequest(m_guidXu, m_ulNodeId, id, kGetFlags, buffer, Record(id).length, &returned);
}

HRESULT ExtUnitBase::WriteControl(ULONG id, const BYTE* buffer, ULONG length) noexcept {
    const HRESULT hr = CheckAccess(id, buffer, length, KSPROPERTY_TYPE_SET);
    if (FAILED(hr)) {
        return hr;
    }
    ULONG returned = 0;
    // A set request only reads the data; the interface takes it as a plain pointer.
    return NodeRequest(m_guidXu, m_ulNodeId, id, kSetFlags, const_cast<BYTE*>(buffer),
                       Record(id).length, &returned);
}

HRESULT ExtUnitBase::SetControlValue(ULONG id, LONGLONG value) noexcept {
    if (m_spKsControl == nullptr) {
        return E_FAIL;
    }
    const XU_CONTROL_RECORD& record = Record(id);
    if ((record.accessFlags & KSPROPERTY_TYPE_SET) == 0) {
        return kXuControlNotFound;
    }
    if (record.length != 1 && record.length != 2 && record.length != 4 && record.length != 8) {
        return E_FAIL;
    }
    BYTE bytes[8];
    const ULONGLONG bits = static_cast<ULONGLONG>(value);
    for (ULONG i = 0; i < record.length; ++i) {
        bytes[i] = static_cast<BYTE>(bits >> (8 * i));
    }
    ULONG returned = 0;
    return NodeRequest(m_guidXu, m_ulNodeId, id, kSetFlags, bytes, record.length, &returned);
}

ExtUnitDummy::ExtUnitDummy(REFGUID xuGuid) noexcept : ExtUnitBase(xuGuid) {
    DMFT_TRACE_FUNCTION("ExtUnitDummy::ExtUnitDummy");
    if (dmft::TraceEnabled(kTraceLevelInfo, kTraceFlagInfo)) {
        WCHAR text[39] = {};
        StringFromGUID2(xuGuid, text, 39);
        DMFT_TRACE_W(kTraceLevelInfo, kTraceFlagInfo, L"%s use a dummy implement of ExtUnit.\n",
                     text);
    }
}

ExtUnitDummy::~ExtUnitDummy() {
    DMFT_TRACE_FUNCTION("ExtUnitDummy::~ExtUnitDummy");
}

HRESULT ExtUnitDummy::ReadControl(ULONG, BYTE*, ULONG) noexcept {
    return E_NOTIMPL;
}

HRESULT ExtUnitDummy::WriteControl(ULONG, const BYTE*, ULONG) noexcept {
    return E_NOTIMPL;
}

HRESULT ExtUnitDummy::SetControlValue(ULONG, LONGLONG) noexcept {
    return E_NOTIMPL;
}
