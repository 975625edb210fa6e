// Media events.
//
// A stream queues and pulls one event per frame, so released events are kept for reuse,
// at hand on the releasing thread and on a shared free list sized by the event queues'
// depths, and handed out again by the next creation: steady streaming allocates nothing.
// A reused event is indistinguishable from a new one: its value and attributes are dropped
// at its last Release (which also releases what they referenced, as deletion would), it
// starts again with one reference, and it counts in MediaObjectsAlive() only while someone
// holds it. Each creation still asks for an injected creation fault.
#include "media/event.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/fault.h"
#include "core/locks.h"
#include "media/attributes.h"
#include "mfapi.h"

namespace hvx::media {
namespace {

class FreeEvents;

// A lock held for a few instructions at a time: a waiter spins, and yields once it has spun
// for a while (the holder may have been preempted).
class CAPABILITY("mutex") SpinLock {
  public:
    constexpr SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept ACQUIRE() {
        if (busy_.exchange(true, std::memory_order_acquire)) [[unlikely]] {
            Wait(busy_);
        }
    }
    // Without waiting: false while another thread holds it.
    bool try_lock() noexcept TRY_ACQUIRE(true) {
        return !busy_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept RELEASE() { busy_.store(false, std::memory_order_release); }

  private:
    static constexpr int kSpinsBeforeYield = 64;

    [[gnu::noinline]] static void Wait(std::atomic<bool>& busy) noexcept {
        int spins = 0;
        do {
            while (busy.load(std::memory_order_relaxed)) {
                if (++spins > kSpinsBeforeYield) {
                    sched_yield();
                }
            }
        } while (busy.exchange(true, std::memory_order_acquire));
    }

    std::atomic<bool> busy_{false};
};

// Type, extended type, status and value are fixed at creation; the attributes are not.
class MediaEvent final : public AttributesImpl<IMFMediaEvent> {
  public:
    MediaEvent() noexcept { PropVariantInit(&value_); }
    ~MediaEvent() { PropVariantClear(&value_); }
    MediaEvent(const MediaEvent&) = delete;
    MediaEvent& operator=(const MediaEvent&) = delete;

    // A new or reused event with the creator's one reference, or null.
    static MediaEvent* Create(MediaEventType type, REFGUID extended_type, HRESULT status) noexcept;

    // Makes a new or reused event what its creator asked for, with one reference.
    void Start(MediaEventType type, REFGUID extended_type, HRESULT status) noexcept {
        type_ = type;
        extended_type_ = extended_type;
        status_ = status;
        refs_.store(1, std::memory_order_relaxed);
        CountObjectCreated();
    }

