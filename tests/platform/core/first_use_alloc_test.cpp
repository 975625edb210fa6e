// The layer's process-wide tables (handles, searches, loaded modules, COM servers) with no
// C++ heap at their first use: ctest runs each case in a process of its own, so the call
// below is the table's first. Each call answers as it would with memory (these calls need
// none); none lets an exception out.
#include <gtest/gtest.h>

#include <combaseapi.h>
#include <windows.h>

#include "alloc_failure.h"

namespace {

using hvx_test::ScopedAllocationFailure;

HANDLE const kNeverHandedOut = reinterpret_cast<HANDLE>(0x5A50);

struct FirstUse {
    const char* label;
    // The call's result (nonzero: success) and GetLastError after it.
    bool (*call)();
    bool succeeds;
    DWORD error;
};

class FirstUseWithoutHeapTest : public testing::TestWithParam<FirstUse> {};

TEST_P(FirstUseWithoutHeapTest, AnswersAsWithMemory) {
    const FirstUse& c = GetParam();
    bool succeeded = false;
    DWORD error = 0;
    {
        ScopedAllocationFailure failure(1, true);
        SetLastError(0xDEAD);
        succeeded = c.call();
        error = GetLastError();
    }
    EXPECT_EQ(succeeded, c.succeeds);
    EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FirstUseWithoutHeapTest,
    testing::Values(
        FirstUse{"CloseHandle", [] { return CloseHandle(kNeverHandedOut) != FALSE; }, false,
                 ERROR_INVALID_HANDLE},
        FirstUse{"WaitForSingleObject",
                 [] { return WaitForSingleObject(kNeverHandedOut, 0) != WAIT_FAILED; }, false,
                 ERROR_INVALID_HANDLE},
        FirstUse{"FindClose", [] { return FindClose(kNeverHandedOut) != FALSE; }, false,
                 ERROR_INVALID_HANDLE},
        FirstUse{"FreeLibrary",
                 [] { return FreeLibrary(static_cast<HMODULE>(kNeverHandedOut)) != FALSE; }, false,
                 ERROR_INVALID_HANDLE},
        FirstUse{
            "GetProcAddress",
            [] { return GetProcAddress(static_cast<HMODULE>(kNeverHandedOut), "Any") != nullptr; },
            false, ERROR_INVALID_HANDLE},
        FirstUse{"DisableThreadLibraryCalls",
                 [] {
                     return DisableThreadLibraryCalls(static_cast<HMODULE>(kNeverHandedOut)) !=
                            FALSE;
                 },
                 false, ERROR_INVALID_HANDLE},
        FirstUse{"CoFreeUnusedLibraries",
                 [] {
                     CoFreeUnusedLibraries();
                     return true;
                 },
                 true, 0xDEAD}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
