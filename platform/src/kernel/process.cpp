// Debugger detection, debugger output and ending the process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "hvx/kernel.h"
#include "hvx/lasterror.h"
#include "hvx/text.h"
#include "winerror.h"

namespace {

// Writes all of `text` to standard error with plain system calls (no stdio buffering, so
// the text is out even when the process ends right after).
void WriteToStderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The "TracerPid:" field of /proc/self/status; 0 when untraced or unreadable.
long TracerPid() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[4096];
    size_t used = 0;
    ssize_t n;
    while (used < sizeof(buffer) - 1 &&
           (n = ::read(fd, buffer + used, sizeof(buffer) - 1 - used)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    buffer[used] = '\0';
    const char* field = std::strstr(buffer, "\nTracerPid:");
    return field != nullptr ? std::strtol(field + std::strlen("\nTracerPid:"), nullptr, 10) : 0;
}

}  // namespace

BOOL IsDebuggerPresent() {
    return TracerPid() != 0 ? TRUE : FALSE;
}

void OutputDebugStringA(LPCSTR text) {
    if (text != nullptr && IsDebuggerPresent()) {
        WriteToStderr(text);
    }
}

void OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr || !IsDebuggerPresent()) {
        return;
    }
    try {
        WriteToStderr(hvx::WideToUtf8(text));
    } catch (const std::bad_alloc&) {
        // Debugger output is best effort.
    }
}

void RaiseFailFastException(PEXCEPTION_RECORD, PCONTEXT, DWORD) {
    WriteToStderr("hvx: fail-fast exception raised; ending the process\n");
    // The default action, whatever handler or mask the process set up.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &action, nullptr);
    sigset_t abort_only;
    sigemptyset(&abort_only);
    sigaddset(&abort_only, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr);
    raise(SIGABRT);
    _exit(128 + SIGABRT);
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    _exit(static_cast<int>(exit_code));
}

void ExitProcess(UINT exit_code) {
    std::exit(static_cast<int>(exit_code));
}
