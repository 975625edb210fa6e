// The per-output sample queue.
//
// Every output pin owns one CPinQueue, created when the pin is bridged to its input pin.
// What exists here is the queue as an object (identity, stream id, reference count); the
// sample list, the processing chain and their operations arrive with the queue subsystem.
#pragma once

#include <mfobjects.h>
#include <windows.h>
#include <wrl/client.h>

#include <vector>

#include "diag/liveobjects.h"

class CMultipinMft;

class CPinQueue : public IUnknown {
  public:
    // A queue for stream `streamId` of `parent`, with one reference (its output pin's).
    CPinQueue(DWORD streamId, CMultipinMft* parent) noexcept;

    // IUnknown: only IID_IUnknown; E_POINTER for a null ppv, E_NOINTERFACE otherwise.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    DWORD GetStreamId() const { return m_streamId; }
    CMultipinMft* GetParent() const { return m_pParent; }

  protected:
    virtual ~CPinQueue();

  private:
    DWORD m_streamId;
    std::vector<Microsoft::WRL::ComPtr<IMFSample>> m_samples;
    LONG m_refCount = 1;
    CMultipinMft* m_pParent;
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};
