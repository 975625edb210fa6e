// Activations from several threads at once, racing the unloading of unused servers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hvx/registry.h"
#include "hvx/system.h"
#include "hvx/text.h"
#include "objbase.h"
#include "test_hooks.h"
#include "test_module.h"
#include "winreg.h"

namespace {

// Activations, releases and unload passes racing each other: no activation ever meets an
// unloaded server, and every server loaded is unloaded exactly once in the end.
TEST(ActivationThreadTest, ActivationsRaceUnloadPasses) {
    TestModuleHooks* hooks = HvxTestModuleHooks();
    hooks->Reset();
    const auto folder = std::filesystem::temp_directory_path() /
                        ("hvx_activation_threads_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    hvx::SetRegistryDirectory(folder.string());
    WCHAR clsid[CHARS_IN_GUID];
    StringFromGUID2(CLSID_TestCounter, clsid, CHARS_IN_GUID);
    HKEY key = nullptr;
    // The registration is complete before any thread starts, so the race covers only activation
    // and unloading.
    ASSERT_EQ(
        RegCreateKeyExW(
            HKEY_LOCAL_MACHINE,
            (std::wstring(L"Software\\Classes\\CLSID\\") + clsid + L"\\InProcServer32").c_str(), 0,
            nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    const std::wstring path = hvx::Utf8ToWide(HVX_TEST_MODULE);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);

    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    // Holds every thread until all four have started, so that their loops overlap.
    std::barrier start(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // Thread 0 does nothing but unload passes, 40 of them, against 120 activations
                // from the other three threads.
                if (t == 0) {
                    CoFreeUnusedLibraries();
                    continue;
                }
                // Null at the start of each round, so the release below is skipped when an
                // activation yields no object.
                ITestCounter* counter = nullptr;
                // The || evaluates Increment only after S_OK, so a failed activation is never
                // dereferenced. Each new object must count from 1.
                if (CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_ITestCounter,
                                     reinterpret_cast<void**>(&counter)) != S_OK ||
                    counter->Increment() != 1) {
                    // Each thread writes only its own element, so no lock is needed; the joins
                    // make the values visible to the main thread.
                    ++failures[t];
                }
                if (counter != nullptr) {
                    counter->Release();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // With all threads joined and all objects released, this last pass can unload a server that
    // the racing passes left loaded.
    CoFreeUnusedLibraries();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    // The exact number of loads depends on how the threads interleave, so only a lower bound and
    // the balance with detach calls are checked.
    EXPECT_GE(hooks->attach_calls, 1);
    EXPECT_EQ(hooks->attach_calls, hooks->detach_calls);
    // Confirms through the loader that the module is gone, independently of the counters.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    hvx::SetRegistryDirectory("");
    std::filesystem::remove_all(folder);
}

}  // namespace
