// Media events.
#include "mfapi.h"
#include "mfattributes_store.h"

namespace hvx::media {
namespace {

// Type, extended type, status and value are fixed at creation; the attributes are not.
class MediaEvent final : public RefCounted<AttributesImpl<IMFMediaEvent>> {
  public:
    MediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status) noexcept
        : type_(type), extended_type_(extended_type), status_(status) {
        PropVariantInit(&value_);
    }

    HRESULT SetValue(const PROPVARIANT* value) noexcept {
        return value != nullptr ? PropVariantCopy(&value_, value) : S_OK;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QueryAttributes(riid, ppv);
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
    ~MediaEvent() override { PropVariantClear(&value_); }

    const MediaEventType type_;
    const GUID extended_type_;
    const HRESULT status_;
    PROPVARIANT value_;
};

}  // namespace
}  // namespace hvx::media

extern "C" HVX_API HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType,
                                              HRESULT hrStatus, const PROPVARIANT* pvValue,
                                              IMFMediaEvent** ppEvent) {
    using namespace hvx::media;
    if (ppEvent == nullptr) {
        return E_POINTER;
    }
    *ppEvent = nullptr;
    Ref<MediaEvent> event(NewObject<MediaEvent>(met, guidExtendedType, hrStatus));
    if (event.get() == nullptr) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = event->SetValue(pvValue);
    if (FAILED(hr)) {
        return hr;
    }
    *ppEvent = event.detach();
    return S_OK;
}
