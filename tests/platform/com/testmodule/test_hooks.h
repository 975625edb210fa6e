// What the test module reports to the tests, kept in a library that stays loaded while
// the module comes and goes (the test executable links it).
#pragma once

#include <atomic>

#include "hvx/wintypes.h"

struct TestModuleHooks {
    std::atomic<int> attach_calls{0};
    std::atomic<int> detach_calls{0};
    std::atomic<int> exit_detach_calls{0};  // detach with a non-null reserved value
    std::atomic<int> other_calls{0};        // thread notifications, never expected
    std::atomic<HMODULE> last_instance{nullptr};
    std::atomic<BOOL> disable_thread_calls_result{FALSE};
    // What DllMain answers at attach.
    std::atomic<BOOL> attach_result{TRUE};
    // Print "exit detach" to stderr when detached at process exit.
    std::atomic<bool> report_exit_detach{false};

    void Reset() {
        attach_calls = 0;
        detach_calls = 0;
        exit_detach_calls = 0;
        other_calls = 0;
        last_instance = nullptr;
        disable_thread_calls_result = FALSE;
        attach_result = TRUE;
        report_exit_detach = false;
    }
};

extern "C" HVX_API TestModuleHooks* HvxTestModuleHooks();
