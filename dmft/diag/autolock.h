// The module's locks and their scoped guards, in the form the thread-safety analysis
// follows (diag/threadsafety.h).
//
// CRITICAL_SECTION is the platform's structure and cannot carry an annotation, so
// CCriticalSection owns one and is the capability; it is exactly its size, so that a member
// keeps its place in the object. CSharedMutex does the same for a reader/writer lock.
// CAutoLock holds either exclusively for a scope, CSharedLock a CSharedMutex shared.
#pragma once

#include <windows.h>

#include <shared_mutex>

#include "diag/threadsafety.h"

// A recursive critical section, initialised and deleted with its owner.
class CAPABILITY("mutex") CCriticalSection {
  public:
    CCriticalSection() noexcept { InitializeCriticalSection(&m_section); }
    ~CCriticalSection() { DeleteCriticalSection(&m_section); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() ACQUIRE() { EnterCriticalSection(&m_section); }
    void Leave() RELEASE() { LeaveCriticalSection(&m_section); }

  private:
    CRITICAL_SECTION m_section;
};
static_assert(sizeof(CCriticalSection) == sizeof(CRITICAL_SECTION));
static_assert(alignof(CCriticalSection) == alignof(CRITICAL_SECTION));

// A reader/writer lock: many readers or one writer.
class CAPABILITY("shared mutex") CSharedMutex {
  public:
    CSharedMutex() = default;
    CSharedMutex(const CSharedMutex&) = delete;
    CSharedMutex& operator=(const CSharedMutex&) = delete;

    // The writer's side.
    void Enter() ACQUIRE() { m_mutex.lock(); }
    void Leave() RELEASE() { m_mutex.unlock(); }
    // A reader's side.
    void EnterShared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void LeaveShared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

  private:
    std::shared_mutex m_mutex;
};
static_assert(sizeof(CSharedMutex) == sizeof(std::shared_mutex));
static_assert(alignof(CSharedMutex) == alignof(std::shared_mutex));

// Holds `lock` (a CCriticalSection, or a CSharedMutex as its writer) for the lifetime of
// the scope.
template <class Lock>
class SCOPED_CAPABILITY CAutoLock {
  public:
    explicit CAutoLock(Lock* lock) noexcept ACQUIRE(lock) : m_lock(lock) { m_lock->Enter(); }
    ~CAutoLock() RELEASE() { m_lock->Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

  private:
    Lock* m_lock;
};

// Holds a CSharedMutex as a reader for the lifetime of the scope.
class SCOPED_CAPABILITY CSharedLock {
  public:
    explicit CSharedLock(CSharedMutex* mutex) noexcept ACQUIRE_SHARED(mutex) : m_mutex(mutex) {
        m_mutex->EnterShared();
    }
    ~CSharedLock() RELEASE() { m_mutex->LeaveShared(); }
    CSharedLock(const CSharedLock&) = delete;
    CSharedLock& operator=(const CSharedLock&) = delete;

  private:
    CSharedMutex* m_mutex;
};
