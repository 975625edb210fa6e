// Media events.
//
// A stream queues and pulls one event per frame, so released events are kept on a small
// free list and handed out again by the next creation: steady streaming allocates
// nothing. A reused event is indistinguishable from a new one: its value and attributes
// are dropped at its last Release (which also releases what they referenced, as deletion
// would), it starts again with one reference, and it counts in MediaObjectsAlive() only
// while someone holds it. Each creation still asks for an injected creation fault.
#include "mfevent.h"

#include <sched.h>

#include <atomic>

#include "mfapi.h"
#include "mfattributes_store.h"

namespace hvx::media {
namespace {

// Type, extended type, status and value are fixed at creation; the attributes are not.
class MediaEvent final : public AttributesImpl<IMFMediaEvent> {
  public:
    MediaEvent() noexcept { PropVariantInit(&value_); }
    ~MediaEvent() { PropVariantClear(&value_); }
    MediaEvent(const MediaEvent&) = delete;
    MediaEvent& operator=(const MediaEvent&) = delete;

    // A new or reused event with the creator's one reference, or null.
    static MediaEvent* Create(MediaEventType type, REFGUID extended_type, HRESULT status) noexcept;

    HRESULT SetValue(const PROPVARIANT* value) noexcept {
        return value != nullptr ? PropVariantCopy(&value_, value) : S_OK;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QueryAttributes(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    STDMETHODIMP_(ULONG) Release() override {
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
    // The last reference is gone: drop what the event carries, then keep it for reuse or
    // delete it.
    void Retire() noexcept;

    std::atomic<ULONG> refs_{0};
    MediaEventType type_ = MEUnknown;
    GUID extended_type_{};
    HRESULT status_ = S_OK;
    PROPVARIANT value_;
};

// Released events waiting for reuse, at most kCapacity of them, behind a spin lock: each
// holder only moves one pointer, so a waiter never spins for long (and yields if the
// holder was preempted). Emptied, and closed to further events, when the layer unloads.
class FreeEvents {
  public:
    constexpr FreeEvents() = default;
    ~FreeEvents() {
        MediaEvent* kept[kCapacity];
        uint32_t count = 0;
        {
            Guard guard(*this);
            closed_ = true;
            count = count_;
            for (uint32_t i = 0; i < count; ++i) {
                kept[i] = slots_[i];
            }
            count_ = 0;
        }
        for (uint32_t i = 0; i < count; ++i) {
            delete kept[i];
        }
    }
    FreeEvents(const FreeEvents&) = delete;
    FreeEvents& operator=(const FreeEvents&) = delete;

    // An event to reuse, or null.
    MediaEvent* Pop() noexcept {
        Guard guard(*this);
        return count_ > 0 ? slots_[--count_] : nullptr;
    }

    // False when the list is full or closed: the caller deletes the event.
    bool Push(MediaEvent* event) noexcept {
        Guard guard(*this);
        if (closed_ || count_ == kCapacity) {
            return false;
        }
        slots_[count_++] = event;
        return true;
    }

  private:
    static constexpr uint32_t kCapacity = 64;
    static constexpr int kSpinsBeforeYield = 64;

    class Guard {
      public:
        explicit Guard(FreeEvents& list) noexcept : busy_(list.busy_) {
            int spins = 0;
            while (busy_.exchange(true, std::memory_order_acquire)) {
                while (busy_.load(std::memory_order_relaxed)) {
                    if (++spins > kSpinsBeforeYield) {
                        sched_yield();
                    }
                }
            }
        }
        ~Guard() { busy_.store(false, std::memory_order_release); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        std::atomic<bool>& busy_;
    };

    std::atomic<bool> busy_{false};
    bool closed_ = false;
    uint32_t count_ = 0;
    MediaEvent* slots_[kCapacity] = {};
};

constinit FreeEvents g_free_events;

MediaEvent* MediaEvent::Create(MediaEventType type, REFGUID extended_type,
                               HRESULT status) noexcept {
    if (ShouldInjectFault(FaultKind::kObjectCreation)) {
        return nullptr;
    }
    MediaEvent* event = g_free_events.Pop();
    if (event == nullptr) {
        event = new (std::nothrow) MediaEvent();
        if (event == nullptr) {
            return nullptr;
        }
    }
    event->type_ = type;
    event->extended_type_ = extended_type;
    event->status_ = status;
    event->refs_.store(1, std::memory_order_relaxed);
    CountObjectCreated();
    return event;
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

HRESULT CreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                         const PROPVARIANT* value, IMFMediaEvent** ppEvent) noexcept {
    *ppEvent = nullptr;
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

}  // namespace hvx::media

extern "C" HVX_API HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType,
                                              HRESULT hrStatus, const PROPVARIANT* pvValue,
                                              IMFMediaEvent** ppEvent) {
    if (ppEvent == nullptr) {
        return E_POINTER;
    }
    return hvx::media::CreateMediaEvent(met, guidExtendedType, hrStatus, pvValue, ppEvent);
}
