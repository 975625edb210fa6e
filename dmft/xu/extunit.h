// Extension units of a USB video camera: discovery in the filter topology, the table of
// controls each unit offers, and node-addressed reads and writes of those controls.
//
//   HRESULT status = S_OK;
//   ExtUnitBase* unit = new (std::nothrow) ExtUnitBase(ksControl, kVendorXuGuid, &status);
//   if (unit != nullptr && status != S_OK) {
//       delete unit;  // absent unit: the dummy answers E_NOTIMPL to everything
//       unit = new (std::nothrow) ExtUnitDummy(kVendorXuGuid);
//   }
//   BYTE answer[8];
//   hr = unit->ReadControl(11, answer, sizeof(answer));
//
// After construction a unit has no mutable state and no lock: concurrent reads and
// writes reach the device independently. Exchanges of several requests are serialised by
// their callers (see vendorcmd.h).
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <ksproxy.h>
#include <windows.h>
#include <wrl/client.h>

#include "diag/liveobjects.h"

// The vendor command unit: carries the vendor command protocol (vendorcmd.h).
inline constexpr GUID kVendorXuGuid = {
    0x7C1D5E20, 0x3A84, 0x4F6B, {0xB9, 0x12, 0x6E, 0x0F, 0x8A, 0x4D, 0x2C, 0x57}};
// The extended unit: held by the stream controller; scalar settings go through it.
inline constexpr GUID kExtendedXuGuid = {
    0xA3F09B61, 0x58C2, 0x4E7D, {0x8A, 0x05, 0xD1, 0xB4, 0x7C, 0x3E, 0x9F, 0x26}};
// The Acer privacy-shutter unit of three camera models: control 2 takes the shutter value.
inline constexpr GUID kAcerXuGuid = {
    0x4D82C0E7, 0xB6A1, 0x4935, {0x9F, 0x3C, 0x27, 0xE8, 0xD0, 0x5A, 0x61, 0xB4}};

// Topology nodes probed for a unit: 0 to kExtUnitNodeCount - 1.
inline constexpr ULONG kExtUnitNodeCount = 12;
// Control ids run from 1 to kExtUnitMaxControls; the bitmap is limited to 4 bytes.
inline constexpr ULONG kExtUnitMaxControls = 32;
inline constexpr ULONG kExtUnitMaxBitmapBytes = 4;
// Buffer for the unit information (the descriptor from its GUID field on).
inline constexpr ULONG kExtUnitInfoBytes = 64;

// The device's answer to a length query: more data, with the size in bytes returned.
inline constexpr HRESULT kXuMoreData = static_cast<HRESULT>(0x800700EA);
// An absent control or a missing read/write right.
inline constexpr HRESULT kXuControlNotFound = static_cast<HRESULT>(0x80070490);

// What enumeration learned of one control.
struct XU_CONTROL_RECORD {
    ULONG accessFlags;  // KSPROPERTY_TYPE_GET (read) | KSPROPERTY_TYPE_SET (write); 0 = absent
    ULONG length;       // bytes of the control's value
};

// What the unit information declares, once its offsets were checked against the bytes
// the device returned.
struct ExtUnitInfo {
    ULONG numControls = 0;  // bNumControls
    ULONG bitmapBytes = 0;  // bControlSize, 1 to 4 when usable
    ULONG bitmap = 0;       // bmControls, least significant byte first: bit k = control k + 1
};

// Reads the unit information (`size` bytes the device returned at `data`). Returns true and
// fills `info` when it declares a control bitmap of 1 to 4 bytes that lies wholly inside
// those bytes; false for a bitmap size of 0 or above 4 and for a descriptor cut short
// (fewer than 18 bytes, source ids or bitmap past the end): such a unit has no usable
// control. Never reads outside `data[0, size)`.
bool ParseExtUnitInfo(const BYTE* data, ULONG size, ExtUnitInfo* info) noexcept;

// The name of a control of the extended unit, for its enumeration message: ids 1 to 30
// have one, every other id is "Unk_HvyExt_PropId".
const WCHAR* ExtendedXuControlName(ULONG id) noexcept;

