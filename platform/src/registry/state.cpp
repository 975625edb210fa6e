/*
 * Keeps the process's open hives and controls access to them. Acquire opens a hive on first use,
 * or takes the one the thread's batch already runs on, and hands it back locked; BeginBatch and
 * EndBatch stretch that lock over several calls and must be paired on one thread. mutex_ guards
 * the directory override and the hive slots, while each hive has its own mutex for the work done
 * on it. Shared pointers let a directory or mode change drop a hive that another thread is still
 * using. Failures are tallied per hive in atomics.
 */
#include "registry/state.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "winerror.h"

namespace hvx::registry {
namespace {

// Indexed by the numeric value of RegistryHive, like kNames below, so the order must follow the
// enum.
constexpr const char* kHiveFiles[kHiveCount] = {"HKLM.sqlite", "HKCU.sqlite", "HKU.DEFAULT.sqlite"};

// The thread's open transactions, per hive: the hive they run on stays locked by the thread.
thread_local std::shared_ptr<Hive> t_batch_hive[kHiveCount];

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast matters: toupper is undefined for a negative char.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// HVX_REGISTRY_READONLY: hive names separated by commas or blanks ("HKLM,HKCU").
bool ReadOnlyFromEnvironment(RegistryHive id) {
    static constexpr std::string_view kNames[kHiveCount][2] = {
        {"HKLM", "HKEY_LOCAL_MACHINE"},
        {"HKCU", "HKEY_CURRENT_USER"},
        {"HKU\\.DEFAULT", "HKEY_USERS\\.DEFAULT"}};
    const std::string list = Env("HVX_REGISTRY_READONLY");
    size_t start = 0;
    // "HKLM, hkcu" gives the tokens "HKLM", "" and "hkcu"; the empty one matches no name. The last
    // token sets start to size + 1, which ends the loop.
    while (start <= list.size()) {
        size_t end = list.find_first_of(", \t", start);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string_view token(list.data() + start, end - start);
        for (std::string_view name : kNames[static_cast<int>(id)]) {
            if (EqualsIgnoringCase(token, name)) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// Closes the hives when the process ends, so that the last connection checkpoints the WAL.
struct CloseAtExit {
    ~CloseAtExit() { Registry::Instance().CloseAll(); }
};

}  // namespace

Registry& Registry::Instance() {
    // Never destroyed: key handles may be closed by other objects' destructors at exit.
    static Registry* const instance = new Registry();
    static CloseAtExit closer;
    return *instance;
}

Registry::Registry() {
    for (int i = 0; i < kHiveCount; ++i) {
        // Read once, when the registry is built; the directory variables are looked up again each
        // time a hive has to be opened.
        read_only_[i].store(ReadOnlyFromEnvironment(static_cast<RegistryHive>(i)));
    }
}

// The first source that is set wins: override, HVX_REGISTRY_DIR, XDG_STATE_HOME, HOME. An empty
// result means there is no folder, which Acquire reports as ERROR_PATH_NOT_FOUND. The caller must
// hold mutex_, which guards the override.
std::string Registry::DirectoryLocked() const {
    if (!directory_override_.empty()) {
        return directory_override_;
    }
    std::string folder = Env("HVX_REGISTRY_DIR");
    if (!folder.empty()) {
        return folder;
    }
    const std::string state = Env("XDG_STATE_HOME");
    if (!state.empty() && state[0] == '/') {  // relative values are to be ignored
        return state + "/hvx/registry";
    }
    const std::string home = Env("HOME");
    return home.empty() ? std::string() : home + "/.local/state/hvx/registry";
}

std::string Registry::Directory() const {
    internal::LockGuard lock(mutex_);
    return DirectoryLocked();
}

LSTATUS Registry::Acquire(RegistryHive id, Use use, HiveLock* lock) {
    const int index = Index(id);
    // Inside a batch the thread stays on the batch's hive, even if SetDirectory or SetReadOnly has
    // emptied the slot since.
    std::shared_ptr<Hive> hive = t_batch_hive[index];
    if (hive == nullptr) {
        internal::LockGuard guard(mutex_);
        if (hives_[index] == nullptr) {
            const std::string folder = DirectoryLocked();
            if (folder.empty()) {
                NoteFailure(index, ERROR_PATH_NOT_FOUND);
                return ERROR_PATH_NOT_FOUND;
            }
            const std::string path = folder + "/" + kHiveFiles[index];
            // Whatever keeps a hive from opening is the hive's failure.
            const auto noted = [&](LSTATUS status) {
                // Counts more than Noted does: any status that stops the open except lack of
                // memory, not just those IsHiveFailure lists.
                if (status != ERROR_SUCCESS && status != ERROR_NOT_ENOUGH_MEMORY) {
                    NoteFailure(index, status);
                }
                return status;
            };
            // Only a missing file or folder reads as empty. Other access errors, such as EACCES,
            // go on to the real open so that they surface as failures.
            if (use == Use::kRead && access(path.c_str(), F_OK) != 0 &&
                (errno == ENOENT || errno == ENOTDIR)) {
                // A read creates nothing: a hive without its file reads as empty. The empty
                // hive is not kept, so the file is used as soon as a writer makes it.
                const LSTATUS status = noted(Hive::Open(std::string(), false, &hive));
                if (status != ERROR_SUCCESS) {
                    return status;
                }
            } else {
                const LSTATUS status = noted(Hive::Open(path, !IsReadOnly(id), &hives_[index]));
                if (status != ERROR_SUCCESS) {
                    return status;
                }
            }
        }
        if (hive == nullptr) {
            hive = hives_[index];
        }
    }
    // mutex_ is already released here, so waiting for a busy hive does not hold up users of the
    // others. A thread in a batch locks its hive's mutex a second time at this point, so that
    // mutex has to be recursive.
    lock->lock_ = std::unique_lock(hive->mutex());
    lock->hive_ = std::move(hive);
    return ERROR_SUCCESS;
}

void Registry::SetReadOnly(RegistryHive id, bool read_only) {
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // the hive closes with mutex_ already free. SetDirectory and CloseAll rely on the same order.
    std::shared_ptr<Hive> closing;
    internal::LockGuard lock(mutex_);
    // exchange returns the old mode, so setting the mode already in force leaves the open hive
    // alone.
    if (read_only_[Index(id)].exchange(read_only) != read_only) {
        // Reopen as the new mode wants (a read-only hive neither creates its file nor migrates).
        closing = std::move(hives_[Index(id)]);
    }
}

void Registry::SetDirectory(const std::string& folder) {
    std::shared_ptr<Hive> closing[kHiveCount];
    internal::LockGuard lock(mutex_);
    // An empty folder removes the override and brings the environment's choice back.
    directory_override_ = folder;
    for (int i = 0; i < kHiveCount; ++i) {
        closing[i] = std::move(hives_[i]);
        failure_count_[i].store(0);
        first_failure_[i].store(ERROR_SUCCESS);
    }
    // Raised after the slots and counters are reset, so a thread that reads the new number with
    // acquire order also sees those resets.
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Empties the slots but keeps the failure counts and the generation. A later Acquire opens the
// hive again.
void Registry::CloseAll() {
    std::shared_ptr<Hive> closing[kHiveCount];
    internal::LockGuard lock(mutex_);
    for (int i = 0; i < kHiveCount; ++i) {
        closing[i] = std::move(hives_[i]);
    }
}

void Registry::NoteFailure(int index, LSTATUS status) noexcept {
    LSTATUS none = ERROR_SUCCESS;
    // Stores only over ERROR_SUCCESS, so the first failure stays: ERROR_BUSY followed by
    // ERROR_DISK_FULL leaves ERROR_BUSY and a count of 2.
    first_failure_[index].compare_exchange_strong(none, status);
    failure_count_[index].fetch_add(1);
}

bool IsHiveFailure(LSTATUS status) noexcept {
    switch (status) {
        case ERROR_REGISTRY_CORRUPT:
        case ERROR_REGISTRY_IO_FAILED:
        case ERROR_BADDB:
        case ERROR_CANTOPEN:
        case ERROR_DISK_FULL:
        case ERROR_BUSY:
        case ERROR_PATH_NOT_FOUND:  // no folder for the hive
            return true;
        default:
            return false;
    }
}

// Returns the status unchanged, so a hive call can be wrapped in it directly.
LSTATUS Registry::Noted(RegistryHive id, LSTATUS status) noexcept {
    if (IsHiveFailure(status) && status != ERROR_PATH_NOT_FOUND) {  // Acquire counts that one
        NoteFailure(Index(id), status);
    }
    return status;
}

HiveFailures Registry::Failures(RegistryHive id) const noexcept {
    // The count is read first and NoteFailure raises it last, so a non-zero count comes with its
    // first failure unless SetDirectory resets them in between.
    return {failure_count_[Index(id)].load(), first_failure_[Index(id)].load()};
}

LSTATUS Registry::BeginBatch(RegistryHive id) {
    if (IsReadOnly(id)) {
        return ERROR_ACCESS_DENIED;
    }
    HiveLock lock;
    LSTATUS status = Acquire(id, Use::kWrite, &lock);
    if (status != ERROR_SUCCESS) {
        // Not passed through Noted, as Acquire has already counted a failed open.
        return status;
    }
    status = lock->BeginBatch();
    if (status != ERROR_SUCCESS) {
        return Noted(id, status);
    }
    // The thread keeps the hive locked until the matching EndBatch.
    lock.lock_.release();
    t_batch_hive[Index(id)] = lock.hive_;
    return ERROR_SUCCESS;
}

LSTATUS Registry::EndBatch(RegistryHive id, bool commit) {
    std::shared_ptr<Hive>& slot = t_batch_hive[Index(id)];
    // The slot belongs to the thread, so a call from a thread without an open batch ends here.
    if (slot == nullptr) {
        return ERROR_INVALID_FUNCTION;
    }
    // This copy keeps the hive alive until the unlock below; the slot may hold the last other
    // reference once the registry has dropped the hive.
    const std::shared_ptr<Hive> hive = slot;
    const LSTATUS status = Noted(id, hive->EndBatch(commit));
    // Only the outermost EndBatch frees the slot; after an inner one the thread goes on using this
    // hive.
    if (hive->batch_depth() == 0) {
        slot.reset();
    }
    hive->mutex().unlock();
    return status;
}

}  // namespace hvx::registry

namespace hvx {

std::wstring CurrentUserSid() {
    // The real user id becomes the last part: uid 1000 gives S-1-5-21-0-0-0-1000.
    return L"S-1-5-21-0-0-0-" + std::to_wstring(getuid());
}

void SetRegistryDirectory(const std::string& folder) {
    registry::Registry::Instance().SetDirectory(folder);
}

std::string RegistryDirectory() {
    return registry::Registry::Instance().Directory();
}

void SetHiveReadOnly(RegistryHive hive, bool read_only) noexcept {
    registry::Registry::Instance().SetReadOnly(hive, read_only);
}

bool IsHiveReadOnly(RegistryHive hive) noexcept {
    return registry::Registry::Instance().IsReadOnly(hive);
}

HiveFailures GetHiveFailures(RegistryHive hive) noexcept {
    return registry::Registry::Instance().Failures(hive);
}

}  // namespace hvx
