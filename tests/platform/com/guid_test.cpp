// GUID text, task memory and library initialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "hvx/fault.h"
#include "objbase.h"

namespace {

// Being constexpr, the text is parsed at compile time. No part of the id is zero, so a cleared
// result is easy to tell from it.
constexpr GUID kSample = hvx::MakeGuid("{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}");

TEST(GuidTest, WellKnownIds) {
    EXPECT_EQ(IID_IUnknown, hvx::MakeGuid("{00000000-0000-0000-C000-000000000046}"));
    EXPECT_EQ(IID_IClassFactory, hvx::MakeGuid("{00000001-0000-0000-C000-000000000046}"));
    // The id attached to the interface type must agree with the named constant, since IID_PPV_ARGS
    // relies on the former and hand-written calls on the latter.
    EXPECT_EQ(__uuidof(IUnknown), IID_IUnknown);
    EXPECT_EQ(__uuidof(IClassFactory), IID_IClassFactory);
    const GUID zero{};
    EXPECT_EQ(GUID_NULL, zero);
    EXPECT_EQ(IID_NULL, zero);
    EXPECT_EQ(CLSID_NULL, zero);
}

TEST(GuidTest, StringFromGuid2WritesTheBracedUpperCaseForm) {
    struct Case {
        GUID guid;
        const wchar_t* text;
    };
    const Case cases[] = {
        {kSample, L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}"},
        {GUID_NULL, L"{00000000-0000-0000-0000-000000000000}"},
        {IID_IClassFactory, L"{00000001-0000-0000-C000-000000000046}"},
        {hvx::MakeGuid("ffffffff-ffff-ffff-ffff-ffffffffffff"),
         L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        {hvx::MakeGuid("{01234567-89ab-cdef-0123-456789abcdef}"),
         L"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text).c_str());
        // The text takes 38 characters and a terminator, 39 in all; the extra element at index 39
        // is a guard that must keep its '#'.
        WCHAR buffer[40];
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        // The returned length counts the terminator, hence 39 and not 38.
        EXPECT_EQ(StringFromGUID2(c.guid, buffer, 39), 39);
        EXPECT_EQ(std::wstring(buffer), c.text);
        EXPECT_EQ(buffer[39], L'#');
    }
}

TEST(GuidTest, StringFromGuid2NeedsRoomForTheTerminator) {
    WCHAR buffer[39];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    // 38 elements would hold the visible text but not its terminator; the call reports 0 and
    // leaves the buffer untouched instead of truncating.
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
    EXPECT_EQ(buffer[0], L'#');
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 0), 0);
    EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
}

TEST(GuidTest, StringFromClsidAllocatesAndRoundTrips) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
    EXPECT_EQ(std::wstring(text), L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}");
    CLSID parsed{};
    EXPECT_EQ(CLSIDFromString(text, &parsed), S_OK);
    EXPECT_EQ(parsed, kSample);
    // The string is allocated for the caller, who must free it with the task allocator; the
    // pointer is then reused for a second string.
    CoTaskMemFree(text);

    ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
    IID iid{};
    EXPECT_EQ(IIDFromString(text, &iid), S_OK);
    EXPECT_EQ(iid, IID_IUnknown);
    CoTaskMemFree(text);
    EXPECT_EQ(StringFromCLSID(kSample, nullptr), E_INVALIDARG);
}

