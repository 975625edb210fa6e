/*
 * Forwards media event calls to a platform event queue and refuses them once the generator is shut
 * down. Each event call takes m_csGenerator, tests m_bShutdown, then the queue pointer, and only
 * then reaches the queue; GetEvent alone leaves the lock before its queue call, because that call
 * may block. Shutdown and the destructor share ShutdownLocked, which drops the queue and sets the
 * flag under one hold of the lock.
 */
#include "transform/mediaeventgenerator.h"

#include "diag/autolock.h"
#include "diag/multipinmftutils.h"

using Microsoft::WRL::ComPtr;

CMediaEventGenerator::CMediaEventGenerator() noexcept {
    // Without a queue the generator still works as far as it can (see the header).
    (void)LOG_IF_FAILED(MFCreateEventQueue(&m_spEventQueue));
}

CMediaEventGenerator::~CMediaEventGenerator() {
    {
        CAutoLock lock(&m_csGenerator);
        // After an earlier Shutdown there is nothing left to do, so the queue is shut down at most
        // once.
        if (!m_bShutdown) {
            (void)ShutdownLocked();
        }
    }
}

HRESULT CMediaEventGenerator::GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) {
    // The reference keeps the queue alive while this thread waits in it outside the lock;
    // a Shutdown meanwhile ends the wait through the queue's own shutdown.
    ComPtr<IMFMediaEventQueue> queue;
    {
        CAutoLock lock(&m_csGenerator);
        // The flag is tested before the pointer because ShutdownLocked also clears the pointer; in
        // the other order a call after Shutdown would answer E_UNEXPECTED instead of
        // MF_E_SHUTDOWN.
        if (m_bShutdown) {
            return MF_E_SHUTDOWN;
        }
        RETURN_HR_IF_NULL(E_UNEXPECTED, m_spEventQueue);
        queue = m_spEventQueue;
    }
    return queue->GetEvent(dwFlags, ppEvent);
}

HRESULT CMediaEventGenerator::BeginGetEvent(IMFAsyncCallback* pCallback, IUnknown* punkState) {
    CAutoLock lock(&m_csGenerator);
    if (m_bShutdown) {
        return MF_E_SHUTDOWN;
    }
    RETURN_HR_IF_NULL(E_UNEXPECTED, m_spEventQueue);
    return m_spEventQueue->BeginGetEvent(pCallback, punkState);
}

HRESULT CMediaEventGenerator::EndGetEvent(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) {
    CAutoLock lock(&m_csGenerator);
    if (m_bShutdown) {
        return MF_E_SHUTDOWN;
    }
    RETURN_HR_IF_NULL(E_UNEXPECTED, m_spEventQueue);
    return m_spEventQueue->EndGetEvent(pResult, ppEvent);
}

HRESULT CMediaEventGenerator::QueueEvent(MediaEventType met, REFGUID guidExtendedType,
                                         HRESULT hrStatus, const PROPVARIANT* pvValue) {
    CAutoLock lock(&m_csGenerator);
    if (m_bShutdown) {
        return MF_E_SHUTDOWN;
    }
    RETURN_HR_IF_NULL(E_UNEXPECTED, m_spEventQueue);
    return m_spEventQueue->QueueEventParamVar(met, guidExtendedType, hrStatus, pvValue);
}

HRESULT CMediaEventGenerator::QueueEvent(IMFMediaEvent* pEvent) {
    CAutoLock lock(&m_csGenerator);
    if (m_bShutdown) {
        return MF_E_SHUTDOWN;
    }
    if (m_spEventQueue == nullptr) {
        return S_OK;
    }
    return m_spEventQueue->QueueEvent(pEvent);
}

HRESULT CMediaEventGenerator::Shutdown() {
    CAutoLock lock(&m_csGenerator);
    if (m_bShutdown) {
        return MF_E_SHUTDOWN;
    }
    return ShutdownLocked();
}

HRESULT CMediaEventGenerator::ShutdownLocked() {
    HRESULT hr = S_OK;
    if (m_spEventQueue != nullptr) {
        hr = m_spEventQueue->Shutdown();
        m_spEventQueue = nullptr;
    }
    // Set even when the queue's own Shutdown failed: the queue is gone either way, and a second
    // Shutdown answers MF_E_SHUTDOWN rather than trying again.
    m_bShutdown = TRUE;
    return hr;
}

bool CMediaEventGenerator::IsEventGeneratorShutdown() {
    CAutoLock lock(&m_csGenerator);
    return m_bShutdown != FALSE;
}
