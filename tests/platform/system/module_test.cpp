// The module loader: entry-point calls, counting, handles, paths and errors.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvx/fault.h"
#include "hvx/system.h"
#include "hvx/text.h"
#include "test_hooks.h"

namespace {

// Checks how the loader maps a shared object, calls its entry point, counts loads and reports
// paths and errors. The test module records its entry-point calls in counters that stay readable
// after it is unloaded, and the tests compare them with what the loader returned. The fixture
// clears the counters before each test and afterwards demands that the module is gone, so a test
// must free each load it made. IsMapped asks the host's own loader, as a second witness beside the
// Win32 calls.
std::string CanonicalModulePath() {
    char resolved[PATH_MAX];
    return realpath(HVX_TEST_MODULE, resolved) != nullptr ? resolved : HVX_TEST_MODULE;
}

// Whether the host's dynamic loader still has the file mapped.
bool IsMapped(const char* path) {
    // RTLD_NOLOAD loads nothing and succeeds only if the file is already mapped. Success still
    // takes a reference, so it must be given back, or the check itself would keep the module
    // loaded.
    void* dl = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (dl != nullptr) {
        dlclose(dl);
    }
    return dl != nullptr;
}

class ModuleLoaderTest : public testing::Test {
  protected:
    void SetUp() override { hooks_->Reset(); }
    // Runs after each test, so a load without its matching free is reported where it happened and
    // not in a later test.
    void TearDown() override {
        EXPECT_EQ(GetModuleHandleW(module_path_.c_str()), nullptr)
            << "a test left the module loaded";
        EXPECT_FALSE(IsMapped(HVX_TEST_MODULE));
        EXPECT_EQ(hooks_->other_calls, 0);
    }