    HRESULT SetValue(const PROPVARIANT* value) noexcept {
        // value_ is empty: a new event's, or cleared when the event was released.
        return value != nullptr && value->vt != VT_EMPTY ? PropVariantCopy(&value_, value) : S_OK;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QueryAttributes(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    STDMETHODIMP_(ULONG) Release() override {
        // The last reference, as an event's pull usually is: nobody else holds one to add
        // or drop, so it ends without a locked operation.
        if (refs_.load(std::memory_order_acquire) == 1) {
            refs_.store(0, std::memory_order_relaxed);
            Retire();
            return 0;
        }
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            Retire();
        }
        return left;
    }

    STDMETHODIMP GetType(MediaEventType* pmet) override {
        if (pmet == nullptr) {
            return E_POINTER;
        }
        *pmet = type_;
        return S_OK;
    }

    STDMETHODIMP GetExtendedType(GUID* pguidExtendedType) override {
        if (pguidExtendedType == nullptr) {
            return E_POINTER;
        }
        *pguidExtendedType = extended_type_;
        return S_OK;
    }

    STDMETHODIMP GetStatus(HRESULT* phrStatus) override {
        if (phrStatus == nullptr) {
            return E_POINTER;
        }
        *phrStatus = status_;
        return S_OK;
    }

    STDMETHODIMP GetValue(PROPVARIANT* pvValue) override {
        if (pvValue == nullptr) {
            return E_POINTER;
        }
        return PropVariantCopy(pvValue, &value_);
    }

  private:
    // Out of line: a creation that reuses an event saves no registers for it.
    [[gnu::noinline]] static MediaEvent* Allocate() noexcept {
        return new (std::nothrow) MediaEvent();
    }

    // The last reference is gone: drop what the event carries, then keep it for reuse or
    // delete it.
    void Retire() noexcept;

    friend class FreeEvents;
    friend struct EventCache;

    // Together and small: a frame's event is touched at creation and release only here
    // and in the first bytes of the object, a line or two, where a deep queue's events
    // are long out of the cache.
    std::atomic<ULONG> refs_{0};
    MediaEventType type_ = MEUnknown;
    HRESULT status_ = S_OK;
    // Only on the first event of a chain on the free list: the chain's length.
    uint32_t chain_length_ = 0;
    // While the event is in use, its extended type; while it waits for reuse, where it is
    // kept: the next event of its chain (in a thread's cache, or one chain of the free
    // list) and, on a chain's first event on the free list, the next chain. Start
    // overwrites the links.
    struct FreeLinks {
        MediaEvent* next;
        MediaEvent* next_chain;
    };
    union {
        GUID extended_type_{};
        FreeLinks links_;
    };
    PROPVARIANT value_;
};

// Released events waiting for reuse, as chains of events, behind a spin lock: each holder
// only moves a chain or two, so a waiter never spins for long. Emptied, and closed to
// further events, when the layer unloads.
//
// How many it keeps follows the event queues: kBaseCapacity, plus what each live queue has
// reserved, which is as many events as that queue has ever held at once (rounded up to
// kReserveStep). A queue that fills to depth N and drains gives its N events back here,
// and filling it to N again takes them back: a producer that runs ahead allocates nothing
// once its queue has been that deep, whatever the depth. The bound: the list never holds
// more than the live queues once held at their deepest, memory those moments needed
// anyway; and a queue withdraws its reserve when it is shut down or destroyed, so the
// events kept for it go back to the heap with it. Each thread's cache (EventCache) keeps
// at most kCachedEvents more.
class FreeEvents {
  public:
    constexpr FreeEvents() = default;
    ~FreeEvents();
    FreeEvents(const FreeEvents&) = delete;
    FreeEvents& operator=(const FreeEvents&) = delete;

    // The first chain, or null; *length its events. Without waiting: also null while
    // another thread holds the list.
    MediaEvent* TakeChain(bool wait, size_t* length) noexcept {
        if (wait) {
            lock_.lock();
        } else if (!lock_.try_lock()) {
            return nullptr;
        }
        MediaEvent* chain = head_;
        if (chain != nullptr) {
            head_ = chain->links_.next_chain;
            *length = chain->chain_length_;
            count_ -= *length;
        }
        lock_.unlock();
        return chain;
    }

    // Keeps the chain of length events (linked by links_.next, ending in null) as far as
    // the capacity allows and deletes the rest; deletes it all once the list is closed.
    void GiveChain(MediaEvent* chain, size_t length) noexcept {
        MediaEvent* excess = chain;
        {
            Guard guard(lock_);
            const size_t room = closed_ || count_ >= capacity_ ? 0 : capacity_ - count_;
            if (room > 0) {
                if (length > room) {
                    excess = Cut(chain, room);
                    length = room;
                } else {
                    excess = nullptr;
                }
                chain->links_.next_chain = head_;
                chain->chain_length_ = static_cast<uint32_t>(length);
                head_ = chain;
                count_ += length;
            }
        }
        DeleteChain(excess);
    }

    void Reserve(size_t events) noexcept {
        Guard guard(lock_);
        capacity_ += events;
    }

    // Lowers the capacity by what Reserve added and deletes the events now beyond it.
    void Withdraw(size_t events) noexcept {
        MediaEvent* excess = nullptr;
        {
            Guard guard(lock_);
            capacity_ -= events;
            // The most recently kept go: whole chains, and the end of the one that
            // straddles the capacity (the walk is as long as that chain).
            while (count_ > capacity_) {
                MediaEvent* chain = head_;
                head_ = chain->links_.next_chain;
                count_ -= chain->chain_length_;
                if (count_ < capacity_) {
                    const size_t keep = capacity_ - count_;  // fewer than the chain holds
                    MediaEvent* rest = Cut(chain, keep);
                    chain->chain_length_ = static_cast<uint32_t>(keep);
                    chain->links_.next_chain = head_;
                    head_ = chain;
                    count_ += keep;
                    chain = rest;
                }
                chain->links_.next_chain = excess;
                excess = chain;
            }
        }
        while (excess != nullptr) {
            DeleteChain(std::exchange(excess, excess->links_.next_chain));
        }
    }

