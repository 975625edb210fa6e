// The other process of the multi-process kernel-object tests. The first argument names
// what to do; results go to standard output, one line each.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hvx/kernel.h"
#include "hvx/lasterror.h"
#include "hvx/text.h"
#include "kernel/testing.h"
#include "winerror.h"

namespace {

// Exit codes other than 0.
constexpr int kUsage = 64;
constexpr int kFailed = 1;
constexpr int kPtraceUnavailable = 77;

struct SharedCounter {
    int32_t inside;
    int32_t counter;
    int32_t overlaps;
};

void Print(const std::string& line) {
    std::string text = line + "\n";
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

HANDLE OpenNamed(const char* name) {
    return CreateMutexW(nullptr, FALSE, hvx::Utf8ToWide(name).c_str());
}

// Takes the mutex `iterations` times; inside, checks that no one else is inside and
// increments the counter with a read, a yield and a write, so an overlap loses a count.
int Contend(const char* name, const char* path, int iterations) {
    const int fd = open(path, O_RDWR);
    void* map =
        fd >= 0 ? mmap(nullptr, sizeof(SharedCounter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
    HANDLE mutex = OpenNamed(name);
    if (map == MAP_FAILED || mutex == nullptr) {
        return kFailed;
    }
    auto* shared = static_cast<SharedCounter*>(map);
    std::atomic_ref<int32_t> inside(shared->inside);
    std::atomic_ref<int32_t> counter(shared->counter);
    std::atomic_ref<int32_t> overlaps(shared->overlaps);
    for (int i = 0; i < iterations; ++i) {
        if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) {
            return kFailed;
        }
        if (inside.exchange(1) != 0) {
            overlaps.fetch_add(1);
        }
        const int32_t value = counter.load(std::memory_order_relaxed);
        sched_yield();
        counter.store(value + 1, std::memory_order_relaxed);
        inside.store(0);
        if (!ReleaseMutex(mutex)) {
            return kFailed;
        }
    }
    return 0;
}

// Owns the mutex `depth` times, says so, and waits to be killed.
int Hold(const char* name, int depth) {
    HANDLE mutex = OpenNamed(name);
    if (mutex == nullptr) {
        return kFailed;
    }
    for (int i = 0; i < depth; ++i) {
        if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) {
            return kFailed;
        }
    }
    Print("held");
    for (;;) {
        pause();
    }
}

// Reports what creating the mutex said and what a poll of it gives, then lets go.
int Probe(const char* name) {
    SetLastError(0xDEADu);
    HANDLE mutex = OpenNamed(name);
    const DWORD create_error = GetLastError();
    if (mutex == nullptr) {
        return kFailed;
    }
    const DWORD wait = WaitForSingleObject(mutex, 0);
    Print(std::to_string(create_error) + " " + std::to_string(wait));
    if (wait == WAIT_OBJECT_0) {
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
    return 0;
}

// Opens the mutex and exits without closing it.
int Leave(const char* name) {
    return OpenNamed(name) != nullptr ? 0 : kFailed;
}

void DieNow() {
    raise(SIGKILL);
}

// Dies while creating the mutex, after its lock is set up and before it is ready.
int DieInInit(const char* name) {
    hvx::kernel_testing::SetNamedMutexInitHook(DieNow);
    OpenNamed(name);
    return kFailed;  // not reached when the hook fires
}

// Debugger output must appear only once a tracer is attached.
int DebugOutput() {
    OutputDebugStringA("untraced\n");
    if (IsDebuggerPresent()) {
        return kFailed;
    }
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        _exit(kPtraceUnavailable);
    }
    const bool traced = IsDebuggerPresent() != FALSE;
    OutputDebugStringA("traced narrow\n");
    OutputDebugStringW(L"traced wide \u00e9\n");
    // _exit: a leak checker at exit would try to trace this process itself.
    _exit(traced ? 0 : kFailed);
}

struct ReportsDestruction {
    ~ReportsDestruction() { Print("destructor ran"); }
};

void ReportAtExit() {
    Print("atexit ran");
}

// Ends the process the way `how` names; what cleanup ran shows on standard output.
int End(const std::string& how, int code) {
    static ReportsDestruction reporter;
    std::atexit(ReportAtExit);
    Print("ending");
    if (how == "failfast") {
        RaiseFailFastException(nullptr, nullptr, 0);
    } else if (how == "terminate") {
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    } else if (how == "exit") {
        ExitProcess(static_cast<UINT>(code));
    }
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "contend" && argc == 5) {
        return Contend(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (mode == "hold" && argc == 4) {
        return Hold(argv[2], std::atoi(argv[3]));
    }
    if (mode == "probe" && argc == 3) {
        return Probe(argv[2]);
    }
    if (mode == "leave" && argc == 3) {
        return Leave(argv[2]);
    }
    if (mode == "die-in-init" && argc == 3) {
        return DieInInit(argv[2]);
    }
    if (mode == "debug-output" && argc == 2) {
        return DebugOutput();
    }
    if (mode == "end" && argc == 4) {
        return End(argv[2], std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: %s MODE ARGS...\n", argv[0]);
    return kUsage;
}
