// Scoped ownership of a critical section.
#pragma once

#include <windows.h>

// Enters the section for the lifetime of the scope.
class CAutoLock {
  public:
    explicit CAutoLock(CRITICAL_SECTION* section) noexcept : m_section(section) {
        EnterCriticalSection(m_section);
    }
    ~CAutoLock() { LeaveCriticalSection(m_section); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

  private:
    CRITICAL_SECTION* m_section;
};
