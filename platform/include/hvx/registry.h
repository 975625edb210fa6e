// Administration of the registry behind winreg.h: where the hive files live, read-only hives,
// and transactions that group several writes.
//
// Each hive (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS\.DEFAULT) is one SQLite database
// file, HKLM.sqlite, HKCU.sqlite and HKU.DEFAULT.sqlite, in one folder: HVX_REGISTRY_DIR from the
// environment, else $XDG_STATE_HOME/hvx/registry, else ~/.local/state/hvx/registry; created on
// first write. HVX_REGISTRY_READONLY (e.g. "HKLM" or "HKLM,HKCU,HKU\.DEFAULT") makes hives
// read-only from the start. HKEY_CLASSES_ROOT, HKEY_USERS\<the user's SID> and
// HKEY_CURRENT_CONFIG are views of these hives (see winreg.h).
#pragma once

#include <cstdint>
#include <string>

#include "hvx/wintypes.h"
#include "winreg.h"

namespace hvx {

enum class RegistryHive : int {
    kLocalMachine = 0,
    kCurrentUser = 1,
    kUsersDefault = 2,  // HKEY_USERS\.DEFAULT, the profile of the system's own account
};

// The security id string that names the current user under HKEY_USERS: "S-1-5-21-0-0-0-" and the
// process's user id (the layer knows no domain, so the three sub-authorities are 0).
HVX_API std::wstring CurrentUserSid();

// Keeps the hives in `folder` from now on, closing the open hives. Keys opened before then
// answer ERROR_INVALID_HANDLE (RegCloseKey still frees them). An empty folder returns to the
// default from the environment. Not to be called inside a RegistryTransaction.
HVX_API void SetRegistryDirectory(const std::string& folder);

// The folder in use (UTF-8); empty when none can be determined (no HOME in the environment).
HVX_API std::string RegistryDirectory();

// Makes a hive read-only or writable. While read-only, every write (setting or deleting a value,
// creating or deleting a key, opening a key with write rights) fails with ERROR_ACCESS_DENIED
// and leaves the hive file untouched; reads work (a hive without a file reads as empty).
HVX_API void SetHiveReadOnly(RegistryHive hive, bool read_only) noexcept;
HVX_API bool IsHiveReadOnly(RegistryHive hive) noexcept;

// The failures of a hive itself since the folder was chosen: operations that failed because
// its file could not be opened, read or written (damaged, not a hive, an I/O error, a full
// disk, locked too long), as opposed to what the caller asked (a missing key, a denied right,
// too little memory). Code that uses the registry may only trace such a failure; whoever runs
// that code asks here whether its writes could have landed.
struct HiveFailures {
    uint64_t count = 0;
    LSTATUS first = ERROR_SUCCESS;  // the status of the first one
};
HVX_API HiveFailures GetHiveFailures(RegistryHive hive) noexcept;

// Starts a transaction on the hive of `root` for the calling thread: its writes to that hive
// become visible to other threads and processes all at once at the commit, or never. Other
// threads wait for the hive meanwhile. Transactions nest. HKEY_CURRENT_CONFIG is a key of the
// machine's hive; HKEY_CLASSES_ROOT spans the machine's and the user's hive, and HKEY_USERS the
// user's and .DEFAULT: both hives are taken (in that order) and committed one after the other,
// so each hive's writes land whole, but not the two hives' at one instant.
// Errors: ERROR_INVALID_HANDLE for another root, ERROR_ACCESS_DENIED on a read-only hive,
// the hive's open or I/O error.
HVX_API LSTATUS BeginRegistryTransaction(HKEY root) noexcept;
// Ends the innermost transaction that the calling thread began on `root`'s hive, committing
// or rolling back; a commit that fails rolls back and reports why. ERROR_INVALID_FUNCTION when
// the thread has none open.
HVX_API LSTATUS EndRegistryTransaction(HKEY root, bool commit) noexcept;

// A transaction for a scope: rolled back unless Commit() succeeded.
class RegistryTransaction {
  public:
    explicit RegistryTransaction(HKEY root) noexcept
        : root_(root), status_(BeginRegistryTransaction(root)) {}
    ~RegistryTransaction() {
        if (status_ == ERROR_SUCCESS && !ended_) {
            EndRegistryTransaction(root_, false);
        }
    }
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

    // The result of beginning the transaction.
    LSTATUS status() const noexcept { return status_; }

    // Commits; after a failed commit the writes are rolled back.
    LSTATUS Commit() noexcept {
        if (status_ != ERROR_SUCCESS || ended_) {
            return ERROR_INVALID_FUNCTION;
        }
        ended_ = true;
        return EndRegistryTransaction(root_, true);
    }

  private:
    HKEY root_;
    LSTATUS status_;
    bool ended_ = false;
};

}  // namespace hvx