  private:
    static constexpr size_t kBaseCapacity = 64;

    using Guard = internal::LockGuard<SpinLock>;

    static void DeleteChain(MediaEvent* event) noexcept {
        while (event != nullptr) {
            delete std::exchange(event, event->links_.next);
        }
    }

    // Ends the chain after its first keep events (at least one) and returns the rest.
    static MediaEvent* Cut(MediaEvent* chain, size_t keep) noexcept {
        MediaEvent* last = chain;
        for (; keep > 1; --keep) {
            last = last->links_.next;
        }
        return std::exchange(last->links_.next, nullptr);
    }

    SpinLock lock_;
    bool closed_ GUARDED_BY(lock_) = false;
    size_t count_ GUARDED_BY(lock_) = 0;
    size_t capacity_ GUARDED_BY(lock_) = kBaseCapacity;
    MediaEvent* head_ GUARDED_BY(lock_) = nullptr;  // chains linked by links_.next_chain
};

constinit FreeEvents g_free_events;

// The most a thread keeps at hand, and the longest chain it gives the free list.
constexpr size_t kCachedEvents = 32;

// Whether a thread's exit gives its events at hand back (the thread keeps none otherwise).
enum CacheState : uint8_t { kUnhooked, kHooked, kExited };

// A thread's events at hand, linked by links_.next.
struct CachedEvents {
    MediaEvent* head;
    size_t count;
    CacheState state;
};
constinit thread_local CachedEvents t_event_cache
    [[gnu::tls_model("initial-exec")]] = {nullptr, kCachedEvents, kUnhooked};

// Released events at hand for the calling thread's next creations. A thread that creates
// and releases its own events, as one streaming on its own does, never touches the free
// list; threads that only create or only release (a producer and a consumer) take and
// give chains of up to kCachedEvents there, so that they meet on it once a chain instead
// of twice an event. The thread's exit gives what it holds back to the free list.
struct EventCache {
    // Inline for the frame path: a pop or a push is a few loads and stores.
    static MediaEvent* Pop(bool wait) noexcept {
        CachedEvents& cache = t_event_cache;
        if (cache.head == nullptr && !Refill(wait)) [[unlikely]] {
            return nullptr;
        }
        MediaEvent* event = cache.head;
        cache.head = event->links_.next;
        --cache.count;
        return event;
    }
    static void Push(MediaEvent* event) noexcept {
        CachedEvents& cache = t_event_cache;
        // count is kCachedEvents, too, before the thread's exit is hooked and after it.
        if (cache.count >= kCachedEvents) [[unlikely]] {
            PushSlow(event);
            return;
        }
        event->links_.next = cache.head;
        cache.head = event;
        ++cache.count;
    }

    // Gives the calling thread's events to the free list; its later releases go there
    // directly, and its creations find none at hand. For the thread's exit and the
    // layer's unload.
    static void GiveBack() noexcept {
        CachedEvents& cache = t_event_cache;
        MediaEvent* events = std::exchange(cache.head, nullptr);
        const size_t count = std::exchange(cache.count, kCachedEvents);
        cache.state = kExited;
        if (events != nullptr) {  // only a hooked thread holds any
            g_free_events.GiveChain(events, count);
        }
    }

    [[gnu::noinline]] static bool Refill(bool wait) noexcept;
    [[gnu::noinline]] static void PushSlow(MediaEvent* event) noexcept;
    // Makes sure the thread's exit gives its events back: false when it cannot (the
    // thread then keeps none at hand).
    static bool Hook() noexcept;
};

// The key whose destructor gives an exiting thread's cache back.
class CacheExitKey {
  public:
    CacheExitKey() noexcept : made_(pthread_key_create(&key_, &ThreadExits) == 0) {}

    // Whether the calling thread's exit will run the destructor.
    bool Hook(void* value) const noexcept {
        // The key's value must not be null for its destructor to run.
        return made_ && pthread_setspecific(key_, value) == 0;
    }

  private:
    static void ThreadExits(void*) noexcept { EventCache::GiveBack(); }

