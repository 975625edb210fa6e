// The vendor command protocol of the camera's controller firmware, carried by two 8-byte
// controls of the vendor command unit: a command record written to control 10, its answer
// read from control 11. An exchange holds the cross-process mutex "QvDMFT_Sync_ExtUnitCmd"
// from the first record write to the last read (or the restore write after a failure), so
// that no other sender comes between a record and its answer.
//
//   DeviceStatusInfo info;
//   HRESULT hr = QueryDeviceStatus(m_pVendorXu, m_hExtUnitMutex, &info);
//   if (SUCCEEDED(hr)) { m_dwICVid = info.icVid; ... }
#pragma once

#include <windows.h>

#include "xu/extunit.h"

// Controls of the vendor command unit.
inline constexpr ULONG XU_CMD_CONTROL = 0x0A;   // written: a VENDOR_CMD_RECORD
inline constexpr ULONG XU_DATA_CONTROL = 0x0B;  // read: the answer to the last record

// Opcode of cmdDevStatus: reads a window of the device status block.
inline constexpr BYTE CMD_DEV_STATUS = 0xCD;

// One command record, 8 bytes, multi-byte fields little-endian.
#pragma pack(push, 1)
struct VENDOR_CMD_RECORD {
    BYTE flag;            // 0x00 in a command, 0xFF in the restore record
    BYTE opcode;          // CMD_DEV_STATUS
    BYTE addressLow[2];   // address, low 16 bits
    BYTE length[2];       // data length in bytes
    BYTE addressHigh[2];  // address, high 16 bits
};
#pragma pack(pop)
static_assert(sizeof(VENDOR_CMD_RECORD) == 8, "a vendor command record is 8 bytes");

// Ends any exchange on the firmware's side; written after a failed step.
inline constexpr VENDOR_CMD_RECORD CMD_RESTORE = {0xFF, 0x00, {0, 0}, {0, 0}, {0, 0}};

// A command record for `opcode` reading `length` bytes at `address`.
constexpr VENDOR_CMD_RECORD MakeVendorCommand(BYTE opcode, ULONG address, USHORT length) noexcept {
    return VENDOR_CMD_RECORD{
        0x00,
        opcode,
        {static_cast<BYTE>(address), static_cast<BYTE>(address >> 8)},
        {static_cast<BYTE>(length), static_cast<BYTE>(length >> 8)},
        {static_cast<BYTE>(address >> 16), static_cast<BYTE>(address >> 24)},
    };
}

// Windows of the device status block that the status query reads.
inline constexpr ULONG kDevStatusChipIdsOffset = 0;
inline constexpr ULONG kDevStatusFirmwareOffset = 10;
inline constexpr USHORT kVendorAnswerBytes = 8;

// What the device status query reports.
struct DeviceStatusInfo {
    WORD icVid = 0;        // vendor id of the camera controller chip
    WORD icPid = 0;        // product id of the camera controller chip
    WORD fwRevision = 0;   // firmware revision
    WORD fwRevision2 = 0;  // second firmware revision word
};

// Runs one command exchange sequence under `mutex`: for each of the `count` records, writes
// it to control 10 and reads the 8-byte answer of control 11 into `answers[i]`. On a failed
// step, logs "<DMFT> cmdDevStatus 0x0A fail, hr=0x%08X\n" (record write) or "... 0x0B ..."
// (data read), writes CMD_RESTORE to control 10 (its result ignored), zeroes every answer
// and returns the failing status. The mutex is waited for without time-out (an abandoned
// mutex is owned and used) and released on every exit after the restore write; a wait that
// fails (a null or closed handle) sends nothing and returns that error as a status.
// `unit` null: E_NOTIMPL; `records` or `answers` null with a count: E_POINTER.
HRESULT RunVendorExchange(ExtUnitBase* unit, HANDLE mutex, const VENDOR_CMD_RECORD* records,
                          BYTE (*answers)[kVendorAnswerBytes], ULONG count) noexcept;

// The device status query: cmdDevStatus at offset 0 then 10 in one exchange sequence,
// decoded into `info` (which is left as it was on failure). On success logs "<DMFT>
// GetFWInfo_VendorCmd : ICVid = %04x, ICPid=%04x, FW revsion is %04X, FW revsion2 is
// %04X\n". Errors as RunVendorExchange; `info` null: E_POINTER.
HRESULT QueryDeviceStatus(ExtUnitBase* unit, HANDLE mutex, DeviceStatusInfo* info) noexcept;