    // The hooks come from a library the module depends on, not from the module, so they outlive
    // its unloading.
    TestModuleHooks* hooks_ = HvxTestModuleHooks();
    const std::wstring module_path_ = hvx::Utf8ToWide(HVX_TEST_MODULE);
};

// Each round goes from nothing loaded to loaded and back, so 100 rounds must give 100 attaches and
// 100 detaches. A reference kept by mistake would show at once as a file still mapped.
TEST_F(ModuleLoaderTest, EachLoadAndFreeCallsTheEntryPointOnceAndUnloads) {
    for (int i = 0; i < 100; ++i) {
        HMODULE module = LoadLibraryW(module_path_.c_str());
        ASSERT_NE(module, nullptr) << "load " << i << " error " << GetLastError();
        // The entry point must be given the same handle that the caller gets.
        ASSERT_EQ(hooks_->last_instance.load(), module);
        ASSERT_TRUE(IsMapped(HVX_TEST_MODULE));
        ASSERT_TRUE(FreeLibrary(module));
        ASSERT_FALSE(IsMapped(HVX_TEST_MODULE)) << "free " << i << " left the file mapped";
    }
    EXPECT_EQ(hooks_->attach_calls, 100);
    EXPECT_EQ(hooks_->detach_calls, 100);
    EXPECT_EQ(hooks_->exit_detach_calls, 0);
    EXPECT_TRUE(hooks_->disable_thread_calls_result);
}

TEST_F(ModuleLoaderTest, LoadingAgainOnlyCounts) {
    HMODULE first = LoadLibraryW(module_path_.c_str());
    ASSERT_NE(first, nullptr);
    // The extended call with its flag must find the same module and raise the same count.
    HMODULE second = LoadLibraryExW(module_path_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(second, first);
    EXPECT_EQ(hooks_->attach_calls, 1);

    ASSERT_TRUE(FreeLibrary(second));
    // Two loads and one free leave a count of one: no detach yet, and the module can still be
    // found.
    EXPECT_EQ(hooks_->detach_calls, 0);
    EXPECT_EQ(GetModuleHandleW(module_path_.c_str()), first);

    ASSERT_TRUE(FreeLibrary(first));
    EXPECT_EQ(hooks_->detach_calls, 1);

    SetLastError(0);
    // The count is already zero, so the old handle is no longer valid.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ModuleLoaderTest, AnotherPathToTheSameFileIsTheSameModule) {
    const auto link = std::filesystem::temp_directory_path() /
                      ("hvx_module_link_" + std::to_string(getpid()) + ".so");
    // create_symlink throws if the name exists, so a leftover from an earlier run goes first.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(HVX_TEST_MODULE, link);

    HMODULE direct = LoadLibraryW(module_path_.c_str());
    HMODULE linked = LoadLibraryW(hvx::Utf8ToWide(link.string()).c_str());
    EXPECT_EQ(linked, direct);
    EXPECT_EQ(hooks_->attach_calls, 1);

    WCHAR path[PATH_MAX];
    // The reported path is that of the real file, not of the link used for the second load. The
    // result counts characters without the terminator.
    EXPECT_EQ(GetModuleFileNameW(linked, path, PATH_MAX), CanonicalModulePath().size());
    EXPECT_EQ(hvx::WideToUtf8(path), CanonicalModulePath());

    // Both paths raised one shared count, so two frees are needed although the entry point ran
    // only once.
    EXPECT_TRUE(FreeLibrary(linked));
    EXPECT_TRUE(FreeLibrary(direct));
    EXPECT_EQ(hooks_->detach_calls, 1);
    std::filesystem::remove(link);
}

// A refused attach is still followed by a detach, as on Windows, and the file is unmapped. The
// second half shows that the refusal is not remembered: the next load calls the entry point again.
TEST_F(ModuleLoaderTest, EntryPointAnsweringFalseFailsTheLoadAndDetaches) {
    hooks_->attach_result = FALSE;
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(module_path_.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(hooks_->attach_calls, 1);
    EXPECT_EQ(hooks_->detach_calls, 1);
    EXPECT_FALSE(IsMapped(HVX_TEST_MODULE));

    hooks_->attach_result = TRUE;
    HMODULE module = LoadLibraryW(module_path_.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(hooks_->attach_calls, 2);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleLoaderTest, LoadErrors) {
    const auto not_a_module = std::filesystem::temp_directory_path() /
                              ("hvx_not_a_module_" + std::to_string(getpid()) + ".so");
    // The file exists but is no shared object, so its error must differ from that of a missing
    // file.
    std::ofstream(not_a_module) << "not an object file";

    struct Case {
        const char* label;
        std::wstring name;
        DWORD error;
    };
    // The bare name has no folder and so goes through the library search, yet it must end with the
    // same error as a missing path.
    const Case cases[] = {
        {"missing path", L"/nonexistent/folder/module.so", ERROR_MOD_NOT_FOUND},
        {"missing bare name", L"hvx_no_such_module.so", ERROR_MOD_NOT_FOUND},
        {"not an object", hvx::Utf8ToWide(not_a_module.string()), ERROR_BAD_EXE_FORMAT},
        {"empty", L"", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::filesystem::remove(not_a_module);
}

TEST_F(ModuleLoaderTest, ExportsAreTheModulesOwn) {
    HMODULE module = LoadLibraryW(module_path_.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "DllGetClassObject"), nullptr);
    EXPECT_NE(GetProcAddress(module, "DllCanUnloadNow"), nullptr);

    struct Case {
        const char* label;
        LPCSTR name;
    };
    // The host's symbol lookup also searches a module's dependencies, so it could find the hooks
    // function and malloc; both must be refused as not the module's own. The last row passes the
    // number 1 in place of a name pointer, which must not be read as text.
    const Case cases[] = {
        {"missing", "NoSuchExport"},
        {"exported by a dependency", "HvxTestModuleHooks"},
        {"C library", "malloc"},
        {"ordinal", reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    EXPECT_TRUE(FreeLibrary(module));

    SetLastError(0);
    // The same name was found above. After the free the handle is at fault, so the error changes
    // from ERROR_PROC_NOT_FOUND to ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetProcAddress(module, "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The entry point is optional: without one the module loads, answers calls and unloads as usual.
TEST_F(ModuleLoaderTest, ModuleWithoutEntryPointLoads) {
    const std::wstring plain = hvx::Utf8ToWide(HVX_PLAIN_MODULE);
    HMODULE module = LoadLibraryW(plain.c_str());
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "HvxPlainModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(IsMapped(HVX_PLAIN_MODULE));
}

TEST_F(ModuleLoaderTest, ModuleFileNameAndItsTruncation) {
    HMODULE module = LoadLibraryW(module_path_.c_str());
    ASSERT_NE(module, nullptr);
    const std::wstring expected = hvx::Utf8ToWide(CanonicalModulePath());
    const DWORD length = static_cast<DWORD>(expected.size());

    struct Case {
        const char* label;
        DWORD size;
        DWORD result;
        DWORD error;  // 0: unchanged
        std::wstring text;
    };
    // The size includes the terminator, the result does not. If the path does not fit, the result
    // equals the size and the text is cut to leave room for the terminator: size 5 gives four
    // characters and result 5, size 1 just the terminator. So a result equal to the size means
    // truncation.
    const Case cases[] = {
        {"ample", length + 10, length, 0, expected},
        {"exact", length + 1, length, 0, expected},
        {"no room for the terminator", length, length, ERROR_INSUFFICIENT_BUFFER,
         expected.substr(0, length - 1)},
        {"five", 5, 5, ERROR_INSUFFICIENT_BUFFER, expected.substr(0, 4)},
        {"one", 1, 1, ERROR_INSUFFICIENT_BUFFER, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // One more cell than the function is told about, filled with a marker that must survive
        // the call.
        std::vector<WCHAR> buffer(c.size + 1, L'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), c.size), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::wstring(buffer.data()), c.text);
        EXPECT_EQ(buffer[c.size], L'#') << "wrote past nSize";
    }
    WCHAR untouched = L'#';
    SetLastError(0);
    // With size 0 there is no room even for a terminator, so nothing may be written.
    EXPECT_EQ(GetModuleFileNameW(module, &untouched, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(untouched, L'#');

    EXPECT_TRUE(FreeLibrary(module));
    WCHAR buffer[PATH_MAX];
    SetLastError(0);
    // For a freed module this function reports ERROR_MOD_NOT_FOUND, unlike GetProcAddress and
    // FreeLibrary, which report ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetModuleFileNameW(module, buffer, PATH_MAX), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModuleLoaderTest, NullModuleIsTheExecutable) {
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it and set below.
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(length, 0);
    exe[length] = '\0';
    WCHAR path[PATH_MAX];
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, PATH_MAX), static_cast<DWORD>(length));
    EXPECT_EQ(hvx::WideToUtf8(path), exe);
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), path, PATH_MAX),
              static_cast<DWORD>(length));
}

TEST_F(ModuleLoaderTest, ModuleHandleByPathOrFileName) {
    HMODULE module = LoadLibraryW(module_path_.c_str());
    ASSERT_NE(module, nullptr);
    // Keeps what follows the last slash. If there is none, rfind gives npos, npos + 1 wraps to 0
    // and the whole name stays.
    std::wstring file_name = module_path_.substr(module_path_.rfind(L'/') + 1);
    for (auto& c : file_name) {
        // The upper-case copy shows that the lookup by file name ignores case.
        c = static_cast<WCHAR>(towupper(c));
    }
    EXPECT_EQ(GetModuleHandleW(module_path_.c_str()), module);
    EXPECT_EQ(GetModuleHandleW(file_name.c_str()), module);
    EXPECT_TRUE(FreeLibrary(module));
    // Two lookups lie between the load and this free; had they raised the count, there would be no
    // detach yet.
    EXPECT_EQ(hooks_->detach_calls, 1) << "GetModuleHandleW must not count";

    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(file_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    SetLastError(0);
    EXPECT_FALSE(DisableThreadLibraryCalls(module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ModuleLoaderTest, FailedModuleRecordLeavesNothingLoaded) {
    {
        // Fails the creation of the loader's record for the module. No attach call and no mapping
        // may remain, which means the record has to exist before the entry point runs.
        hvx::ScopedFault fault({.kind = hvx::FaultKind::kObjectCreation, .nth = 1});
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(module_path_.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_TRUE(hvx::FaultFired());
    }
    EXPECT_EQ(hooks_->attach_calls, 0);
    EXPECT_FALSE(IsMapped(HVX_TEST_MODULE));

    HMODULE module = LoadLibraryW(module_path_.c_str());
    ASSERT_NE(module, nullptr);
    {
        // Loading an already loaded module creates nothing, so it cannot fail this way.
        hvx::ScopedFault fault({.kind = hvx::FaultKind::kObjectCreation, .nth = 1});
        EXPECT_EQ(LoadLibraryW(module_path_.c_str()), module);
        EXPECT_FALSE(hvx::FaultFired());
    }
    // The load under the second fault counted like any other, so the module needs two frees.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
}

using ModuleLoaderDeathTest = ModuleLoaderTest;

TEST_F(ModuleLoaderDeathTest, ModulesLoadedAtExitAreDetachedOnceWithReserved) {
    // In this style the child process runs the test program anew up to this test, so it does not
    // depend on the state of the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The module is loaded only in the child, so the fixture's final checks still hold in the
    // parent. The exit code carries the detach count taken before exit() begins, and the anchored
    // pattern allows exactly one message on stderr.
    EXPECT_EXIT(
        {
            hooks_->report_exit_detach = true;
            if (LoadLibraryW(module_path_.c_str()) == nullptr) {
                // Ends at once without exit handlers, and with a code that differs from the
                // expected 0.
                std::_Exit(3);
            }
            std::exit(hooks_->detach_calls.load());  // 0 now; the detach follows in exit()
        },
        testing::ExitedWithCode(0), "^exit detach\n$");
}

}  // namespace
