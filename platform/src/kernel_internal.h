// Pieces shared by the kernel-object sources: thread ids, deadlines, object names.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "handle.h"
#include "hvx/wintypes.h"

namespace hvx::internal {

// The calling thread's kernel id, cached per thread (and refreshed in a forked child).
DWORD CurrentThreadId() noexcept;

// The steady-clock time `milliseconds` from now (not for INFINITE).
inline std::chrono::steady_clock::time_point DeadlineAfter(DWORD milliseconds) noexcept {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// ---------------------------------------------------------------------------------------
// Object names.

// A name argument checked and reduced to its key: "Global\" or "Local\" removed (both are
// the user's one namespace). Returns false with the last error set for a name that is too
// long (ERROR_FILENAME_EXCED_RANGE), names another namespace (a backslash left:
// ERROR_PATH_NOT_FOUND) or is empty after its prefix (ERROR_INVALID_NAME). `*named` is
// false for a null or empty name. May throw std::bad_alloc.
bool NormalizeObjectName(LPCWSTR name, std::wstring* key, bool* named);

// The name as a shared-memory object name component: characters [A-Za-z0-9_.-] stand for
// themselves, every other code unit c is "%XX" (c < 0x100) or "%uXXXXXXXX", uppercase
// hex. The mapping is injective and never yields '/' or NUL. May throw std::bad_alloc.
std::string EncodeObjectName(std::wstring_view key);

// The POSIX shared-memory name of the named mutex `key` for user `uid`:
// "/hvx-mutex.<uid>.<encoded key>", or "/hvx-mutex.<uid>.#<SHA-256 of the encoded key>"
// when the encoded key is longer than 200 bytes. May throw std::bad_alloc.
std::string MutexSharedMemoryName(std::wstring_view key, unsigned uid);

// SHA-256 of `data` as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view data);

// The state behind the handles of one object that can carry a name. A named state is
// listed in the process's name table while it lives.
class NamedState : public RefCounted {
  public:
    explicit NamedState(HandleKind kind) noexcept : kind_(kind) {}
    HandleKind kind() const noexcept { return kind_; }

  protected:
    ~NamedState() override;

  private:
    friend class NameTable;
    const HandleKind kind_;
    std::wstring name_;  // empty while not listed
};

// The process's named objects (events and mutexes share one namespace, as on the
// platform). The lock is recursive: a state released under it unlists itself.
//
// A name can be reserved while its object is opened without the lock held (a named mutex
// may have to be locked for its creator, and no lock of the layer may be held then, as the
// caller may hold mutexes of its own). Threads looking the name up meanwhile wait.
class NameTable {
  public:
    using Lock = std::unique_lock<std::recursive_mutex>;

    static NameTable& Get() noexcept;

    Lock Acquire() { return Lock(mutex_); }

    // Under `lock`: a new reference to the live state listed as `key`, or null. Waits,
    // releasing the lock, while another thread has the name reserved.
    Ref<NamedState> FindLocked(Lock& lock, const std::wstring& key) noexcept;

    // Under the lock: reserves the unlisted name `key` for the caller. False when out of
    // memory.
    bool ReserveLocked(const std::wstring& key) noexcept;

    // Under the lock: lists `state` as `key`, taking the place of a reservation or of a
    // dying state. False when out of memory (a reservation of `key` is then dropped).
    bool ListLocked(const std::wstring& key, NamedState* state) noexcept;

    // Under the lock: drops the caller's reservation of `key`.
    void CancelLocked(const std::wstring& key) noexcept;

    void Unlist(NamedState* state) noexcept;

  private:
    std::recursive_mutex mutex_;
    std::condition_variable_any reservation_ended_;
    std::unordered_map<std::wstring, NamedState*> states_;  // null: reserved
};

}  // namespace hvx::internal
