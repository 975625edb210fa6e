// The asynchronous result object of this layer: what work items and event-queue
// requests carry to a callback's Invoke.
#pragma once

#include <atomic>

#include "core/locks.h"
#include "media/object.h"
#include "mfobjects.h"

namespace hvx::media {

// Private interface id through which the layer recognises its own results.
inline constexpr GUID kIidAsyncResultAccess = hvx::MakeGuid("3E9B57C1-0D4A-4B8E-8F21-7A6C5D90E4B2");

class AsyncResult final : public RefCounted<IMFAsyncResult> {
  public:
    // Takes new references to each non-null argument.
    AsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state) noexcept;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP GetState(IUnknown** ppunkState) override;
    STDMETHODIMP GetStatus() override;
    STDMETHODIMP SetStatus(HRESULT hrStatus) override;
    STDMETHODIMP GetObject(IUnknown** ppObject) override;
    STDMETHODIMP_(IUnknown*) GetStateNoAddRef() override;

    IMFAsyncCallback* callback() const { return callback_; }
    IUnknown* state() const { return state_; }
    // Replaces the object (taking a new reference to it).
    void SetObject(IUnknown* object) noexcept;
    // Hands the object's reference to the caller and leaves none.
    IUnknown* DetachObject() noexcept;

    // Creates a result with fault injection; null when out of memory.
    static AsyncResult* Create(IUnknown* object, IMFAsyncCallback* callback,
                               IUnknown* state) noexcept;
    // This layer's result behind an interface pointer, or null for a foreign one.
    static AsyncResult* From(IMFAsyncResult* result) noexcept;

  private:
    ~AsyncResult() override;

    internal::Mutex object_mutex_;
    IUnknown* object_ GUARDED_BY(object_mutex_) = nullptr;
    IMFAsyncCallback* const callback_;
    IUnknown* const state_;
    std::atomic<HRESULT> status_{S_OK};
};

}  // namespace hvx::media
