// Plumbing shared by the media objects of this layer: the live-object count, reference
// counting, the recursive store lock and small containers that never throw.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/thread_annotations.h"
#include "hvx/fault.h"
#include "hvx/wintypes.h"
#include "kernel/critsec.h"
#include "unknwn.h"
#include "winerror.h"

namespace hvx::media {

// The layer's live media objects, hvx::MediaObjectsAlive(), counted per thread: events
// count themselves at each creation and release, one of each per frame, and a shared
// count would cost a locked operation for each. A thread's count is its creations less
// its releases (negative on a thread that releases what another made); the sum over the
// threads, with what exited threads left, is the count. Inline for the frame path.
struct LiveCount {
    std::atomic<int64_t> count{0};  // written by its thread only
    bool in_use = false;            // guarded by the list's lock
    LiveCount* next = nullptr;      // every slot made, never removed
};

// The calling thread's slot, or null before its first count (and after its exit).
extern constinit thread_local LiveCount* t_live_count [[gnu::tls_model("initial-exec")]];

// Gives the calling thread a slot and counts delta in it (or, without one, in the
// shared count).
void AdjustLiveCountSlow(int64_t delta) noexcept;

inline void AdjustLiveCount(int64_t delta) noexcept {
    if (LiveCount* slot = t_live_count) [[likely]] {
        // Only this thread writes it: no locked operation needed.
        slot->count.store(slot->count.load(std::memory_order_relaxed) + delta,
                          std::memory_order_relaxed);
        return;
    }
    AdjustLiveCountSlow(delta);
}

inline void CountObjectCreated() noexcept {
    AdjustLiveCount(1);
}

inline void CountObjectDestroyed() noexcept {
    AdjustLiveCount(-1);
}

// Counts its owner in hvx::MediaObjectsAlive() for the owner's whole lifetime.
class LiveObject {
  public:
    LiveObject() noexcept { CountObjectCreated(); }
    ~LiveObject() { CountObjectDestroyed(); }
    LiveObject(const LiveObject&) = delete;
    LiveObject& operator=(const LiveObject&) = delete;
};

// AddRef/Release for an object that implements the interfaces of Base. The object
// starts with one reference (the creator's) and deletes itself at the last Release.
template <class Base>
class RefCounted : public Base {
  public:
    STDMETHODIMP_(ULONG) AddRef() override {
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) [[unlikely]] {
            Destroy();
        }
        return left;
    }

  protected:
    RefCounted() = default;
    virtual ~RefCounted() = default;

  private:
    // Out of line, so that a Release that leaves the object alive saves no registers for
    // the destructor's sake.
    [[gnu::noinline]] void Destroy() noexcept { delete this; }

    std::atomic<ULONG> refs_{1};
    LiveObject live_;
};

// Whether riid names IUnknown or one of the interfaces listed (all bases of T).
template <class... Interfaces>
bool IsOneOf(REFIID riid) {
    return riid == __uuidof(IUnknown) || ((riid == __uuidof(Interfaces)) || ...);
}