class ExtUnitBase {
  public:
    // Finds the unit `xuGuid` among topology nodes 0 to 11 of the filter whose interface is
    // `ksControl` (queried for IKsControl; kept until destruction) and enumerates its
    // controls. `*status` (when not null) receives S_OK when the unit was found (also when
    // it has no usable control), else: the query's error, E_POINTER for a null `ksControl`,
    // E_FAIL (0x80004005) when no node answers, the information read's error. The
    // object is usable either way; a caller that got a failure replaces it by an
    // ExtUnitDummy.
    ExtUnitBase(IUnknown* ksControl, REFGUID xuGuid, HRESULT* status) noexcept;
    virtual ~ExtUnitBase();
    ExtUnitBase(const ExtUnitBase&) = delete;
    ExtUnitBase& operator=(const ExtUnitBase&) = delete;

    // Reads control `id` (1 to 32) into `buffer` of `length` bytes: exactly the control's
    // length is transferred. E_FAIL without an interface, with a null buffer or one shorter
    // than the control; 0x80070490 for an absent or unreadable control (any id outside 1 to
    // 32); otherwise the device's status.
    virtual HRESULT ReadControl(ULONG id, BYTE* buffer, ULONG length) noexcept;
    // Writes the control's length in bytes from `buffer` (`length` bytes) to control `id`.
    // Errors as ReadControl, with the write right in place of the read right.
    virtual HRESULT WriteControl(ULONG id, const BYTE* buffer, ULONG length) noexcept;
    // Writes the low 1, 2, 4 or 8 bytes of `value` (little-endian, the control's length)
    // to control `id`. E_FAIL without an interface or for another length; 0x80070490 for
    // an absent or unwritable control; otherwise the device's status.
    virtual HRESULT SetControlValue(ULONG id, LONGLONG value) noexcept;

    // What discovery found (for tests and diagnostics).
    ULONG NodeId() const noexcept { return m_ulNodeId; }
    const GUID& UnitGuid() const noexcept { return m_guidXu; }
    XU_CONTROL_RECORD ControlRecord(ULONG id) const noexcept;

  protected:
    // An object without interface, node or controls, for `xuGuid` (the dummy's start).
    explicit ExtUnitBase(REFGUID xuGuid) noexcept;

  private:
    HRESULT Discover(IUnknown* ksControl, REFGUID xuGuid) noexcept;
    HRESULT FindNode(REFGUID xuGuid, ULONG* node) noexcept;
    void EnumerateControls(REFGUID xuGuid, ULONG node, const ExtUnitInfo& info) noexcept;
    void LearnControl(REFGUID xuGuid, ULONG node, ULONG bit, ULONG* found) noexcept;
    HRESULT NodeRequest(REFGUID xuGuid, ULONG node, ULONG id, ULONG flags, void* data, ULONG length,
                        ULONG* returned) noexcept;
    // The record of `id`, or the empty record 0 for an id outside 1 to 32.
    const XU_CONTROL_RECORD& Record(ULONG id) const noexcept;
    HRESULT CheckAccess(ULONG id, const void* buffer, ULONG length, ULONG right) const noexcept;

    Microsoft::WRL::ComPtr<IKsControl> m_spKsControl;
    ULONG m_ulNodeId;
    XU_CONTROL_RECORD m_controls[kExtUnitMaxControls + 1];
    GUID m_guidXu;
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};

// The stand-in for an absent unit: every operation answers E_NOTIMPL (0x80004001), so
// callers need no null checks. Cannot fail.
class ExtUnitDummy : public ExtUnitBase {
  public:
    explicit ExtUnitDummy(REFGUID xuGuid) noexcept;
    ~ExtUnitDummy() override;

    HRESULT ReadControl(ULONG id, BYTE* buffer, ULONG length) noexcept override;
    HRESULT WriteControl(ULONG id, const BYTE* buffer, ULONG length) noexcept override;
    HRESULT SetControlValue(ULONG id, LONGLONG value) noexcept override;
};
