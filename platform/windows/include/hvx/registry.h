// The registry of a session on Windows. There the registry is the system's (under Wine, the
// prefix's): a session does not choose a folder for it, and the platform keeps no count of
// a hive's failures (each failure reaches its caller as a status). So this is the part of
// the layer's registry header that a session uses, in the form Windows gives it.
#pragma once

#include <cstdint>
#include <string>

#include "hvx/wintypes.h"

namespace hvx {

enum class RegistryHive : int {
    kLocalMachine = 0,
    kCurrentUser = 1,
    kUsersDefault = 2,  // HKEY_USERS\.DEFAULT
};

// Only the system's registry exists: an empty folder (the system's) is the one answer.
inline void SetRegistryDirectory(const std::string&) {}
inline std::string RegistryDirectory() { return std::string(); }

struct HiveFailures {
    uint64_t count = 0;
    LSTATUS first = ERROR_SUCCESS;
};
// Windows counts nothing per hive: no failure is reported here.
inline HiveFailures GetHiveFailures(RegistryHive) noexcept { return HiveFailures{}; }

// The writes of a session's machine go straight to the registry: a session's prefix is its
// own and thrown away with it, so there is nothing for a half-written machine to spoil.
class RegistryTransaction {
  public:
    explicit RegistryTransaction(HKEY) noexcept {}
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;
    LSTATUS status() const noexcept { return ERROR_SUCCESS; }
    LSTATUS Commit() noexcept { return ERROR_SUCCESS; }
};

}  // namespace hvx
