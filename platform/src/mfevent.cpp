// Media events.
//
// A stream queues and pulls one event per frame, so released events are kept on a free
// list, sized by the event queues' depths, and handed out again by the next creation:
// steady streaming allocates nothing. A reused event is indistinguishable from a new one:
// its value and attributes are dropped at its last Release (which also releases what they
// referenced, as deletion would), it starts again with one reference, and it counts in
// MediaObjectsAlive() only while someone holds it. Each creation still asks for an
// injected creation fault.
#include "mfevent.h"

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <utility>

#include "fault_internal.h"
#include "mfapi.h"
#include "mfattributes_store.h"

namespace hvx::media {
namespace {

class FreeEvents;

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

    std::atomic<ULONG> refs_{0};
    MediaEvent* next_free_ = nullptr;  // the next event on the free list while this one is there
    MediaEventType type_ = MEUnknown;
    GUID extended_type_{};
    HRESULT status_ = S_OK;
    PROPVARIANT value_;
};

// Released events waiting for reuse, behind a spin lock: each holder only moves a pointer
// or two, so a waiter never spins for long (and yields if the holder was preempted).
// Emptied, and closed to further events, when the layer unloads.
//
// How many it keeps follows the event queues: kBaseCapacity, plus what each live queue has
// reserved, which is as many events as that queue has ever held at once (rounded up to
// kReserveStep). A queue that fills to depth N and drains gives its N events back here,
// and filling it to N again takes them back: a producer that runs ahead allocates nothing
// once its queue has been that deep, whatever the depth. The bound: the list never holds
// more than the live queues once held at their deepest, memory those moments needed
// anyway; and a queue withdraws its reserve when it is shut down or destroyed, so the
// events kept for it go back to the heap with it.
class FreeEvents {
  public:
    constexpr FreeEvents() = default;
    ~FreeEvents() {
        MediaEvent* kept = nullptr;
        {
            Guard guard(*this);
            closed_ = true;
            kept = std::exchange(head_, nullptr);
            count_ = 0;
        }
        DeleteChain(kept);
    }
    FreeEvents(const FreeEvents&) = delete;
    FreeEvents& operator=(const FreeEvents&) = delete;

    // An event to reuse, or null.
    MediaEvent* Pop() noexcept {
        Guard guard(*this);
        return PopLocked();
    }

    // Pop without waiting: null also while another thread holds the list.
    MediaEvent* TryPop() noexcept {
        if (busy_.exchange(true, std::memory_order_acquire)) {
            return nullptr;
        }
        MediaEvent* event = PopLocked();
        busy_.store(false, std::memory_order_release);
        return event;
    }

    // False when the list is full or closed: the caller deletes the event.
    bool Push(MediaEvent* event) noexcept {
        Guard guard(*this);
        if (closed_ || count_ >= capacity_) {
            return false;
        }
        event->next_free_ = head_;
        head_ = event;
        ++count_;
        return true;
    }

    void Reserve(size_t events) noexcept {
        Guard guard(*this);
        capacity_ += events;
    }

    // Lowers the capacity by what Reserve added and deletes the events now beyond it.
    void Withdraw(size_t events) noexcept {
        MediaEvent* excess = nullptr;
        {
            Guard guard(*this);
            capacity_ -= events;
            if (count_ > capacity_) {
                // The most recently kept ones go: the walk is as long as the excess.
                excess = head_;
                MediaEvent* last = head_;
                for (size_t n = count_ - capacity_; n > 1; --n) {
                    last = last->next_free_;
                }
                head_ = std::exchange(last->next_free_, nullptr);
                count_ = capacity_;
            }
        }
        DeleteChain(excess);
    }

  private:
    static constexpr size_t kBaseCapacity = 64;
    static constexpr int kSpinsBeforeYield = 64;

    class Guard {
      public:
        explicit Guard(FreeEvents& list) noexcept : busy_(list.busy_) {
            if (busy_.exchange(true, std::memory_order_acquire)) [[unlikely]] {
                Wait(busy_);
            }
        }
        ~Guard() { busy_.store(false, std::memory_order_release); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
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

        std::atomic<bool>& busy_;
    };

    MediaEvent* PopLocked() noexcept {
        MediaEvent* event = head_;
        if (event != nullptr) {
            head_ = event->next_free_;
            --count_;
        }
        return event;
    }

    static void DeleteChain(MediaEvent* event) noexcept {
        while (event != nullptr) {
            delete std::exchange(event, event->next_free_);
        }
    }

    std::atomic<bool> busy_{false};
    bool closed_ = false;
    size_t count_ = 0;
    size_t capacity_ = kBaseCapacity;
    MediaEvent* head_ = nullptr;
};

constinit FreeEvents g_free_events;

MediaEvent* MediaEvent::Create(MediaEventType type, REFGUID extended_type,
                               HRESULT status) noexcept {
    if (internal::ShouldInjectFaultInline(FaultKind::kObjectCreation)) {
        return nullptr;
    }
    MediaEvent* event = g_free_events.Pop();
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
    if (!reusable || !g_free_events.Push(this)) {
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
        if (MediaEvent* event = g_free_events.TryPop()) {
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
