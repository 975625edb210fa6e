// Loads and frees from several threads at once: the entry point still sees exactly one
// attach per first load and one detach per last free.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "hvx/system.h"
#include "hvx/text.h"
#include "test_hooks.h"

namespace {

// Four threads load and free one module 50 times each, started together so that their calls
// overlap. Each round must succeed, and after the joins the attach and detach counts must agree
// and the module must be gone for both the Win32 layer and the host's loader.
TEST(ModuleLoaderThreadTest, ConcurrentLoadsAndFreesStayBalanced) {
    TestModuleHooks* hooks = HvxTestModuleHooks();
    hooks->Reset();
    const std::wstring path = hvx::Utf8ToWide(HVX_TEST_MODULE);
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                HMODULE module = LoadLibraryW(path.c_str());
                if (module == nullptr || !FreeLibrary(module)) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    // Overlapping loads share one attach, so the count depends on timing: at least 1, at most 4 *
    // 50 = 200.
    EXPECT_GE(hooks->attach_calls, 1);
    EXPECT_EQ(hooks->attach_calls, hooks->detach_calls);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    void* still = dlopen(HVX_TEST_MODULE, RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr);
    if (still != nullptr) {
        dlclose(still);
    }
}

}  // namespace
