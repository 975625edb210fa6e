// Microsoft::WRL::ComPtr: a counted reference to a COM interface.
//
// Copying AddRefs, destruction and reassignment Release; moving transfers the reference
// without touching the count. operator& answers a helper that, converted to T** or
// void**, releases the current reference first, so `hr = Create(&sp)` never leaks; use
// GetAddressOf() to pass the slot without releasing.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "combaseapi.h"
#include "unknwn.h"
#include "winerror.h"

namespace Microsoft::WRL {

template <class T>
class ComPtr;

namespace Details {

// What &comptr answers: converts to the slot, releasing what the ComPtr held.
template <class T>
class ComPtrRef {
  public:
    using InterfaceType = typename T::InterfaceType;

    explicit ComPtrRef(T* ptr) noexcept : ptr_(ptr) {}

    operator InterfaceType**() const noexcept { return ptr_->ReleaseAndGetAddressOf(); }
    operator void**() const noexcept {
        return reinterpret_cast<void**>(ptr_->ReleaseAndGetAddressOf());
    }
    operator IUnknown**() const noexcept requires(!std::is_same_v<InterfaceType, IUnknown>) {
        static_assert(std::is_base_of_v<IUnknown, InterfaceType>, "not a COM interface");
        return reinterpret_cast<IUnknown**>(ptr_->ReleaseAndGetAddressOf());
    }
    // The ComPtr itself, emptied (as for a function that fills a ComPtr<T>*).
    operator T*() const noexcept {
        *ptr_ = nullptr;
        return ptr_;
    }

    InterfaceType* operator*() const noexcept { return ptr_->Get(); }
    InterfaceType* const* GetAddressOf() const noexcept { return ptr_->GetAddressOf(); }
    InterfaceType** ReleaseAndGetAddressOf() const noexcept {
        return ptr_->ReleaseAndGetAddressOf();
    }

  private:
    template <class>
    friend class Microsoft::WRL::ComPtr;
    T* ptr_;
};

}  // namespace Details

template <class T>
class ComPtr {
  public:
    using InterfaceType = T;

    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(U* other)
    noexcept : ptr_(other) { InternalAddRef(); }
    ComPtr(const ComPtr& other) noexcept : ptr_(other.ptr_) { InternalAddRef(); }
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(const ComPtr<U>& other)
    noexcept : ptr_(other.Get()) { InternalAddRef(); }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U>&& other)
    noexcept : ptr_(other.Detach()) {}

    ~ComPtr() { InternalRelease(); }

    ComPtr& operator=(std::nullptr_t) noexcept {
        InternalRelease();
        return *this;
    }
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr& operator=(U* other) noexcept {
        if (ptr_ != other) {
            ComPtr(other).Swap(*this);
        }
        return *this;
    }
    ComPtr& operator=(const ComPtr& other) noexcept {
        if (ptr_ != other.ptr_) {
            ComPtr(other).Swap(*this);
        }
        return *this;
    }
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr& operator=(const ComPtr<U>& other) noexcept {
        if (ptr_ != other.Get()) {
            ComPtr(other).Swap(*this);
        }
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr& operator=(ComPtr<U>&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }

    void Swap(ComPtr& other) noexcept { std::swap(ptr_, other.ptr_); }
    void Swap(ComPtr&& other) noexcept { std::swap(ptr_, other.ptr_); }

    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    T* Get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }

    Details::ComPtrRef<ComPtr<T>> operator&() noexcept {
        return Details::ComPtrRef<ComPtr<T>>(this);
    }

    // The slot itself; what it held is not released.
    T* const* GetAddressOf() const noexcept { return &ptr_; }
    T** GetAddressOf() noexcept { return &ptr_; }
    // Releases what is held, then answers the (now null) slot.
    T** ReleaseAndGetAddressOf() noexcept {
        InternalRelease();
        return &ptr_;
    }

    // Gives up the reference without releasing it.
    T* Detach() noexcept { return std::exchange(ptr_, nullptr); }
    // Takes over a reference the caller owns, releasing the one held before (also when
    // it is the same object: attaching coalesces the duplicate reference).
    void Attach(T* other) noexcept {
        if (ptr_ != nullptr) {
            ptr_->Release();
        }
        ptr_ = other;
    }
    // Releases; answers the count Release returned (0 when nothing was held).
    unsigned long Reset() noexcept { return InternalRelease(); }

    // Copies out an AddRef'ed pointer (null when empty). S_OK.
    HRESULT CopyTo(T** ptr) const noexcept {
        InternalAddRef();
        *ptr = ptr_;
        return S_OK;
    }
    // QueryInterface into *ptr; E_POINTER (with *ptr null) when empty.
    HRESULT CopyTo(REFIID riid, void** ptr) const noexcept {
        if (ptr_ == nullptr) {
            *ptr = nullptr;
            return E_POINTER;
        }
        return ptr_->QueryInterface(riid, ptr);
    }
    template <class U>
    HRESULT CopyTo(U** ptr) const noexcept {
        return CopyTo(__uuidof(U), reinterpret_cast<void**>(ptr));
    }

    // QueryInterface for U into *p, replacing what *p held (null on failure). E_POINTER
    // when this ComPtr is empty. p may be this very ComPtr.
    template <class U>
    HRESULT As(ComPtr<U>* p) const noexcept {
        return QueryInto(__uuidof(U), p);
    }
    template <class U>
    HRESULT As(Details::ComPtrRef<ComPtr<U>> p) const noexcept {
        return QueryInto(__uuidof(U), p.ptr_);
    }
    // The same for an interface named only by its id.
    HRESULT AsIID(REFIID riid, ComPtr<IUnknown>* p) const noexcept { return QueryInto(riid, p); }

  private:
    template <class U>
    HRESULT QueryInto(REFIID riid, ComPtr<U>* p) const noexcept {
        ComPtr<U> result;
        HRESULT hr = E_POINTER;
        if (ptr_ != nullptr) {
            hr = ptr_->QueryInterface(riid, reinterpret_cast<void**>(result.GetAddressOf()));
        }
        if (FAILED(hr)) {
            result.Detach();  // a failed QueryInterface owns nothing, whatever it wrote
        }
        *p = std::move(result);
        return hr;
    }

    void InternalAddRef() const noexcept {
        if (ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    unsigned long InternalRelease() noexcept {
        T* temp = std::exchange(ptr_, nullptr);
        return temp != nullptr ? temp->Release() : 0;
    }

    T* ptr_ = nullptr;
};

template <class T, class U>
requires std::is_convertible_v<T*, U*> || std::is_convertible_v<U*, T*>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
    return a.Get() == b.Get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) noexcept {
    return a.Get() == nullptr;
}
template <class T, class U>
requires std::is_convertible_v<T*, U*> || std::is_convertible_v<U*, T*>
bool operator<(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
    return a.Get() < b.Get();
}

}  // namespace Microsoft::WRL

// IID_PPV_ARGS(&comptr).
template <class T>
void** IID_PPV_ARGS_Helper(Microsoft::WRL::Details::ComPtrRef<T> pp) {
    static_assert(std::is_base_of_v<IUnknown, typename T::InterfaceType>,
                  "IID_PPV_ARGS needs a COM interface pointer");
    return static_cast<void**>(pp);
}
