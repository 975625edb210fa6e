// Object names (kernel/names.cpp), and the pieces the kernel-object sources share with them:
// deadlines and guarded creation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/locks.h"
#include "hvx/fault.h"
#include "hvx/lasterror.h"
#include "hvx/text.h"
#include "hvx/wintypes.h"
#include "kernel/critsec.h"
#include "kernel/handles.h"
#include "winerror.h"

namespace hvx::internal {

// The steady-clock time `milliseconds` from now (not for INFINITE).
inline std::chrono::steady_clock::time_point DeadlineAfter(DWORD milliseconds) noexcept {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// Runs the body of a function that creates or opens a kernel object (`create` returns the
// HANDLE, null with the last error set, and may throw std::bad_alloc). An injected creation
// fault, or running out of memory, gives null with ERROR_NOT_ENOUGH_MEMORY.
template <class Create>
HANDLE GuardedCreation(Create&& create) noexcept {
    if (ShouldInjectFault(FaultKind::kObjectCreation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        return create();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// For the narrow twin of a creation function: open_wide(name as WCHAR text), the name
// given in UTF-8 (null stays null). Null with ERROR_NOT_ENOUGH_MEMORY when the copy fails.
template <class OpenWide>
HANDLE WithWideName(LPCSTR name, OpenWide&& open_wide) noexcept {
    if (name == nullptr) {
        return open_wide(nullptr);
    }
    try {
        const std::wstring wide = Utf8ToWide(name);
        return open_wide(wide.c_str());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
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

// The state `found` under a name, as a T when it is an object of `kind`; else null with
// the last error ERROR_INVALID_HANDLE, the platform's answer for a name taken by an object
// of another kind.
template <class T>
Ref<T> ListedAs(Ref<NamedState> found, HandleKind kind) noexcept {
    if (found->kind() != kind) {
        SetInvalidHandleError();
        return nullptr;
    }
    return Ref<T>::Adopt(static_cast<T*>(found.Detach()));
}

// The process's named objects (events and mutexes share one namespace, as on the
// platform). The lock is recursive: a state released under it unlists itself.
//
// A name can be reserved while its object is opened without the lock held (a named mutex
// may have to be locked for its creator, and no lock of the layer may be held then, as the
// caller may hold mutexes of its own). Threads looking the name up meanwhile wait.
class NameTable {
  public:
    // The table, made at the first call; null with ERROR_NOT_ENOUGH_MEMORY (and made at a
    // later call) when there is no memory for it.
    static NameTable* Get() noexcept;

    // Held with LockGuard for the calls below.
    RecursiveMutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

    // A new reference to the live state listed as `key`, or null. Waits, releasing the
    // lock, while another thread has the name reserved.
    Ref<NamedState> FindLocked(const std::wstring& key) noexcept REQUIRES(mutex_);

    // Reserves the unlisted name `key` for the caller. False when out of memory.
    bool ReserveLocked(const std::wstring& key) noexcept REQUIRES(mutex_);

    // Lists `state` as `key`, taking the place of a reservation or of a dying state. False
    // when out of memory (a reservation of `key` is then dropped).
    bool ListLocked(const std::wstring& key, NamedState* state) noexcept REQUIRES(mutex_);

    // Drops the caller's reservation of `key`.
    void CancelLocked(const std::wstring& key) noexcept REQUIRES(mutex_);

    void Unlist(NamedState* state) noexcept;

  private:
    RecursiveMutex mutex_;
    std::condition_variable_any reservation_ended_;
    std::unordered_map<std::wstring, NamedState*> states_ GUARDED_BY(mutex_);  // null: reserved
};

}  // namespace hvx::internal