// QueryInterface for an object whose interfaces are Primary and the Others it derives
// from (IUnknown is always answered): E_POINTER, E_NOINTERFACE with *ppv null.
template <class Primary, class... Others>
HRESULT QueryInterfaceAs(Primary* self, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (IsOneOf<Primary, Others...>(riid)) {
        *ppv = self;
        self->AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Sets *out to a new reference to p.
template <class T>
T* NewRef(T* p) {
    if (p != nullptr) {
        p->AddRef();
    }
    return p;
}

template <class T>
void SafeRelease(T*& p) {
    if (p != nullptr) {
        T* old = p;
        p = nullptr;
        old->Release();
    }
}

// A counted reference owned by a scope.
template <class T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* adopted) : p_(adopted) {}
    ~Ref() { SafeRelease(p_); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** put() {
        SafeRelease(p_);
        return &p_;
    }
    T* detach() { return std::exchange(p_, nullptr); }
    void reset(T* adopted = nullptr) {
        T* old = std::exchange(p_, adopted);
        if (old != nullptr) {
            old->Release();
        }
    }

  private:
    T* p_ = nullptr;
};

// A recursive lock whose unlock by a thread that does not hold it is an error rather
// than undefined behaviour (IMFAttributes::UnlockStore is callable by anyone). A
// critical section: uncontended, one compare-and-swap to lock and a plain store to unlock,
// inline, where a mutex costs two library calls and the owner check two more.
class CAPABILITY("mutex") RecursiveLock {
  public:
    RecursiveLock() noexcept {
        internal::InitializeSection(&section_, internal::kDefaultSpinCount);
    }
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    // The analysis does not count entries: within one function, take it once.
    void lock() noexcept ACQUIRE() { internal::EnterSection(&section_); }

    // Whether some thread holds the lock (a hint only, unless the caller knows no other
    // thread can take it meanwhile).
    bool held() noexcept { return internal::Owner(&section_).load(std::memory_order_relaxed) != 0; }

    // False when the calling thread does not hold the lock.
    bool unlock() noexcept RELEASE() { return internal::LeaveSection(&section_); }

  private:
    CRITICAL_SECTION section_;
};

class SCOPED_CAPABILITY ScopedLock {
  public:
    explicit ScopedLock(RecursiveLock& lock) noexcept ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~ScopedLock() RELEASE() { lock_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    RecursiveLock& lock_;
};

// Heap storage for n trivially copyable T, or null when out of memory (or told to fail).
template <class T>
T* AllocateArray(size_t n) noexcept {
    if (hvx::ShouldInjectFault(hvx::FaultKind::kAllocation)) {
        return nullptr;
    }
    return static_cast<T*>(::operator new(n * sizeof(T), std::nothrow));
}

template <class T>
void FreeArray(T* p) noexcept {
    ::operator delete(static_cast<void*>(p));
}

// A vector of trivially copyable T that keeps its first N elements inline, so that small
// lists cost no allocation. Growth failure is a status, never an exception. Owns nothing
// that T points to.
template <class T, uint32_t N>
class InlineVector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    InlineVector() = default;
    ~InlineVector() { FreeHeap(); }
    InlineVector(const InlineVector&) = delete;
    InlineVector& operator=(const InlineVector&) = delete;

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](uint32_t i) { return data_[i]; }
    const T& operator[](uint32_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    // E_OUTOFMEMORY when the storage cannot grow to n elements.
    HRESULT Reserve(uint32_t n) {
        if (n <= capacity_) {
            return S_OK;
        }
        T* grown = AllocateArray<T>(n);
        if (grown == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(static_cast<void*>(grown), static_cast<const void*>(data_), size_ * sizeof(T));
        FreeHeap();
        data_ = grown;
        capacity_ = n;
        return S_OK;
    }

    HRESULT PushBack(const T& value) {
        if (size_ == capacity_) {
            HRESULT hr = Reserve(capacity_ * 2);
            if (FAILED(hr)) {
                return hr;
            }
        }
        data_[size_++] = value;
        return S_OK;
    }

    void EraseAt(uint32_t i) {
        std::memmove(static_cast<void*>(data_ + i), static_cast<const void*>(data_ + i + 1),
                     (size_ - i - 1) * sizeof(T));
        --size_;
    }

    void Clear() { size_ = 0; }
    // Whether the vector is empty and has its first storage, as a new one.
    bool IsNew() const { return size_ == 0 && IsInline(); }
    // Empties the vector and gives back grown storage: as new.
    void Reset() {
        size_ = 0;
        FreeHeap();
    }

    // Exchanges the contents (elements and storage) of the two vectors.
    void Swap(InlineVector& other) noexcept {
        InlineVector tmp;
        tmp.TakeFrom(*this);
        TakeFrom(other);
        other.TakeFrom(tmp);
    }

  private:
    bool IsInline() const { return data_ == inline_; }
    void FreeHeap() {
        if (!IsInline()) {
            FreeArray(data_);
        }
        data_ = inline_;
        capacity_ = N;
    }
    // Moves other's contents into this empty vector and leaves other empty.
    void TakeFrom(InlineVector& other) noexcept {
        FreeHeap();
        if (other.IsInline()) {
            std::memcpy(static_cast<void*>(inline_), static_cast<const void*>(other.inline_),
                        other.size_ * sizeof(T));
        } else {
            data_ = other.data_;
            capacity_ = other.capacity_;
            other.data_ = other.inline_;
            other.capacity_ = N;
        }
        size_ = other.size_;
        other.size_ = 0;
    }

    T inline_[N];
    T* data_ = inline_;
    uint32_t capacity_ = N;
    uint32_t size_ = 0;
};

// A first-in first-out ring of pointers with N slots inline. Owns no pointee. Its
// capacity is a power of two, so that a slot's index is a mask away, not a division.
template <class T, uint32_t N>
class PtrRing {
    static_assert(N > 0 && (N & (N - 1)) == 0);

  public:
    PtrRing() = default;
    ~PtrRing() { FreeHeap(); }
    PtrRing(const PtrRing&) = delete;
    PtrRing& operator=(const PtrRing&) = delete;

    bool empty() const { return count_ == 0; }
    uint32_t size() const { return count_; }
    // Whether PushBack can add one without growing (and so cannot fail).
    bool HasRoom() const { return count_ < capacity_; }

    HRESULT PushBack(T* p) {
        HRESULT hr = EnsureRoom();
        if (FAILED(hr)) {
            return hr;
        }
        buf_[(head_ + count_) & (capacity_ - 1)] = p;
        ++count_;
        return S_OK;
    }

    HRESULT PushFront(T* p) {
        HRESULT hr = EnsureRoom();
        if (FAILED(hr)) {
            return hr;
        }
        head_ = (head_ - 1) & (capacity_ - 1);
        buf_[head_] = p;
        ++count_;
        return S_OK;
    }

    T* PopFront() {
        T* p = buf_[head_];
        head_ = (head_ + 1) & (capacity_ - 1);
        --count_;
        return p;
    }

    // Exchanges the contents (pointers and storage) of the two rings.
    void Swap(PtrRing& other) noexcept {
        PtrRing tmp;
        tmp.TakeFrom(*this);
        TakeFrom(other);
        other.TakeFrom(tmp);
    }

  private:
    // Moves other's contents into this empty ring and leaves other empty.
    void TakeFrom(PtrRing& other) noexcept {
        FreeHeap();
        if (other.buf_ == other.inline_) {
            std::memcpy(static_cast<void*>(inline_), static_cast<const void*>(other.inline_),
                        sizeof(inline_));
        } else {
            buf_ = other.buf_;
            capacity_ = other.capacity_;
            other.buf_ = other.inline_;
            other.capacity_ = N;
        }
        head_ = other.head_;
        count_ = other.count_;
        other.head_ = 0;
        other.count_ = 0;
    }

    HRESULT EnsureRoom() {
        if (count_ < capacity_) {
            return S_OK;
        }
        const uint32_t grown_capacity = capacity_ * 2;
        T** grown = AllocateArray<T*>(grown_capacity);
        if (grown == nullptr) {
            return E_OUTOFMEMORY;
        }
        for (uint32_t i = 0; i < count_; ++i) {
            grown[i] = buf_[(head_ + i) & (capacity_ - 1)];
        }
        FreeHeap();
        buf_ = grown;
        capacity_ = grown_capacity;
        head_ = 0;
        return S_OK;
    }
    void FreeHeap() {
        if (buf_ != inline_) {
            FreeArray(buf_);
        }
        buf_ = inline_;
        capacity_ = N;
    }

    T* inline_[N];
    T** buf_ = inline_;
    uint32_t capacity_ = N;
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

// Creates a T with fault injection for object creation; null when it fails.
template <class T, class... Args>
T* NewObject(Args&&... args) noexcept {
    if (hvx::ShouldInjectFault(hvx::FaultKind::kObjectCreation)) {
        return nullptr;
    }
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

}  // namespace hvx::media