TEST(GuidTest, StringFromClsidOutOfMemory) {
    // Makes the first allocation inside this scope fail; the check on FaultFired shows that the
    // error really came from there.
    hvx::ScopedFault fault({.kind = hvx::FaultKind::kAllocation, .nth = 1});
    LPOLESTR text = reinterpret_cast<LPOLESTR>(&text);  // garbage the call must overwrite
    EXPECT_EQ(StringFromCLSID(kSample, &text), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(hvx::FaultFired());
}

TEST(GuidTest, ParsingAcceptsEitherCase) {
    CLSID parsed{};
    EXPECT_EQ(CLSIDFromString(L"{5e0c7a21-94d3-4b6f-a18e-3c62d0f4b917}", &parsed), S_OK);
    EXPECT_EQ(parsed, kSample);
    // A null string is not an error: it succeeds and yields the null id, overwriting the value
    // parsed just before.
    EXPECT_EQ(CLSIDFromString(nullptr, &parsed), S_OK);
    EXPECT_EQ(parsed, GUID_NULL);
    EXPECT_EQ(CLSIDFromString(L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}", nullptr), E_INVALIDARG);
}

TEST(GuidTest, ParsingRejectsAnythingButTheBracedForm) {
    // Near misses of the one accepted form: braces missing or of the wrong kind, text before or
    // after, hyphens moved while the length stays 38, a wrong digit, and the 0x and + prefixes
    // that general number parsers let through.
    const wchar_t* const bad[] = {
        L"",
        L"{",
        L"5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917",
        L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917",
        L"5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}",
        L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}x",
        L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917} ",
        L" {5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}",
        L"{5E0C7A2194D3-4B6F-A18E-3C62D0F4B917-}",
        L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B91G}",
        L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B9}",
        L"{5E0C7A21-94D3-4B6F-A18E3C62-D0F4B917}",
        L"{0x0C7A21-94D3-4B6F-A18E-3C62D0F4B917}",
        L"{+E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}",
        L"(5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917)",
        L"{5E0C7A21\u201194D3-4B6F-A18E-3C62D0F4B917}",
        L"CLSID_Something.1",
    };
    for (const wchar_t* text : bad) {
        SCOPED_TRACE(testing::Message() << "'" << std::wstring(text).c_str() << "'");
        // Starts as a real id, so a result of GUID_NULL proves that the failed parse cleared the
        // output.
        CLSID clsid = kSample;
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING);
        EXPECT_EQ(clsid, GUID_NULL);
        IID iid = kSample;
        // The same bad text gives a different error here: E_INVALIDARG for an interface id,
        // CO_E_CLASSSTRING for a class id.
        EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
        EXPECT_EQ(iid, GUID_NULL);
    }
}

TEST(GuidTest, ParsingNeverReadsPastTheTerminator) {
    const std::wstring full = L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}";
    // Every prefix in a heap block of exactly its size: a read beyond it is an overflow.
    for (size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        // One element more than the prefix, for the terminator, so a memory checker can catch a
        // read just past it.
        auto block = std::make_unique<WCHAR[]>(length + 1);
        std::copy_n(full.data(), length, block.get());
        block[length] = L'\0';
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromString(block.get(), &clsid),
                  length == full.size() ? S_OK : CO_E_CLASSSTRING);
    }
}

TEST(TaskMemoryTest, AllocReallocFree) {
    auto* bytes = static_cast<unsigned char*>(CoTaskMemAlloc(16));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    // Growing the block may move it, so the returned pointer replaces the old one; the first 16
    // bytes must survive.
    bytes = static_cast<unsigned char*>(CoTaskMemRealloc(bytes, 4096));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(bytes[i], i);
    }
    // A size of 0 frees the block and returns null, so bytes must not be used or freed after this
    // line.
    EXPECT_EQ(CoTaskMemRealloc(bytes, 0), nullptr);  // frees
    // With a null block the call acts as a plain allocation.
    void* fresh = CoTaskMemRealloc(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    CoTaskMemFree(fresh);
    // A request for no bytes still gives a non-null pointer, which has to be freed like any other.
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr);
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);
}

TEST(TaskMemoryTest, FaultsFailAllocationAndKeepTheOldBlockOnRealloc) {
    void* block = CoTaskMemAlloc(8);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 8);
    {
        // With nth at 1 and persistent set, every allocation in the scope fails, the reallocation
        // as well as the first call.
        hvx::ScopedFault fault({.kind = hvx::FaultKind::kAllocation, .nth = 1, .persistent = true});
        EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
        EXPECT_EQ(CoTaskMemRealloc(block, 64), nullptr);
        EXPECT_EQ(hvx::FaultCallsSeen(), 2u);
    }
    // A failed reallocation leaves the old block valid and still owned by the caller; its last
    // byte is checked before it is freed.
    EXPECT_EQ(static_cast<unsigned char*>(block)[7], 0x5A);
    CoTaskMemFree(block);
}

TEST(ComInitTest, CountedPerThreadWithOneThreadingModel) {
    // Initialisation is counted per thread, so a new thread starts from zero whatever the main
    // thread has done.
    std::thread([] {
        struct Step {
            const char* label;
            DWORD mode;
            HRESULT hr;
        };
        // The second call repeats the threading model and is counted although it returns S_FALSE;
        // the extra flag does not change the model. The third asks for another model, fails and is
        // not counted.
        const Step steps[] = {
            {"first", COINIT_MULTITHREADED, S_OK},
            {"again", COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE},
            {"other model", COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.label);
            EXPECT_EQ(CoInitializeEx(nullptr, step.mode), step.hr);
        }
        // Two calls balance the two successful initialisations; the refused one needs none.
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitialize(nullptr), S_OK) << "fully uninitialised, any model is fine";
        CoUninitialize();
    }).join();
    // A second new thread may pick the other model at once, since nothing carries over from the
    // first.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "per thread";
        CoUninitialize();
    }).join();
}

}  // namespace
