/*
 * Holds one output stream's samples until they are taken, and tells the parent as they arrive. A
 * sample goes from Insert to the chain's PassThrough and from there back into the same queue
 * through Append; METransformHaveOutput is queued next, and Remove later takes the sample from the
 * front. Queue and terminal stage refer to each other, so the queue's count cannot reach zero
 * while its chain stands, and DropChain is the step that opens this loop. Insert needs a
 * RebuildChain that succeeded before it.
 */
#include "pins/multipinmfthelpers.h"

#include <new>

#include "diag/growth.h"
#include "diag/multipinmftutils.h"
#include "pins/pinparent.h"

using Microsoft::WRL::ComPtr;

// ---------------------------------------------------------------------------------------
// CPinQueue

CPinQueue::CPinQueue(DWORD streamId, CMultipinMft* parent) noexcept
    : m_streamId(streamId), m_pParent(parent) {}

CPinQueue::~CPinQueue() {
    // The chain holds a reference to the queue, so it is gone by now (ReleaseFromOwner);
    // what remains are the stored samples, released oldest first.
    DropChain();
    m_samples.clear();
}

HRESULT CPinQueue::QueryInterface(REFIID riid, void** ppv) {
    RETURN_HR_IF_NULL(E_POINTER, ppv);
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CPinQueue::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
}

ULONG CPinQueue::Release() {
    const LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) {
        delete this;
    }
    // Returns the local copy, because after the delete m_refCount no longer exists.
    return static_cast<ULONG>(count);
}

HRESULT CPinQueue::Insert(IMFSample* pSample) {
    // Without a chain the sample has nowhere to go; the pin only runs after a rebuild
    // succeeded, so this is a caller's fault, not a sample to lose silently.
    RETURN_HR_IF_NULL(E_UNEXPECTED, m_pChain);
    return m_pChain->PassThrough(pSample);
}

HRESULT CPinQueue::Append(IMFSample* pSample) {
    RETURN_HR_IF_NULL(E_INVALIDARG, pSample);
    ComPtr<IMFSample> sample(pSample);
    // The ring grows before it moves from `sample`, so after a failed growth the local still owns
    // its reference and gives it back on return.
    return CatchGrowthFailure([&] { m_samples.push_back(std::move(sample)); });
}

HRESULT CPinQueue::Remove(IMFSample** ppSample) {
    RETURN_HR_IF_NULL(E_INVALIDARG, ppSample);
    *ppSample = nullptr;
    if (m_samples.empty()) {
        DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult, "Queue %lu: no sample ready\n",
                   m_streamId);
        return MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    *ppSample = m_samples.front().Detach();
    // Detach has left the slot null, so dropping it releases nothing and the reference is the
    // caller's alone.
    m_samples.pop_front();
    return S_OK;
}

void CPinQueue::Clear() {
    if (m_pChain != nullptr) {
        (void)m_pChain->Stop();
    }
    m_samples.clear();  // oldest first, as they were stored
}

HRESULT CPinQueue::RebuildChain() {
    // The old chain goes first, so a failed allocation leaves m_pChain null and Insert refuses
    // samples.
    DropChain();
    Ctee* chain = new (std::nothrow) CNullTee(this);
    RETURN_IF_NULL_ALLOC(chain);
    // A stage starts with a count of 0; this assignment takes its first reference.
    m_pChain = chain;
    return S_OK;
}

void CPinQueue::DropChain() {
    // Emptied before Shutdown runs, so the queue no longer shows a chain that is being taken down.
    // The stage's reference to the queue falls when `chain` leaves scope.
    ComPtr<Ctee> chain = std::move(m_pChain);
    if (chain != nullptr) {
        chain->Shutdown();
    }
}

void CPinQueue::ReleaseFromOwner() {
    // With a chain the count is 2: this brings it to 1, and Release to 0, which deletes the queue.
    // Nothing may touch the queue afterwards.
    DropChain();
    Release();
}

// ---------------------------------------------------------------------------------------
// Ctee

Ctee::~Ctee() = default;

HRESULT Ctee::QueryInterface(REFIID riid, void** ppv) {
    RETURN_HR_IF_NULL(E_POINTER, ppv);
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG Ctee::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
}

ULONG Ctee::Release() {
    const LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) {
        // The destructor is virtual, so a CNullTee also gives back its queue reference here.
        delete this;
    }
    return static_cast<ULONG>(count);
}

HRESULT Ctee::Stop() {
    return S_OK;
}

void Ctee::Shutdown() {}

// ---------------------------------------------------------------------------------------
// CNullTee

CNullTee::CNullTee(CPinQueue* pQueue) noexcept : m_pQueue(pQueue) {}

CNullTee::~CNullTee() = default;

HRESULT CNullTee::PassThrough(IMFSample* pSample) {
    if (pSample == nullptr) {
        DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
                   "CNullTee::PassThrough: null sample ignored\n");
        return S_OK;
    }
    RETURN_HR_IF_NULL(E_UNEXPECTED, m_pQueue);
    // Stored before it is announced, so whoever reacts to the event finds the sample. If only the
    // event fails, the sample stays queued.
    HRESULT hr = m_pQueue->Append(pSample);
    if (SUCCEEDED(hr) && m_pQueue->GetParent() != nullptr) {
        hr = QueueParentEvent(m_pQueue->GetParent(), METransformHaveOutput, GUID_NULL, S_OK,
                              nullptr);
    }
    if (FAILED(hr)) {
        // The stage answers for the sample path, which never fails the input side.
        DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
                   "CNullTee::PassThrough: sample of stream %lu not delivered, hr = 0x%08X\n",
                   m_pQueue->GetStreamId(), static_cast<unsigned>(hr));
    }
    return S_OK;
}