    pthread_key_t key_{};
    bool made_;
};

bool EventCache::Hook() noexcept {
    CachedEvents& cache = t_event_cache;
    if (cache.state == kUnhooked) {
        static const CacheExitKey key;  // made at the first need, whenever that is
        const bool hooked = key.Hook(&cache);
        cache.state = hooked ? kHooked : kExited;
        if (hooked) {
            cache.count = 0;
        }
    }
    return cache.state == kHooked;
}

bool EventCache::Refill(bool wait) noexcept {
    if (!Hook()) {
        return false;
    }
    CachedEvents& cache = t_event_cache;
    size_t length = 0;
    MediaEvent* chain = g_free_events.TakeChain(wait, &length);
    if (chain == nullptr) {
        return false;
    }
    cache.head = chain;
    cache.count = length;
    return true;
}

void EventCache::PushSlow(MediaEvent* event) noexcept {
    event->links_.next = nullptr;
    if (!Hook()) {
        g_free_events.GiveChain(event, 1);
        return;
    }
    CachedEvents& cache = t_event_cache;
    if (cache.head != nullptr) {  // full: the free list takes the lot
        g_free_events.GiveChain(cache.head, cache.count);
    }
    cache.head = event;
    cache.count = 1;
}

FreeEvents::~FreeEvents() {
    // The unloading thread's events too; other threads' go when they exit.
    EventCache::GiveBack();
    MediaEvent* kept = nullptr;
    {
        Guard guard(lock_);
        closed_ = true;
        kept = std::exchange(head_, nullptr);
        count_ = 0;
    }
    while (kept != nullptr) {
        DeleteChain(std::exchange(kept, kept->links_.next_chain));
    }
}

MediaEvent* MediaEvent::Create(MediaEventType type, REFGUID extended_type,
                               HRESULT status) noexcept {
    if (internal::ShouldInjectFaultInline(FaultKind::kObjectCreation)) {
        return nullptr;
    }
    MediaEvent* event = EventCache::Pop(true);
    if (event == nullptr) [[unlikely]] {
        event = Allocate();
        if (event == nullptr) {
            return nullptr;
        }
    }
    event->Start(type, extended_type, status);
    return event;
}

// Every creation but the frame path's (see CreateMediaEvent).
[[gnu::noinline]] HRESULT CreateWithValue(MediaEventType type, REFGUID extended_type,
                                          HRESULT status, const PROPVARIANT* value,
                                          IMFMediaEvent** ppEvent) noexcept {
    Ref<MediaEvent> event(MediaEvent::Create(type, extended_type, status));
    if (event.get() == nullptr) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = event->SetValue(value);
    if (FAILED(hr)) {
        return hr;
    }
    *ppEvent = event.detach();
    return S_OK;
}

void MediaEvent::Retire() noexcept {
    if (value_.vt != VT_EMPTY) {  // most events carry no value
        PropVariantClear(&value_);
    }
    const bool reusable = store_.ResetForReuse();
    CountObjectDestroyed();
    if (reusable) {
        EventCache::Push(this);
    } else {
        delete this;
    }
}

}  // namespace

void ReserveEventReuse(size_t events) noexcept {
    g_free_events.Reserve(events);
}

void WithdrawEventReuse(size_t events) noexcept {
    g_free_events.Withdraw(events);
}

HRESULT CreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                         const PROPVARIANT* value, IMFMediaEvent** ppEvent) noexcept {
    *ppEvent = nullptr;
    // The frame path's creation: no value, no fault plan armed and an event free at once.
    // It calls nothing, so that it costs no more than the few stores it makes.
    if ((value == nullptr || value->vt == VT_EMPTY) &&
        !internal::g_fault_armed.load(std::memory_order_acquire)) [[likely]] {
        if (MediaEvent* event = EventCache::Pop(false)) {
            event->Start(type, extended_type, status);
            *ppEvent = event;
            return S_OK;
        }
    }
    return CreateWithValue(type, extended_type, status, value, ppEvent);
}

}  // namespace hvx::media

extern "C" HVX_API HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType,
                                              HRESULT hrStatus, const PROPVARIANT* pvValue,
                                              IMFMediaEvent** ppEvent) {
    if (ppEvent == nullptr) {
        return E_POINTER;
    }
    return hvx::media::CreateMediaEvent(met, guidExtendedType, hrStatus, pvValue, ppEvent);
}
