// Events on one thread: states, resets, time-outs, flags and names.
#include <gtest/gtest.h>

#include <chrono>

#include "hvx/fault.h"
#include "kernel_test_util.h"

namespace {

using hvx::testing::ScopedHandle;
using hvx::testing::UniqueName;

// Exercises events from a single thread, so waits either poll with a zero time-out or carry a
// short limit, and none depends on another thread. The table-driven tests create an event and pass
// it to RunScript, where a string of one-letter steps spells out the expected signal state after
// each call. The other tests look at names, opening and failed creation, mostly through the last
// error. That error is preset to kUntouched before a call whose error is checked, so a value left
// by an earlier call cannot pass for a result.
constexpr DWORD kUntouched = 0xDEADu;

// Runs a script on an event: 'S' sets, 'R' resets, 'W' polls expecting WAIT_OBJECT_0,
// 'w' polls expecting WAIT_TIMEOUT.
void RunScript(HANDLE event, const char* script) {
    // The steps share one event, so order matters: a successful 'W' on an auto-reset event also
    // consumes the signal. With "SSSWw" three sets leave one signal, 'W' takes it and 'w' finds
    // none.
    for (const char* op = script; *op != '\0'; ++op) {
        SCOPED_TRACE(testing::Message() << "step " << (op - script) << " '" << *op << "'");
        switch (*op) {
            case 'S':
                EXPECT_TRUE(SetEvent(event));
                break;
            case 'R':
                EXPECT_TRUE(ResetEvent(event));
                break;
            case 'W':
                EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
                break;
            case 'w':
                EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
                break;
            default:
                // FAIL returns from this function only, so the caller's loop still goes on to its
                // next case.
                FAIL() << "bad script";
        }
    }
}

// The same letters give different results by mode. An auto-reset event passes one wait per signal,
// while a manual-reset one passes waits until 'R': in "wSWWRwSW" two waits pass on one set, the
// reset blocks the third, and a new set lets the last one through.
TEST(EventTest, StatesFollowResetMode) {
    const struct {
        const char* name;
        BOOL manual_reset;
        BOOL initial_state;
        const char* script;
    } cases[] = {
        {"auto, initially set: one wait passes", FALSE, TRUE, "Ww"},
        {"auto, unset", FALSE, FALSE, "wSWw"},
        {"auto: sets do not count up", FALSE, FALSE, "SSSWw"},
        {"auto: reset clears a set", FALSE, FALSE, "SRw"},
        {"manual, initially set: stays set", TRUE, TRUE, "WWWRw"},
        {"manual, unset", TRUE, FALSE, "wSWWRwSW"},
        {"manual: reset without set", TRUE, FALSE, "Rw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(kUntouched);
        ScopedHandle event(CreateEventW(nullptr, c.manual_reset, c.initial_state, nullptr));
        ASSERT_NE(event.get(), nullptr);
        // Creation must overwrite the preset value even on success, because callers tell a new
        // event from an existing one by this error alone.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        RunScript(event.get(), c.script);
    }
}

// The extended call packs both BOOL arguments of CreateEventW into flag bits. The scripts show
// that each bit acts alone and that the two combine.
TEST(EventTest, CreateEventExWMapsFlags) {
    const struct {
        const char* name;
        DWORD flags;
        const char* script;
    } cases[] = {
        {"none: auto, unset", 0, "wSWw"},
        {"manual", CREATE_EVENT_MANUAL_RESET, "wSWW"},
        {"initially set", CREATE_EVENT_INITIAL_SET, "Ww"},
        {"manual and set", CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, "WWRw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHandle event(CreateEventExW(nullptr, nullptr, c.flags, EVENT_ALL_ACCESS));
        ASSERT_NE(event.get(), nullptr);
        RunScript(event.get(), c.script);
    }
    SetLastError(kUntouched);
    // 0x4 is neither of the two flags above, so the call must fail and not ignore the extra bit.
    EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0x4, EVENT_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(EventTest, TimedWaitTimesOutAfterItsTime) {
    ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event.get(), 30), WAIT_TIMEOUT);
    // Only a lower bound is checked, since a busy machine may wake the thread late. The start time
    // is taken before the wait, so the measured span covers all of it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// Four handles to one name are open by the end, and a change made through one must show through
// the others.
TEST(EventTest, NamedEventIsSharedWithinTheProcess) {
    const std::wstring name = UniqueName("event");
    SetLastError(kUntouched);
    ScopedHandle first(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    // The existing event is opened; its mode and state are kept (this asks for an
    // initially set auto-reset event).
    SetLastError(kUntouched);
    ScopedHandle second(CreateEventW(nullptr, FALSE, TRUE, name.c_str()));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The time-out shows that the TRUE initial state asked for by the second create was ignored.
    // The two successful polls further down show the same for its auto-reset request, as an
    // auto-reset event would pass only the first.
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(first.get()));
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);  // manual reset

    ScopedHandle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    ASSERT_NE(opened.get(), nullptr);
    EXPECT_TRUE(ResetEvent(opened.get()));
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_TIMEOUT);

    // The narrow form names the same event.
    SetLastError(kUntouched);
    // The narrow call gets the name as UTF-8 and must arrive at the same event as the wide one.
    ScopedHandle narrow(CreateEventA(nullptr, TRUE, FALSE, hvx::WideToUtf8(name).c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
}

TEST(EventTest, NamespacePrefixesNameTheSameEvent) {
    const std::wstring name = UniqueName("event");
    // This handle stays open through the loop and keeps the event alive. Each prefixed handle
    // closes at the end of its round, so the second prefix also has an existing event to find.
    ScopedHandle bare(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(bare.get(), nullptr);
    for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
        SCOPED_TRACE(hvx::WideToUtf8(prefix));
        SetLastError(kUntouched);
        ScopedHandle prefixed(CreateEventW(nullptr, TRUE, FALSE, (prefix + name).c_str()));
        ASSERT_NE(prefixed.get(), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    }
}

TEST(EventTest, NameIsFreeAgainAfterTheLastHandle) {
    const std::wstring name = UniqueName("event");
    // Created set, unlike the event made later under the same name, so the two can be told apart.
    // It is a plain HANDLE because the test closes it midway.
    HANDLE first = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(CloseHandle(first));

    SetLastError(kUntouched);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    SetLastError(kUntouched);
    ScopedHandle again(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    // Had the first event survived, its manual-reset signal would still be set and this poll would
    // pass.
    EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_TIMEOUT);  // a new event
}

TEST(EventTest, OpenEventWithoutNameIsInvalid) {
    SetLastError(kUntouched);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(EventTest, InjectedCreationFaultLeavesNothingBehind) {
    const std::wstring name = UniqueName("event");
    // The cast gives both list elements the same type, which the braced list needs for deduction.
    for (const wchar_t* event_name : {static_cast<const wchar_t*>(nullptr), name.c_str()}) {
        SCOPED_TRACE(event_name == nullptr ? "unnamed" : "named");
        {
            // The fault lives only in the inner block, so the create after it runs without one and
            // shows whether the failed call left a name registered.
            hvx::ScopedFault fault({.kind = hvx::FaultKind::kObjectCreation, .nth = 1});
            SetLastError(kUntouched);
            EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, event_name), nullptr);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
            EXPECT_TRUE(hvx::FaultFired());
        }
        SetLastError(kUntouched);
        ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, event_name));
        EXPECT_NE(event.get(), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));  // the failed call listed no name
    }
}

}  // namespace
