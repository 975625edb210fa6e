// Named kernel objects with the C++ heap failing: every creation and open answers null with
// ERROR_NOT_ENOUGH_MEMORY (never an exception, which would end the process), and a failed
// call leaves neither a handle, a listed name nor a shared-memory object behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "kernel_test_util.h"

namespace {

using hvx::testing::ScopedHandle;
using hvx::testing::SharedMemoryCleanup;
using hvx::testing::SharedMemoryExists;
using hvx::testing::UniqueName;
using hvx_test::ForEachFault;
using hvx_test::HeapFaults;
using hvx_test::ScopedAllocationFailure;

// What one call answered.
struct Outcome {
    HANDLE handle;
    DWORD error;
};

// The names, made before the heap fails (the narrow ones for the A calls).
struct Names {
    std::wstring mutex;
    std::wstring event;
    std::string narrow_mutex = hvx::WideToUtf8(mutex);
    std::string narrow_event = hvx::WideToUtf8(event);
};

struct NamedCall {
    const char* label;
    std::function<HANDLE(const Names&)> call;
};

const std::vector<NamedCall>& NamedCalls() {
    static const std::vector<NamedCall> calls = {
        {"CreateMutexW", [](auto& n) { return CreateMutexW(nullptr, FALSE, n.mutex.c_str()); }},
        {"CreateMutexW owned",
         [](auto& n) { return CreateMutexW(nullptr, TRUE, n.mutex.c_str()); }},
        {"CreateMutexA",
         [](auto& n) { return CreateMutexA(nullptr, FALSE, n.narrow_mutex.c_str()); }},
        {"OpenMutexW", [](auto& n) { return OpenMutexW(SYNCHRONIZE, FALSE, n.mutex.c_str()); }},
        {"CreateEventW",
         [](auto& n) { return CreateEventW(nullptr, TRUE, FALSE, n.event.c_str()); }},
        {"CreateEventA",
         [](auto& n) { return CreateEventA(nullptr, FALSE, FALSE, n.narrow_event.c_str()); }},
        {"CreateEventExW",
         [](auto& n) { return CreateEventExW(nullptr, n.event.c_str(), 0, EVENT_ALL_ACCESS); }},
        {"OpenEventW",
         [](auto& n) { return OpenEventW(EVENT_ALL_ACCESS, FALSE, n.event.c_str()); }},
    };
    return calls;
}

class NamedObjectHeapTest : public testing::Test {
  protected:
    const Names names_{UniqueName("mutex"), UniqueName("event")};
    SharedMemoryCleanup cleanup_{names_.mutex};

    // Runs every call in order (the opens find what the creations made), with whatever
    // fault the caller armed; `outcomes` has a place for each (the heap may be failing).
    static void RunAll(const Names& names, std::vector<Outcome>& outcomes) {
        for (size_t i = 0; i < NamedCalls().size(); ++i) {
            SetLastError(0xDEAD);
            outcomes[i].handle = NamedCalls()[i].call(names);
            outcomes[i].error = GetLastError();
        }
    }

    // Both names are free again: nothing of a failed or closed call stayed behind.
    void ExpectNamesFree() {
        SetLastError(0xDEAD);
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, names_.mutex.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        SetLastError(0xDEAD);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, names_.event.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(SharedMemoryExists(cleanup_.shm_name()));
    }
};

// The process's first named object, with no heap at all: ctest runs each case in a process
// of its own, so the name table does not exist yet and cannot be made either. The names are
// short enough to need no heap themselves, so the calls get as far as the table.
TEST_F(NamedObjectHeapTest, NoHeapFromTheFirstNamedObjectOn) {
    const Names short_names{L"m", L"e"};
    std::vector<Outcome> outcomes(NamedCalls().size());
    Outcome unnamed{};
    {
        ScopedAllocationFailure failure(1, true);
        RunAll(short_names, outcomes);
        SetLastError(0xDEAD);
        unnamed.handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        unnamed.error = GetLastError();
        EXPECT_TRUE(failure.Fired());
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(NamedCalls()[i].label);
        EXPECT_EQ(outcomes[i].handle, nullptr);
        EXPECT_EQ(outcomes[i].error, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    EXPECT_EQ(unnamed.handle, nullptr);
    EXPECT_EQ(unnamed.error, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    ExpectNamesFree();

    // With memory back the table is made, and the names work.
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, names_.mutex.c_str()));
    EXPECT_NE(mutex.get(), nullptr);
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, names_.event.c_str()));
    EXPECT_NE(event.get(), nullptr);
}

// Every allocation of the calls failed in turn, alone and with all later ones: each call
// either works or answers ERROR_NOT_ENOUGH_MEMORY, and once every handle is closed the
// names are free.
TEST_F(NamedObjectHeapTest, EveryAllocationFailing) {
    const auto result = ForEachFault(HeapFaults(), [&](hvx_test::FaultRun& run) {
        std::vector<Outcome> outcomes(NamedCalls().size());
        run.Armed([&] { RunAll(names_, outcomes); });
        for (size_t i = 0; i < outcomes.size(); ++i) {
            SCOPED_TRACE(NamedCalls()[i].label);
            if (outcomes[i].handle == nullptr) {
                EXPECT_TRUE(run.fired());
                // An open fails like this also when the creation before it failed.
                const bool open = std::string(NamedCalls()[i].label).starts_with("Open");
                if (open && outcomes[i].error == ERROR_FILE_NOT_FOUND) {
                    continue;
                }
                EXPECT_EQ(outcomes[i].error, DWORD(ERROR_NOT_ENOUGH_MEMORY));
            } else {
                const DWORD owned = 1;  // "CreateMutexW owned"
                if (i == owned && outcomes[i].error == ERROR_SUCCESS) {
                    EXPECT_TRUE(ReleaseMutex(outcomes[i].handle));
                }
                EXPECT_TRUE(CloseHandle(outcomes[i].handle));
            }
        }
        ExpectNamesFree();
    });
    EXPECT_GT(result.transient_faults, 0u);
    EXPECT_GT(result.persistent_faults, 0u);
}

}  // namespace
