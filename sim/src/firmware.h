// The camera controller's firmware behind the vendor command unit: command records written
// to control 10, answers read from control 11, the device status block, the restore record,
// and the count of exchanges that another sender came between.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstdint>
#include <memory>
#include <vector>

#include "hvxsim/camera.h"
#include "hvxsim/profile.h"

namespace hvx::sim {

// Record fields.
inline constexpr uint8_t kRecordCommand = 0x00;
inline constexpr uint8_t kRecordRestore = 0xFF;
inline constexpr uint8_t kOpDeviceStatus = 0xCD;
inline constexpr uint32_t kRecordSize = 8;

// The lock of the state: process-shared and robust on Linux; on Windows the state lives in
// the process only (a shared state file is refused there).
#ifdef _WIN32
using FirmwareLock = SRWLOCK;
#else
using FirmwareLock = pthread_mutex_t;
#endif

// The exchange state and counters. In a shared file several processes see one firmware.
struct FirmwareState {
    uint64_t magic;
    uint32_t version;
    uint32_t size;
    FirmwareLock lock;
    uint8_t record[kRecordSize];  // the last command record accepted
    uint32_t has_record;
    uint32_t reserved;
    uint64_t last_writer;  // requester of that record
    uint64_t commands;
    uint64_t reads;
    uint64_t restores;
    uint64_t rejected;
    uint64_t interleaved;
    uint64_t stray_reads;
};

class Firmware {
  public:
    // Opens the state in the process, or in profile.shared_state (created when absent).
    // Errors: the file's open, lock or map error as an HRESULT; HRESULT_FROM_WIN32(
    // ERROR_BAD_FORMAT) for a file that holds something else; E_OUTOFMEMORY.
    static HRESULT Create(const FirmwareProfile& profile, std::unique_ptr<Firmware>* out) noexcept;
    ~Firmware();
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    // A write of the command control: `length` bytes, the record in the first 8. A restore
    // record (flag 0xFF) ends any exchange. A command record (flag 0x00) with opcode 0xCD,
    // a data length of 1 to 8 and an address inside the status block is kept for the next
    // read; anything else is refused with HRESULT_FROM_WIN32(ERROR_GEN_FAILURE) (the device
    // stalls) and forgets the kept record.
    HRESULT WriteCommand(const uint8_t* data, uint32_t length, uint64_t requester) noexcept;
    // A read of the command control: the last record kept (zeros when none).
    void ReadCommand(uint8_t* out, uint32_t length) noexcept;
    // A read of the data control: the answer to the last record kept, zero-padded to
    // `length`; zeros when no record is kept. Counts the read as interleaved when another
    // requester wrote that record, as stray when there is none. A kept record that does not
    // fit this firmware's status block (another process with a larger block, or a damaged
    // state file wrote it) is refused like a bad command record: nothing read, the record
    // forgotten, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE).
    HRESULT ReadData(uint8_t* out, uint32_t length, uint64_t requester) noexcept;

    FirmwareStats Stats() noexcept;
    void ResetStats() noexcept;

  private:
    Firmware() = default;
    HRESULT OpenShared(const std::string& path) noexcept;
    HRESULT OpenLocal() noexcept;
    // Takes the state's lock, repairing it when its holder died.
    void Lock() noexcept;
    void Unlock() noexcept;

    FirmwareState* state_ = nullptr;
#ifndef _WIN32
    // The state is a mapping of the shared file (the Windows build shares none).
    bool shared_ = false;
#endif
    std::vector<uint8_t> status_block_;
};

}  // namespace hvx::sim
