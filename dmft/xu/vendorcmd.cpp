/*
 * Sends command records to the camera firmware and collects their answers, with the status query
 * as a ready-made sequence on top. QueryDeviceStatus builds two records and passes them to
 * RunVendorExchange, which takes the mutex through MutexHold and lets RunLockedSequence alternate
 * record writes and answer reads. The unit itself has no lock, so the order of these requests
 * rests on that mutex alone. The first failing step ends the sequence, and its status travels back
 * unchanged.
 */
#include "xu/vendorcmd.h"

#include <cstring>

#include "diag/dmfttrace.h"
#include "diag/failure.h"

namespace {

using dmft::kTraceFlagInfo;
using dmft::kTraceLevelInfo;

// Holds the exchange mutex for a scope; releases it once if the wait made us its owner.
class MutexHold {
  public:
    explicit MutexHold(HANDLE mutex) noexcept : m_mutex(mutex) {
        const DWORD wait = WaitForSingleObject(mutex, INFINITE);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
            m_owned = true;
            if (wait == WAIT_ABANDONED) {
                // The firmware may still keep the dead sender's record; the next record
                // written replaces it, so the exchange can go on.
                DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                           "<DMFT> vendor command mutex was abandoned by its holder\n");
            }
        } else {
            // A last error of 0 would convert to S_OK and pass for ownership, so E_FAIL replaces
            // it.
            m_status = HRESULT_FROM_WIN32(GetLastError());
            if (SUCCEEDED(m_status)) {
                m_status = E_FAIL;
            }
        }
    }
    ~MutexHold() {
        if (m_owned) {
            ReleaseMutex(m_mutex);
        }
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

    HRESULT status() const noexcept { return m_status; }

  private:
    HANDLE m_mutex;
    bool m_owned = false;
    HRESULT m_status = S_OK;
};

// The low byte comes first: bytes 34 12 give 0x1234.
WORD LittleEndianWord(const BYTE* bytes) noexcept {
    return static_cast<WORD>(bytes[0] | (bytes[1] << 8));
}

// The caller must already hold the mutex. A failure leaves later answers untouched, and clearing
// them is left to the caller.
HRESULT RunLockedSequence(ExtUnitBase* unit, const VENDOR_CMD_RECORD* records,
                          BYTE (*answers)[kVendorAnswerBytes], ULONG count) noexcept {
    for (ULONG i = 0; i < count; ++i) {
        HRESULT hr = unit->WriteControl(XU_CMD_CONTROL, reinterpret_cast<const BYTE*>(&records[i]),
                                        sizeof(VENDOR_CMD_RECORD));
        if (FAILED(hr)) {
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "<DMFT> cmdDevStatus 0x0A fail, hr=0x%08X\n", hr);
            return hr;
        }
        // ReadControl transfers the control's own length, so for a control shorter than 8 bytes
        // the tail stays zero.
        std::memset(answers[i], 0, kVendorAnswerBytes);
        hr = unit->ReadControl(XU_DATA_CONTROL, answers[i], kVendorAnswerBytes);
        if (FAILED(hr)) {
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "<DMFT> cmdDevStatus 0x0B fail, hr=0x%08X\n", hr);
            return hr;
        }
    }
    return S_OK;
}

}  // namespace

HRESULT RunVendorExchange(ExtUnitBase* unit, HANDLE mutex, const VENDOR_CMD_RECORD* records,
                          BYTE (*answers)[kVendorAnswerBytes], ULONG count) noexcept {
    if (unit == nullptr) {
        return E_NOTIMPL;
    }
    if (count > 0 && (records == nullptr || answers == nullptr)) {
        return E_POINTER;
    }
    // Declared before the sequence so that its destructor runs after the restore write, on every
    // return below.
    MutexHold hold(mutex);
    if (FAILED(hold.status())) {
        // Without the mutex another sender could come between a record and its answer.
        DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                   "<DMFT> vendor command mutex wait failed, hr=0x%08X\n", hold.status());
        return hold.status();
    }
    const HRESULT hr = RunLockedSequence(unit, records, answers, count);
    // hr keeps the first error, whatever the restore write answers. An ExtUnitDummy thus yields
    // E_NOTIMPL from its first write. A count of 0 cannot get here, so answers is not null.
    if (FAILED(hr)) {
        unit->WriteControl(XU_CMD_CONTROL, reinterpret_cast<const BYTE*>(&CMD_RESTORE),
                           sizeof(CMD_RESTORE));
        std::memset(answers, 0, static_cast<size_t>(count) * kVendorAnswerBytes);
    }
    return hr;
}

HRESULT QueryDeviceStatus(ExtUnitBase* unit, HANDLE mutex, DeviceStatusInfo* info) noexcept {
    if (info == nullptr) {
        return E_POINTER;
    }
    // The two windows cover bytes 0 to 7 and 10 to 17 of the status block.
    const VENDOR_CMD_RECORD records[] = {
        MakeVendorCommand(CMD_DEV_STATUS, kDevStatusChipIdsOffset, kVendorAnswerBytes),
        MakeVendorCommand(CMD_DEV_STATUS, kDevStatusFirmwareOffset, kVendorAnswerBytes),
    };
    BYTE answers[2][kVendorAnswerBytes] = {};
    const HRESULT hr = RunVendorExchange(unit, mutex, records, answers, 2);
    if (FAILED(hr)) {
        return hr;
    }
    // Only the first four bytes of each answer are used: block bytes 0 to 3 for the ids, 10 to 13
    // for the revisions.
    info->icVid = LittleEndianWord(&answers[0][0]);
    info->icPid = LittleEndianWord(&answers[0][2]);
    info->fwRevision = LittleEndianWord(&answers[1][0]);
    info->fwRevision2 = LittleEndianWord(&answers[1][2]);
    DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
               "<DMFT> GetFWInfo_VendorCmd : ICVid = %04x, ICPid=%04x, FW revsion is %04X, FW "
               "revsion2 is %04X\n",
               info->icVid, info->icPid, info->fwRevision, info->fwRevision2);
    return S_OK;
}
