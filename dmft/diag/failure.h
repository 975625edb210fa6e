// Failure reporting: the early-return checks of the framework code and the failure
// checks of the vendor code.
//
// Framework checks (RETURN_IF_FAILED and friends) report every failure they see with
// file, line, function and status to the failure-reporting facility, which counts
// failures per process and hands each report to the one installed callback. The module
// installs its callback at process attach (DllMain): it turns each report into a trace
// record (flag 0x04, error level) and, while a debugger is attached, into debugger output.
//
// Vendor checks (IR_*) write "<IR> <file> <line>: failed error hr = 0x%08X" (or
// "nullptr error") at error level with flag 0x20.
//
// Every macro is a single statement (or a single expression) and evaluates each of its
// arguments at most once.
#pragma once

#include <windows.h>

namespace dmft {

// One reported failure. `file` is the full source path as the compiler saw it.
struct FailureInfo {
    HRESULT hr;
    const char* file;
    int line;
    const char* function;
    LONG count;  // failures reported in this process so far, this one included
};

// What the facility calls for each report. It runs on the failing thread and must not
// throw or report failures itself.
using FailureCallback = void (*)(const FailureInfo& failure) noexcept;

// Installs the process's failure callback. Installing the callback already installed does
// nothing; installing a different one while another is installed ends the process at once
// (RaiseFailFastException): two parties would otherwise each believe they see every failure.
void InstallFailureCallback(FailureCallback callback) noexcept;

// Removes `callback` if it is the installed one.
void RemoveFailureCallback(FailureCallback callback) noexcept;

// Counts the failure, hands it to the installed callback and returns `hr`.
HRESULT ReportFailure(HRESULT hr, const char* file, int line, const char* function) noexcept;

// ReportFailure for a failed `hr`; a success is returned untouched.
inline HRESULT LogIfFailed(HRESULT hr, const char* file, int line, const char* function) noexcept {
    return FAILED(hr) ? ReportFailure(hr, file, line, function) : hr;
}

// Failures reported in this process so far.
LONG FailureCount() noexcept;

// The module's callback: a trace record with flag 0x04 at error level and, with a
// debugger attached, the same text as debugger output.
void ModuleFailureCallback(const FailureInfo& failure) noexcept;

// The vendor checks: write the "<IR>" message for a failed step or a missing pointer and
// return `hr`.
HRESULT TraceFailedCheck(HRESULT hr, const char* file, int line) noexcept;
HRESULT TraceNullCheck(HRESULT hr, const char* file, int line) noexcept;

inline HRESULT TraceIfFailed(HRESULT hr, const char* file, int line) noexcept {
    return FAILED(hr) ? TraceFailedCheck(hr, file, line) : hr;
}

}  // namespace dmft

// ---- framework checks (failure-reporting facility)

// Returns the status of `expr` from the enclosing function when it is a failure.
#define RETURN_IF_FAILED(expr)                                                   \
    do {                                                                         \
        const HRESULT dmftHr_ = (expr);                                          \
        if (FAILED(dmftHr_)) {                                                   \
            return ::dmft::ReportFailure(dmftHr_, __FILE__, __LINE__, __func__); \
        }                                                                        \
    } while (0)

// Returns `hr` (a failure code) when `condition` holds.
#define RETURN_HR_IF(hr, condition)                                           \
    do {                                                                      \
        if (condition) {                                                      \
            return ::dmft::ReportFailure((hr), __FILE__, __LINE__, __func__); \
        }                                                                     \
    } while (0)

// Returns `hr` (a failure code) when `ptr` is null.
#define RETURN_HR_IF_NULL(hr, ptr) RETURN_HR_IF((hr), (ptr) == nullptr)

// Returns E_OUTOFMEMORY when `ptr` (a fresh allocation) is null.
#define RETURN_IF_NULL_ALLOC(ptr) RETURN_HR_IF(E_OUTOFMEMORY, (ptr) == nullptr)

// Returns `hr`, reporting it when it is a failure.
#define RETURN_HR(hr)                                                   \
    do {                                                                \
        return ::dmft::LogIfFailed((hr), __FILE__, __LINE__, __func__); \
    } while (0)

// Reports `expr` when it is a failure; an expression with the value of `expr`.
#define LOG_IF_FAILED(expr) ::dmft::LogIfFailed((expr), __FILE__, __LINE__, __func__)

// Reports `hr` (a failure code); an expression with the value `hr`.
#define LOG_HR(hr) ::dmft::ReportFailure((hr), __FILE__, __LINE__, __func__)

// ---- vendor checks ("<IR>" messages, flag 0x20)

// Returns the status of `expr` when it is a failure, after the "failed error" message.
#define IR_RETURN_IF_FAILED(expr)                                       \
    do {                                                                \
        const HRESULT irHr_ = (expr);                                   \
        if (FAILED(irHr_)) {                                            \
            return ::dmft::TraceFailedCheck(irHr_, __FILE__, __LINE__); \
        }                                                               \
    } while (0)

// Returns `hr` when `ptr` is null, after the "nullptr error" message.
#define IR_RETURN_HR_IF_NULL(hr, ptr)                                \
    do {                                                             \
        if ((ptr) == nullptr) {                                      \
            return ::dmft::TraceNullCheck((hr), __FILE__, __LINE__); \
        }                                                            \
    } while (0)

// Writes the "failed error" message when `expr` failed; an expression with its value,
// for steps that go on to a clean-up instead of returning.
#define IR_LOG_IF_FAILED(expr) ::dmft::TraceIfFailed((expr), __FILE__, __LINE__)

// Writes the "nullptr error" message; an expression with the value `hr`.
#define IR_LOG_NULL(hr) ::dmft::TraceNullCheck((hr), __FILE__, __LINE__)
