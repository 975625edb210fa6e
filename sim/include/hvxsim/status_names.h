// The names of the statuses and Win32 error codes that the module, the platform layer and
// Wine answer, for reports that people read: "0x80040154 (REGDB_E_CLASSNOTREG)".
//
//   hvx::sim::StatusText(hr)   // "0x80070492 (HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND))"
//   hvx::sim::ErrorText(1015)  // "1015 (ERROR_REGISTRY_CORRUPT)"
#pragma once

#include <cstdint>
#include <string>

#include "winerror.h"

namespace hvx::sim {

struct StatusName {
    uint32_t value;
    const char* name;
};

// The name of a status: its own (E_NOTIMPL, MF_E_SHUTDOWN, ...) or, for a Win32 error code
// made a status, HRESULT_FROM_WIN32(ERROR_...). Null for a status this table does not know.
const char* FindStatusName(HRESULT status);
// The name of a Win32 error code (ERROR_...), or null.
const char* FindErrorName(uint32_t error);

// "0x%08X", followed by " (NAME)" when the status has a name.
std::string StatusText(HRESULT status);
// The code in decimal, followed by " (NAME)" when it has a name.
std::string ErrorText(uint32_t error);

// The tables themselves, for checking them against the platform's constants.
const StatusName* StatusTable(size_t* count);
const StatusName* ErrorTable(size_t* count);

}  // namespace hvx::sim
