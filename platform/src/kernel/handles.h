// The layer's handles: a HANDLE is the address of a KernelObject, a reference-counted
// object with a kind. The handle table knows which addresses are open handles, so a null,
// closed or made-up value is rejected before anything is dereferenced.
//
// A part of the layer that hands out handles derives its object from KernelObject (one
// object per handle; handles of one named object share a state object of their own),
// adds its kind to HandleKind, and publishes the object with PublishHandle. Operations
// take a reference with ReferenceHandle for as long as they use the object, so a handle
// closed by another thread meanwhile does not free it under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "hvx/wintypes.h"

namespace hvx::internal {

// An intrusive reference count. Objects start with one reference, owned by whoever
// created them (usually adopted by a Ref).
class RefCounted {
  public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    void AddRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

    // Adds a reference unless the count already reached zero (the object is being
    // destroyed): how a table that holds the object without a reference hands it out.
    bool TryAddRef() const noexcept {
        uint32_t n = refs_.load(std::memory_order_relaxed);
        while (n != 0) {
            if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    void Release() const noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

  protected:
    virtual ~RefCounted() = default;

  private:
    mutable std::atomic<uint32_t> refs_{1};
};

// A counted reference to a RefCounted object.
template <class T>
class Ref {
  public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes over a reference the caller owns (e.g. of a new object).
    static Ref Adopt(T* object) noexcept {
        Ref r;
        r.ptr_ = object;
        return r;
    }
    // Adds a reference of its own.
    static Ref Share(T* object) noexcept {
        if (object != nullptr) {
            object->AddRef();
        }
        return Adopt(object);
    }
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) {
        if (ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <class U>
    Ref(Ref<U>&& other) noexcept : ptr_(other.Detach()) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() {
        if (ptr_ != nullptr) {
            ptr_->Release();
        }
    }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Gives up the reference without releasing it.
    T* Detach() noexcept { return std::exchange(ptr_, nullptr); }

  private:
    T* ptr_ = nullptr;
};

// What a handle designates. Other parts of the layer append their kinds.
enum class HandleKind : uint32_t {
    kEvent = 1,
    kMutex = 2,
};

// The object behind one handle.
class KernelObject : public RefCounted {
  public:
    explicit KernelObject(HandleKind kind) noexcept : kind_(kind) {}
    HandleKind kind() const noexcept { return kind_; }

    // Waits for the object (WaitForSingleObject). Objects that cannot be waited on keep
    // this: WAIT_FAILED with ERROR_INVALID_HANDLE.
    virtual DWORD Wait(DWORD milliseconds) noexcept;

    // Threads inside a wait on this object's state that it has not satisfied yet. Tests
    // use it to know that a waiter holds its reference before they close the handle.
    virtual uint32_t PendingWaits() const noexcept { return 0; }

  private:
    const HandleKind kind_;
};

// Enters `object` into the handle table, which then owns that reference; returns the
// handle, or null when the table cannot grow (ERROR_NOT_ENOUGH_MEMORY is set and the
// reference released).
HANDLE PublishHandle(Ref<KernelObject> object) noexcept;

// A new reference to the object of an open handle, or null (with ERROR_INVALID_HANDLE
// set) when `handle` is not open.
Ref<KernelObject> ReferenceHandle(HANDLE handle) noexcept;

// As above, and also null with ERROR_INVALID_HANDLE when the object is not of `kind`.
template <class T>
Ref<T> ReferenceHandleAs(HANDLE handle, HandleKind kind) noexcept;

// Sets ERROR_INVALID_HANDLE as the calling thread's last error.
void SetInvalidHandleError() noexcept;

// Removes `handle` from the table and drops the table's reference. False (with
// ERROR_INVALID_HANDLE set) when it was not open.
bool CloseHandleEntry(HANDLE handle) noexcept;

template <class T>
Ref<T> ReferenceHandleAs(HANDLE handle, HandleKind kind) noexcept {
    Ref<KernelObject> object = ReferenceHandle(handle);
    if (!object) {
        return nullptr;
    }
    if (object->kind() != kind) {
        SetInvalidHandleError();
        return nullptr;
    }
    return Ref<T>::Adopt(static_cast<T*>(object.Detach()));
}

}  // namespace hvx::internal
