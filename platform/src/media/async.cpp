// Asynchronous results and the work-item functions.
#include "media/async.h"
#include "media/workqueue.h"
#include "mfapi.h"

namespace hvx::media {

// Carries an operation's object, callback, caller state and status, and hands such results to the
// work queue. The result holds its own references to all three interfaces. The object can be
// replaced or taken under object_mutex_, the status is atomic, and the callback and state stay as
// constructed. The exported functions check their arguments, create a result or recover the
// AsyncResult behind an interface, and pass it to PostWorkItem.
AsyncResult::AsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state) noexcept
    : object_(NewRef(object)), callback_(NewRef(callback)), state_(NewRef(state)) {}

AsyncResult::~AsyncResult() {
    SafeRelease(object_);
    if (callback_ != nullptr) {
        callback_->Release();
    }
    if (state_ != nullptr) {
        state_->Release();
    }
}

AsyncResult* AsyncResult::Create(IUnknown* object, IMFAsyncCallback* callback,
                                 IUnknown* state) noexcept {
    return NewObject<AsyncResult>(object, callback, state);
}

// Recognises the layer's own results by asking for a private interface id; another implementation
// fails the query and gives null. The returned pointer is borrowed, so the caller must keep its
// reference to result while using it.
AsyncResult* AsyncResult::From(IMFAsyncResult* result) noexcept {
    void* self = nullptr;
    if (result == nullptr || FAILED(result->QueryInterface(kIidAsyncResultAccess, &self))) {
        return nullptr;
    }
    result->Release();  // the caller's reference keeps it alive
    return static_cast<AsyncResult*>(self);
}

STDMETHODIMP AsyncResult::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // The private id gets the same pointer as the public interface; it serves only to identify the
    // class for From.
    if (IsOneOf<IMFAsyncResult>(riid) || riid == kIidAsyncResultAccess) {
        *ppv = static_cast<IMFAsyncResult*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP AsyncResult::GetState(IUnknown** ppunkState) {
    if (ppunkState == nullptr) {
        return E_POINTER;
    }
    *ppunkState = NewRef(state_);
    // A result without state stores null through the pointer and returns E_POINTER, the same code
    // as for a null argument.
    return state_ != nullptr ? S_OK : E_POINTER;
}

STDMETHODIMP AsyncResult::GetStatus() {
    return status_.load(std::memory_order_acquire);
}

STDMETHODIMP AsyncResult::SetStatus(HRESULT hrStatus) {
    // Pairs with the acquire load in GetStatus: a thread that reads this status also sees what was
    // written before it was set.
    status_.store(hrStatus, std::memory_order_release);
    return S_OK;
}

STDMETHODIMP AsyncResult::GetObject(IUnknown** ppObject) {
    if (ppObject == nullptr) {
        return E_POINTER;
    }
    // Held until the new reference is taken; otherwise SetObject could release the object between
    // reading the pointer and adding the reference.
    internal::LockGuard guard(object_mutex_);
    *ppObject = NewRef(object_);
    return object_ != nullptr ? S_OK : E_POINTER;
}

STDMETHODIMP_(IUnknown*) AsyncResult::GetStateNoAddRef() {
    // A borrowed pointer, valid while the result lives. No lock is needed, as state_ is not
    // reassigned after construction.
    return state_;
}

void AsyncResult::SetObject(IUnknown* object) noexcept {
    IUnknown* old = nullptr;
    {
        internal::LockGuard guard(object_mutex_);
        old = object_;
        object_ = NewRef(object);
    }
    // Released after the lock is dropped, because a last Release can run the object's destructor,
    // which might call back into this result. Taking the new reference first also makes it
    // harmless to set the same object again.
    if (old != nullptr) {
        old->Release();
    }
}

// Hands the result's reference to the caller, who must release it. Later GetObject calls report no
// object.
IUnknown* AsyncResult::DetachObject() noexcept {
    internal::LockGuard guard(object_mutex_);
    IUnknown* object = object_;
    object_ = nullptr;
    return object;
}

namespace {

// The queue a callback asks for, the standard one when it does not say.
DWORD QueueOf(IMFAsyncCallback* callback) {
    DWORD flags = 0;
    DWORD queue = MFASYNC_CALLBACK_QUEUE_STANDARD;
    if (FAILED(callback->GetParameters(&flags, &queue)) ||
        queue == MFASYNC_CALLBACK_QUEUE_UNDEFINED) {
        // Set again because a failing GetParameters may already have written to queue.
        queue = MFASYNC_CALLBACK_QUEUE_STANDARD;
    }
    return queue;
}

}  // namespace
}  // namespace hvx::media

using hvx::media::AsyncResult;

// A null callback is accepted here; MFPutWorkItemEx and MFInvokeCallback refuse such a result with
// E_INVALIDARG.
extern "C" HVX_API HRESULT MFCreateAsyncResult(IUnknown* punkObject, IMFAsyncCallback* pCallback,
                                               IUnknown* punkState,
                                               IMFAsyncResult** ppAsyncResult) {
    if (ppAsyncResult == nullptr) {
        return E_POINTER;
    }
    *ppAsyncResult = AsyncResult::Create(punkObject, pCallback, punkState);
    return *ppAsyncResult != nullptr ? S_OK : E_OUTOFMEMORY;
}

extern "C" HVX_API HRESULT MFPutWorkItem(DWORD dwQueue, IMFAsyncCallback* pCallback,
                                         IUnknown* pState) {
    if (pCallback == nullptr) {
        return E_POINTER;
    }
    // The queue id is only checked; PostWorkItem receives the result alone.
    if (!hvx::media::IsPlatformWorkQueue(dwQueue)) {
        return MF_E_INVALID_WORKQUEUE;
    }
    // This reference ends with the function, so a pending item depends on the queue holding one of
    // its own.
    hvx::media::Ref<AsyncResult> result(AsyncResult::Create(nullptr, pCallback, pState));
    if (result.get() == nullptr) {
        return E_OUTOFMEMORY;
    }
    return hvx::media::PostWorkItem(result.get());
}

extern "C" HVX_API HRESULT MFPutWorkItemEx(DWORD dwQueue, IMFAsyncResult* pResult) {
    if (pResult == nullptr) {
        return E_POINTER;
    }
    if (!hvx::media::IsPlatformWorkQueue(dwQueue)) {
        return MF_E_INVALID_WORKQUEUE;
    }
    AsyncResult* result = AsyncResult::From(pResult);
    if (result == nullptr || result->callback() == nullptr) {
        return E_INVALIDARG;
    }
    return hvx::media::PostWorkItem(result);
}

extern "C" HVX_API HRESULT MFInvokeCallback(IMFAsyncResult* pAsyncResult) {
    if (pAsyncResult == nullptr) {
        return E_POINTER;
    }
    AsyncResult* result = AsyncResult::From(pAsyncResult);
    if (result == nullptr || result->callback() == nullptr) {
        return E_INVALIDARG;
    }
    // The queue comes from the callback here, not from an argument, so the callback must be known
    // to exist before it is asked.
    if (!hvx::media::IsPlatformWorkQueue(hvx::media::QueueOf(result->callback()))) {
        return MF_E_INVALID_WORKQUEUE;
    }
    return hvx::media::PostWorkItem(result);
}
