// Kernel objects and services: handles, critical sections, events, mutexes, waits,
// interlocked operations, thread and process ids, clocks, debugger output and fail-fast.
//
// Handles. A HANDLE of a kernel object points to a reference-counted object of the layer;
// CloseHandle closes any of them. Null, INVALID_HANDLE_VALUE, a closed handle and any
// value the layer never handed out are rejected with ERROR_INVALID_HANDLE. An object
// stays alive while a thread waits on it, even when its last handle is closed meanwhile.
//
// Names. Events and mutexes may be named; a name is case-sensitive, at most MAX_PATH
// characters, and "Global\" / "Local\" prefixes both select the one namespace of the
// current user. Named mutexes are shared across the user's processes (through POSIX shared
// memory); named events are shared within the process only. A name already used by an
// object of the other kind fails with ERROR_INVALID_HANDLE. See docs/kernel-objects.md.
//
// SECURITY_ATTRIBUTES arguments are accepted and ignored: every object is private to the
// user that created it.
#pragma once

#include "hvx/wintypes.h"

typedef int64_t LONG64;
typedef LONG64* PLONG64;

// ---------------------------------------------------------------------------------------
// Wait results, time-outs, access rights and creation flags.

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080u;
inline constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

inline constexpr DWORD SYNCHRONIZE = 0x00100000u;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000u;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
inline constexpr DWORD EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001u;
inline constexpr DWORD MUTEX_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1u;

inline constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1u;
inline constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2u;
inline constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x1u;

inline constexpr DWORD CRITICAL_SECTION_NO_DEBUG_INFO = 0x01000000u;

inline constexpr DWORD FAIL_FAST_GENERATE_EXCEPTION_ADDRESS = 0x1u;
inline constexpr DWORD FAIL_FAST_NO_HARD_ERROR_DLG = 0x2u;
inline constexpr DWORD STATUS_FAIL_FAST_EXCEPTION = 0xC0000602u;

// ---------------------------------------------------------------------------------------
// Critical sections. The struct is embedded by value and holds the whole lock: entering
// and leaving an uncontended section neither allocates nor enters the kernel; a contended
// one spins for the spin count, then sleeps on a futex.

typedef struct _CRITICAL_SECTION {
    LONG LockWord;         // 0 free, 1 owned
    LONG RecursionCount;   // entries of the owning thread
    DWORD OwningThreadId;  // kernel thread id of the owner, 0 when free
    DWORD SpinCount;       // acquisition attempts before sleeping
    PVOID Reserved[2];
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

struct _EXCEPTION_RECORD;
typedef struct _EXCEPTION_RECORD* PEXCEPTION_RECORD;
struct _CONTEXT;
typedef struct _CONTEXT* PCONTEXT;

extern "C" {

// ---------------------------------------------------------------------------------------
// Handles and waits.

// Closes a handle of any kernel object; the object goes when its last handle is closed
// and no thread waits on it. FALSE with ERROR_INVALID_HANDLE for a handle that is not
// open (null, INVALID_HANDLE_VALUE, already closed, never handed out).
HVX_API BOOL CloseHandle(HANDLE object);

// Waits until the object is signalled or `milliseconds` pass (0 polls, INFINITE waits
// without limit). Returns WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner ended while
// holding it: the caller now owns it), WAIT_TIMEOUT, or WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that is not open or not waitable.
HVX_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

// ---------------------------------------------------------------------------------------
// Critical sections (recursive for the owning thread). Initialisation cannot fail: the
// BOOL forms always return TRUE. Leaving a section the caller does not own does nothing.

HVX_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
HVX_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count);
// `flags` (CRITICAL_SECTION_NO_DEBUG_INFO, ...) are accepted and have no effect.
HVX_API BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spin_count, DWORD flags);
// Returns the previous spin count.
HVX_API DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spin_count);
HVX_API void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when the caller now owns the section (also when it owned it already).
HVX_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
HVX_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
HVX_API void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---------------------------------------------------------------------------------------
// Events. An auto-reset event releases exactly one waiting thread per SetEvent (and stays
// set until a thread waits when none is waiting); a manual-reset event releases every
// thread waiting when it is set, and stays set until ResetEvent.
//
// With a name that exists in the process, the existing event is opened (its reset mode
// and state are kept) and GetLastError() reports ERROR_ALREADY_EXISTS; otherwise
// ERROR_SUCCESS. Fails with a null handle and ERROR_NOT_ENOUGH_MEMORY when out of
// resources, ERROR_INVALID_HANDLE when a mutex has the name, ERROR_FILENAME_EXCED_RANGE
// for a name over MAX_PATH characters, ERROR_PATH_NOT_FOUND for a name with a backslash
// other than the "Global\" / "Local\" prefix.

