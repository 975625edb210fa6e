// Reference counting for the simulated world's COM objects, and their live count.
#pragma once

#include <atomic>

#include "hvx/wintypes.h"
#include "unknwn.h"
#include "winerror.h"

namespace hvx::sim::detail {

void CountObjectCreated() noexcept;
void CountObjectDestroyed() noexcept;

// AddRef/Release for an object with the interfaces `Faces`: one count for every face. The
// object starts with one reference (its creator's) and deletes itself at the last Release.
template <class... Faces>
class ComObject : public Faces... {
  public:
    STDMETHODIMP_(ULONG) AddRef() override {
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    ComObject() noexcept { CountObjectCreated(); }
    virtual ~ComObject() { CountObjectDestroyed(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

  private:
    std::atomic<ULONG> refs_{1};
};

// Hands out `face` with a new reference through *out.
template <class Face>
HRESULT Hand(Face* face, void** out) {
    face->AddRef();
    *out = face;
    return S_OK;
}

}  // namespace hvx::sim::detail
