// Events: auto- and manual-reset, optionally named within the process.
#include <new>

#include "core/locks.h"
#include "hvx/fault.h"
#include "hvx/kernel.h"
#include "hvx/lasterror.h"
#include "hvx/text.h"
#include "kernel/handles.h"
#include "kernel/names.h"
#include "winerror.h"

namespace hvx::internal {
namespace {

// The state shared by the handles of one event.
//
// Setting an auto-reset event while threads are blocked on it hands one of them a grant
// at once, so each SetEvent releases exactly one thread even when several sets come
// before the released threads run. A manual-reset set bumps a generation, so every thread
// blocked at that moment is released even if the event is reset straight after.
class EventState final : public NamedState {
  public:
    EventState(bool manual_reset, bool initial_state) noexcept
        : NamedState(HandleKind::kEvent), manual_reset_(manual_reset), signaled_(initial_state) {}

    DWORD Wait(DWORD milliseconds) noexcept {
        LockGuard lock(mutex_);
        if (TryConsumeLocked()) {
            return WAIT_OBJECT_0;
        }
        if (milliseconds == 0) {
            return WAIT_TIMEOUT;
        }
        const uint64_t generation = generation_;
        ++blocked_;
        bool ok = true;
        if (milliseconds == INFINITE) {
            while (!ReleasedLocked(generation)) {
                condition_.Wait(mutex_);
            }
        } else {
            const auto deadline = DeadlineAfter(milliseconds);
            while (ok && !ReleasedLocked(generation)) {
                // Released at the deadline still counts.
                ok = condition_.WaitUntil(mutex_, deadline) || ReleasedLocked(generation);
            }
        }
        --blocked_;
        if (!ok) {
            return WAIT_TIMEOUT;
        }
        if (!manual_reset_) {
            if (grants_ > 0) {
                --grants_;
            } else {
                signaled_ = false;
            }
        }
        return WAIT_OBJECT_0;
    }

    void Set() noexcept {
        LockGuard lock(mutex_);
        if (manual_reset_) {
            signaled_ = true;
            ++generation_;
            condition_.NotifyAll();
        } else if (blocked_ > grants_) {
            ++grants_;
            condition_.NotifyOne();
        } else {
            signaled_ = true;
        }
    }

    void Reset() noexcept {
        LockGuard lock(mutex_);
        signaled_ = false;
    }

    uint32_t Blocked() noexcept {
        LockGuard lock(mutex_);
        return blocked_;
    }

  private:
    // Whether a thread blocked since `generation` may go: set (or, manual-reset, set and
    // reset since), or handed a grant.
    bool ReleasedLocked(uint64_t generation) const noexcept REQUIRES(mutex_) {
        return manual_reset_ ? signaled_ || generation_ != generation : grants_ > 0 || signaled_;
    }

    // A thread arriving at a signalled event (or at a pending grant) passes at once.
    bool TryConsumeLocked() noexcept REQUIRES(mutex_) {
        if (manual_reset_) {
            return signaled_;
        }
        if (grants_ > 0) {
            --grants_;
            return true;
        }
        if (signaled_) {
            signaled_ = false;
            return true;
        }
        return false;
    }

    const bool manual_reset_;
    Mutex mutex_;
    ConditionVariable condition_;
    bool signaled_ GUARDED_BY(mutex_);
    uint32_t blocked_ GUARDED_BY(mutex_) = 0;     // threads waiting in the condition
    uint32_t grants_ GUARDED_BY(mutex_) = 0;      // auto-reset: releases handed out, not yet taken
    uint64_t generation_ GUARDED_BY(mutex_) = 0;  // manual-reset: sets so far
};

class EventObject final : public KernelObject {
  public:
    explicit EventObject(Ref<EventState> state) noexcept
        : KernelObject(HandleKind::kEvent), state_(std::move(state)) {}

    DWORD Wait(DWORD milliseconds) noexcept override { return state_->Wait(milliseconds); }
    uint32_t PendingWaits() const noexcept override { return state_->Blocked(); }
    EventState& state() const noexcept { return *state_; }

  private:
    Ref<EventState> state_;
};

// A new handle of `state`; null (last error set) when out of memory.
HANDLE PublishEvent(Ref<EventState> state) noexcept {
    auto* object = new (std::nothrow) EventObject(std::move(state));
    if (object == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return PublishHandle(Ref<KernelObject>::Adopt(object));
}

// Finds or lists the named event `key` under the table lock. `*existed` tells which.
Ref<EventState> FindOrListEvent(const std::wstring& key, bool manual_reset, bool initial_state,
                                bool* existed) noexcept {
    NameTable* const table = NameTable::Get();
    if (table == nullptr) {
        return nullptr;
    }
    NameTable& names = *table;
    LockGuard lock(names.mutex());
    Ref<NamedState> found = names.FindLocked(key);
    if (found) {
        *existed = true;
        return ListedAs<EventState>(std::move(found), HandleKind::kEvent);
    }
    auto state = Ref<EventState>::Adopt(new (std::nothrow) EventState(manual_reset, initial_state));
    if (!state || !names.ListLocked(key, state.get())) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *existed = false;
    return state;
}

HANDLE CreateEventInternal(LPCWSTR name, bool manual_reset, bool initial_state) noexcept {
    return GuardedCreation([&]() -> HANDLE {
        std::wstring key;
        bool named = false;
        if (!NormalizeObjectName(name, &key, &named)) {
            return nullptr;
        }
        bool existed = false;
        Ref<EventState> state = named ? FindOrListEvent(key, manual_reset, initial_state, &existed)
                                      : Ref<EventState>::Adopt(new (std::nothrow) EventState(
                                            manual_reset, initial_state));
        if (!state) {
            if (!named) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            }
            return nullptr;
        }
        HANDLE handle = PublishEvent(std::move(state));
        if (handle != nullptr) {
            SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        }
        return handle;
    });
}

}  // namespace
}  // namespace hvx::internal

using namespace hvx::internal;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
    return CreateEventInternal(name, manual_reset != FALSE, initial_state != FALSE);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name) {
    return WithWideName(name, [&](LPCWSTR wide) {
        return CreateEventW(attributes, manual_reset, initial_state, wide);
    });
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
    if ((flags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateEventW(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0,
                        (flags & CREATE_EVENT_INITIAL_SET) != 0, name);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    return GuardedCreation([&]() -> HANDLE {
        std::wstring key;
        bool named = false;
        if (!NormalizeObjectName(name, &key, &named)) {
            return nullptr;
        }
        if (!named) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        NameTable* const table = NameTable::Get();
        if (table == nullptr) {
            return nullptr;
        }
        NameTable& names = *table;
        LockGuard lock(names.mutex());
        Ref<NamedState> found = names.FindLocked(key);
        if (!found) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        Ref<EventState> state = ListedAs<EventState>(std::move(found), HandleKind::kEvent);
        return state ? PublishEvent(std::move(state)) : nullptr;
    });
}

BOOL SetEvent(HANDLE event) {
    Ref<EventObject> object = ReferenceHandleAs<EventObject>(event, HandleKind::kEvent);
    if (!object) {
        return FALSE;
    }
    object->state().Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    Ref<EventObject> object = ReferenceHandleAs<EventObject>(event, HandleKind::kEvent);
    if (!object) {
        return FALSE;
    }
    object->state().Reset();
    return TRUE;
}