HVX_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                            LPCWSTR name);
// As CreateEventW, with a UTF-8 name.
HVX_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                            LPCSTR name);
// As CreateEventW, with CREATE_EVENT_MANUAL_RESET / CREATE_EVENT_INITIAL_SET flags;
// `desired_access` is ignored. Unknown flags fail with ERROR_INVALID_PARAMETER.
HVX_API HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                              DWORD desired_access);
// Opens a named event of the process; ERROR_FILE_NOT_FOUND when there is none.
HVX_API HANDLE OpenEventW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
HVX_API BOOL SetEvent(HANDLE event);
HVX_API BOOL ResetEvent(HANDLE event);

// ---------------------------------------------------------------------------------------
// Mutexes: recursive for the owning thread (release once per successful wait). A mutex
// whose owning thread or process ends while holding it is handed to the next waiter with
// WAIT_ABANDONED. Unnamed mutexes are local to the process; named ones are shared by all
// processes of the user (see docs/kernel-objects.md).
//
// With a name that already exists, the existing mutex is opened, `initial_owner` is
// ignored and GetLastError() reports ERROR_ALREADY_EXISTS; otherwise ERROR_SUCCESS.
// Errors as for CreateEventW, plus ERROR_ACCESS_DENIED when the shared-memory object of
// the name belongs to another user, and ERROR_INVALID_HANDLE when it is not a mutex.

HVX_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
// As CreateMutexW, with a UTF-8 name.
HVX_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name);
// Opens an existing named mutex; ERROR_FILE_NOT_FOUND when there is none.
HVX_API HANDLE OpenMutexW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// Gives up one level of ownership. FALSE with ERROR_NOT_OWNER when the calling thread does
// not own the mutex, ERROR_INVALID_HANDLE when the handle is not an open mutex.
HVX_API BOOL ReleaseMutex(HANDLE mutex);

// ---------------------------------------------------------------------------------------
// Threads, processes and time.

// The kernel's id of the calling thread (what gettid reports).
HVX_API DWORD GetCurrentThreadId();
HVX_API DWORD GetCurrentProcessId();
// The pseudo handle of the calling process, (HANDLE)-1, valid only for TerminateProcess.
HVX_API HANDLE GetCurrentProcess();
// Sleeps at least `milliseconds`; 0 yields the processor, INFINITE never returns.
HVX_API void Sleep(DWORD milliseconds);
// Milliseconds since boot, including time suspended; GetTickCount wraps every 49.7 days.
HVX_API DWORD GetTickCount();
HVX_API ULONGLONG GetTickCount64();
// A monotonic counter in units of 1 / QueryPerformanceFrequency seconds (100 ns).
HVX_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
// Always 10,000,000 (10 MHz).
HVX_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
HVX_API void GetSystemTime(LPSYSTEMTIME time);
HVX_API void GetLocalTime(LPSYSTEMTIME time);
// 100 ns intervals since 1601-01-01 UTC.
HVX_API void GetSystemTimeAsFileTime(LPFILETIME time);

// ---------------------------------------------------------------------------------------
// Debugging and process end.

// TRUE while a tracer (debugger) is attached to the process.
HVX_API BOOL IsDebuggerPresent();
// Writes the text to standard error while a debugger is attached, else does nothing.
HVX_API void OutputDebugStringA(LPCSTR text);
HVX_API void OutputDebugStringW(LPCWSTR text);
// Ends the process at once with SIGABRT: no atexit handlers, destructors or stdio flush.
// The arguments are ignored.
[[noreturn]] HVX_API void RaiseFailFastException(PEXCEPTION_RECORD record, PCONTEXT context,
                                                 DWORD flags);
// With GetCurrentProcess(): ends the process at once with `exit_code`, running no atexit
// handlers or destructors. Any other handle: FALSE with ERROR_INVALID_HANDLE.
HVX_API BOOL TerminateProcess(HANDLE process, UINT exit_code);
// Ends the process the orderly way (atexit handlers and static destructors run, as the
// platform runs library detach on exit).
[[noreturn]] HVX_API void ExitProcess(UINT exit_code);

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Interlocked operations: sequentially consistent (full-barrier) atomics on aligned
// variables. Increment, Decrement and Add return the new value; Exchange, ExchangeAdd,
// CompareExchange, Or, And and Xor return the value before the operation.

inline LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(LONG volatile* addend, LONG value) {
    return __atomic_add_fetch(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* destination, LONG value) {
    return __atomic_fetch_or(destination, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* destination, LONG value) {
    return __atomic_fetch_and(destination, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* destination, LONG value) {
    return __atomic_fetch_xor(destination, value, __ATOMIC_SEQ_CST);
}

inline LONG64 InterlockedIncrement64(LONG64 volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* target, LONG64 value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* destination, LONG64 exchange,
                                           LONG64 comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* addend, LONG64 value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAdd64(LONG64 volatile* addend, LONG64 value) {
    return __atomic_add_fetch(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedOr64(LONG64 volatile* destination, LONG64 value) {
    return __atomic_fetch_or(destination, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAnd64(LONG64 volatile* destination, LONG64 value) {
    return __atomic_fetch_and(destination, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedXor64(LONG64 volatile* destination, LONG64 value) {
    return __atomic_fetch_xor(destination, value, __ATOMIC_SEQ_CST);
}

inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange,
                                               PVOID comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
