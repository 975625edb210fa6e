// The process's registry: which folder holds the hives, the open hive connections (one per
// hive per process, shared by all threads), read-only flags and the thread's transactions.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/locks.h"
#include "hvx/registry.h"
#include "registry/store.h"

namespace hvx::registry {

inline constexpr int kHiveCount = 3;

// Whether `status` is a failure of the hive itself (see GetHiveFailures) rather than an answer
// to what the caller asked.
bool IsHiveFailure(LSTATUS status) noexcept;

// A hive held and locked for one operation.
class HiveLock {
  public:
    HiveLock() = default;
    Hive& hive() { return *hive_; }
    Hive* operator->() { return hive_.get(); }

  private:
    friend class Registry;
    std::shared_ptr<Hive> hive_;
    std::unique_lock<std::recursive_mutex> lock_;
};

class Registry {
  public:
    static Registry& Instance();

    // What the caller will do with the hive: reading never creates its file or folder.
    enum class Use { kRead, kWrite };

    // Opens the hive when needed and locks it for the caller.
    LSTATUS Acquire(RegistryHive id, Use use, HiveLock* lock);

    // Bumped whenever the folder changes: key handles of an older generation are invalid.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    bool IsReadOnly(RegistryHive id) const {
        return read_only_[Index(id)].load(std::memory_order_acquire);
    }
    void SetReadOnly(RegistryHive id, bool read_only);

    void SetDirectory(const std::string& folder);
    std::string Directory() const;
    // Closes the hives (at exit, and when the folder changes).
    void CloseAll();

    // Counts `status` as a failure of the hive when it is one (see GetHiveFailures); returns it.
    LSTATUS Noted(RegistryHive id, LSTATUS status) noexcept;
    HiveFailures Failures(RegistryHive id) const noexcept;

    LSTATUS BeginBatch(RegistryHive id);
    LSTATUS EndBatch(RegistryHive id, bool commit);

  private:
    Registry();
    static int Index(RegistryHive id) { return static_cast<int>(id); }
    std::string DirectoryLocked() const REQUIRES(mutex_);
    // Counts a failure of the hive at `index`.
    void NoteFailure(int index, LSTATUS status) noexcept;

    mutable internal::Mutex mutex_;
    std::string directory_override_ GUARDED_BY(mutex_);
    std::shared_ptr<Hive> hives_[kHiveCount] GUARDED_BY(mutex_);
    std::atomic<bool> read_only_[kHiveCount];
    std::atomic<uint64_t> generation_{1};
    std::atomic<uint64_t> failure_count_[kHiveCount] = {};
    std::atomic<LSTATUS> first_failure_[kHiveCount] = {};
};

}  // namespace hvx::registry
