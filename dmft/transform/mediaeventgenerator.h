// The transform's media event generator.
//
// CMediaEventGenerator implements IMFMediaEventGenerator over the platform's event queue
// and adds a shutdown flag, so that every call after Shutdown fails cleanly with
// MF_E_SHUTDOWN. It exists only as a base of CMultipinMft, whose single reference count
// and QueryInterface answer for it.
//
// Locking: m_csGenerator guards the queue and the flag. It comes after the transform and
// pin locks, and nothing but the queue's own lock is taken while it is held. GetEvent,
// which may block, calls into the queue after releasing it.
//
// When the queue could not be created (out of memory at construction), the ready-event
// QueueEvent succeeds without queueing, Shutdown succeeds, and the four interface
// operations answer E_UNEXPECTED.
#pragma once

#include <mfapi.h>
#include <mfobjects.h>
#include <windows.h>
#include <wrl/client.h>

#include "diag/autolock.h"
#include "diag/threadsafety.h"

class CMediaEventGenerator : public IMFMediaEventGenerator {
  public:
    // IMFMediaEventGenerator. After Shutdown every operation answers MF_E_SHUTDOWN;
    // otherwise each answers what the queue answers.
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) override;
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* pCallback,
                                            IUnknown* punkState) override;
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* pResult,
                                          IMFMediaEvent** ppEvent) override;
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType met, REFGUID guidExtendedType,
                                         HRESULT hrStatus, const PROPVARIANT* pvValue) override;

    // Queues a ready event object: MF_E_SHUTDOWN after Shutdown, S_OK (nothing queued)
    // without a queue, else the queue's answer.
    virtual HRESULT QueueEvent(IMFMediaEvent* pEvent);

    // Shuts the queue down at the end of the transform's life if Shutdown has not run.
    virtual ~CMediaEventGenerator();

    // Shuts the queue down (waking every waiter with MF_E_SHUTDOWN) and drops it; answers
    // the queue's Shutdown result (S_OK without a queue), or MF_E_SHUTDOWN when already
    // shut down. The transform's IMFShutdown::Shutdown has the same signature and
    // overrides this one, so the transform calls it qualified.
    virtual HRESULT Shutdown();

  protected:
    CMediaEventGenerator() noexcept;

    // Whether Shutdown has run.
    bool IsEventGeneratorShutdown();

  private:
    HRESULT ShutdownLocked() REQUIRES(m_csGenerator);

    [[maybe_unused]] LONG m_lRefCount = 0;  // the transform's count answers for the generator

  protected:
    // Protected only so that the transform can name it in its lock order.
    CCriticalSection m_csGenerator;

  private:
    Microsoft::WRL::ComPtr<IMFMediaEventQueue> m_spEventQueue GUARDED_BY(m_csGenerator);
    BOOL m_bShutdown GUARDED_BY(m_csGenerator) = FALSE;
};
