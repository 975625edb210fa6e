// The per-output sample queue and its processing chain.
//
// Every output pin owns one CPinQueue, created when the pin is bridged to its input pin.
// Samples the output pin accepts enter the queue's chain (Insert); the chain's terminal
// stage stores them in the queue (Append) and tells the pipeline that output is ready
// (METransformHaveOutput). The output pin's hand-out takes the oldest stored sample
// (Remove). Every chain of this module is the pass-through stage CNullTee alone: the
// sample handed out is the sample that came in.
//
// Ownership: the queue holds the head of its chain; the terminal stage holds a counted
// reference to the queue. The cycle is cut when the queue replaces its chain
// (RebuildChain) or is released by its pin (the queue then shuts the chain down).
//
// Locking: neither the queue nor the stages have a lock of their own; every call arrives
// under the owning output pin's lock.
#pragma once

#include <mfobjects.h>
#include <windows.h>
#include <wrl/client.h>

#include <vector>

#include "diag/liveobjects.h"
#include "pins/ring.h"

class CMultipinMft;
class Ctee;

class CPinQueue : public IUnknown {
  public:
    // A queue for stream `streamId` of `parent`, with one reference (its output pin's).
    CPinQueue(DWORD streamId, CMultipinMft* parent) noexcept;

    // IUnknown: only IID_IUnknown; E_POINTER for a null ppv, E_NOINTERFACE otherwise.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Hands `pSample` to the head of the chain and answers the chain's status.
    // E_UNEXPECTED when the queue has no chain (never built, or the last rebuild failed).
    HRESULT Insert(IMFSample* pSample);
    // Stores `pSample` at the end with a reference of its own. A list that cannot grow
    // gives E_OUTOFMEMORY (MF_E_INVALIDINDEX, E_UNEXPECTED) and stores nothing.
    HRESULT Append(IMFSample* pSample);
    // Takes the oldest sample; the caller receives its reference. E_INVALIDARG for a null
    // out pointer; MF_E_TRANSFORM_NEED_MORE_INPUT (with *ppSample null) when empty.
    HRESULT Remove(IMFSample** ppSample);
    // Stops the chain (if any), then releases every stored sample, oldest first.
    void Clear();
    // Shuts the current chain down and releases it, then builds a new pass-through chain.
    // E_OUTOFMEMORY leaves the queue without a chain.
    HRESULT RebuildChain();

    DWORD GetStreamId() const { return m_streamId; }
    CMultipinMft* GetParent() const { return m_pParent; }
    // Stored samples; for tests and traces.
    size_t GetSampleCount() const { return m_samples.size(); }

    // The owning pin's release: shuts the chain down and releases it, which drops the
    // chain's reference to the queue, then drops the pin's own reference.
    void ReleaseFromOwner();

  protected:
    virtual ~CPinQueue();

  private:
    void DropChain();

    DWORD m_streamId;
    dmft::Ring<Microsoft::WRL::ComPtr<IMFSample>> m_samples;
    LONG m_refCount = 1;
    CMultipinMft* m_pParent;
    Microsoft::WRL::ComPtr<Ctee> m_pChain;
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};

// A stage of a queue's processing chain.
class Ctee : public IUnknown {
  public:
    // IUnknown: only IID_IUnknown; E_POINTER for a null ppv, E_NOINTERFACE otherwise.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Stops every processing stage from here to the end of the chain; S_OK.
    virtual HRESULT Stop();
    // Takes one sample and hands it on.
    virtual HRESULT PassThrough(IMFSample* pSample) = 0;
    // Cuts the links that keep the chain alive.
    virtual void Shutdown();
    virtual ~Ctee();

  protected:
    Ctee() noexcept = default;

  private:
    LONG m_refCount = 0;
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};

// The terminal stage: stores each sample in its queue and announces it.
class CNullTee : public Ctee {
  public:
    // Keeps a counted reference to `pQueue` (which may be null).
    explicit CNullTee(CPinQueue* pQueue) noexcept;
    ~CNullTee() override;

    // Appends `pSample` to the queue and, when the queue has an owning transform, queues
    // one METransformHaveOutput. A null sample is ignored (S_OK); E_UNEXPECTED without a
    // queue. A failure to store or announce is traced only: the answer is S_OK.
    HRESULT PassThrough(IMFSample* pSample) override;

  private:
    Microsoft::WRL::ComPtr<CPinQueue> m_pQueue;
};
