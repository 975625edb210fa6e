// IUnknown for the COM test doubles: one interface besides IUnknown, an atomic reference
// count, deletion at the last Release.
#pragma once

#include <atomic>

#include <unknwn.h>
#include <windows.h>

namespace dmft_test {

template <class Interface>
class ComDouble : public Interface {
  public:
    // Answers IUnknown and `*iid` (IUnknown alone when `iid` is null).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (riid == IID_IUnknown || (iid_ != nullptr && riid == *iid_)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    // `refs`: the references the object starts with (1: its creator holds one).
    ComDouble(const IID* iid, ULONG refs) : iid_(iid), refs_(refs) {}
    virtual ~ComDouble() = default;

  private:
    const IID* iid_;
    std::atomic<ULONG> refs_;
};

}  // namespace dmft_test
