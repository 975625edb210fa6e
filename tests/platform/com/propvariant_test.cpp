// PROPVARIANT: deep copy and clear of every supported type, failure paths included.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "hvx/fault.h"
#include "objbase.h"

namespace {

// Copies count elements, not bytes, into a block from the COM task allocator. That allocator
// matters because PropVariantClear releases what a variant owns through CoTaskMemFree, so a block
// from new or malloc must not be put in a variant. The copy is bytewise, so T has to be trivially
// copyable.
template <class T>
T* CoTaskCopy(const T* values, size_t count) {
    auto* block = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * count));
    std::memcpy(block, values, sizeof(T) * count);
    return block;
}

// The + 1 takes the terminator along, so L"" still gives a real block of one character instead of
// an empty one.
LPWSTR CoTaskString(const wchar_t* text) {
    return CoTaskCopy(text, std::wcslen(text) + 1);
}

// A borrowed view of a variant's block: the variant keeps ownership, so the view is dead once that
// variant is cleared. The size is in bytes, ready for memcmp.
struct Owned {
    const void* data;
    size_t size;
};

struct TypeCase {
    const char* label;
    // Expects a variant already passed through PropVariantInit, because it sets just vt and one
    // value member; the remaining bytes must be zero for the whole-struct comparisons below.
    std::function<void(PROPVARIANT*)> make;
    // The block the variant owns (null/0 for plain values).
    std::function<Owned(const PROPVARIANT&)> owned;
};

// The null data pointer is what the tests branch on: it selects the whole-struct comparison and
// the expectation that copying allocates nothing.
Owned NoBlock(const PROPVARIANT&) {
    return {nullptr, 0};
}

// Building the table allocates no variant blocks. Each call of make creates a fresh one, which the
// caller must release with PropVariantClear.
std::vector<TypeCase> SupportedTypes() {
    // Static storage lets the captureless lambdas name it and keeps it valid when they run after
    // this function has returned.
    static const CLSID kClsid = hvx::MakeGuid("{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}");
    return {
        {"empty", [](PROPVARIANT* v) { v->vt = VT_EMPTY; }, NoBlock},
        {"null", [](PROPVARIANT* v) { v->vt = VT_NULL; }, NoBlock},
        {"i1", [](PROPVARIANT* v) { v->vt = VT_I1, v->cVal = -5; }, NoBlock},
        {"ui1", [](PROPVARIANT* v) { v->vt = VT_UI1, v->bVal = 200; }, NoBlock},
        {"i2", [](PROPVARIANT* v) { v->vt = VT_I2, v->iVal = -300; }, NoBlock},
        {"ui2", [](PROPVARIANT* v) { v->vt = VT_UI2, v->uiVal = 60000; }, NoBlock},
        {"i4", [](PROPVARIANT* v) { v->vt = VT_I4, v->lVal = -70000; }, NoBlock},
        {"ui4", [](PROPVARIANT* v) { v->vt = VT_UI4, v->ulVal = 0xDEADBEEF; }, NoBlock},
        {"int", [](PROPVARIANT* v) { v->vt = VT_INT, v->intVal = -1; }, NoBlock},
        {"uint", [](PROPVARIANT* v) { v->vt = VT_UINT, v->uintVal = 7; }, NoBlock},
        {"i8", [](PROPVARIANT* v) { v->vt = VT_I8, v->hVal.QuadPart = -(1ll << 40); }, NoBlock},
        {"ui8", [](PROPVARIANT* v) { v->vt = VT_UI8, v->uhVal.QuadPart = 0x123456789ABCull; },
         NoBlock},
        {"r4", [](PROPVARIANT* v) { v->vt = VT_R4, v->fltVal = 1.5f; }, NoBlock},
        {"r8", [](PROPVARIANT* v) { v->vt = VT_R8, v->dblVal = 29.97; }, NoBlock},
        {"bool", [](PROPVARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_TRUE; }, NoBlock},
        {"error", [](PROPVARIANT* v) { v->vt = VT_ERROR, v->scode = E_FAIL; }, NoBlock},
        {"filetime",
         [](PROPVARIANT* v) {
             // Low half first, then high half; the two differ, so a copy that lost or swapped one
             // would show.
             v->vt = VT_FILETIME, v->filetime = {0x89ABCDEF, 0x01D9};
         },
         NoBlock},
        {"clsid", [](PROPVARIANT* v) { v->vt = VT_CLSID, v->puuid = CoTaskCopy(&kClsid, 1); },
         [](const PROPVARIANT& v) {
             return Owned{v.puuid, sizeof(CLSID)};
         }},
        {"lpstr",
         [](PROPVARIANT* v) { v->vt = VT_LPSTR, v->pszVal = CoTaskCopy("narrow text", 12); },
         [](const PROPVARIANT& v) {
             // strlen gives 11 for "narrow text", plus 1 for the terminator: the same 12 bytes
             // that make copied.
             return Owned{v.pszVal, std::strlen(v.pszVal) + 1};
         }},
        {"lpwstr",
         [](PROPVARIANT* v) {
             v->vt = VT_LPWSTR, v->pwszVal = CoTaskString(L"\\\\?\\usb#vid_04f2&pid_b7b4");
         },
         [](const PROPVARIANT& v) {
             return Owned{v.pwszVal, (std::wcslen(v.pwszVal) + 1) * sizeof(WCHAR)};
         }},
        {"empty lpwstr", [](PROPVARIANT* v) { v->vt = VT_LPWSTR, v->pwszVal = CoTaskString(L""); },
         [](const PROPVARIANT& v) {
             // Just the terminator. An empty string still owns a block, so its copy needs a block
             // of its own too.
             return Owned{v.pwszVal, sizeof(WCHAR)};
         }},
        {"blob",
         [](PROPVARIANT* v) {
             // The zero before the last byte shows that the copy goes by cbSize and does not stop
             // as a string copy would.
             static const BYTE bytes[] = {1, 2, 3, 0, 255};
             v->vt = VT_BLOB, v->blob = {5, CoTaskCopy(bytes, 5)};
         },
         [](const PROPVARIANT& v) {
             return Owned{v.blob.pBlobData, v.blob.cbSize};
         }},
        {"vector of ui1 (blob attribute)",
         [](PROPVARIANT* v) {
             static const UCHAR bytes[] = {0x10, 0x20, 0x30};
             v->vt = VT_VECTOR | VT_UI1, v->caub = {3, CoTaskCopy(bytes, 3)};
         },
         [](const PROPVARIANT& v) {
             return Owned{v.caub.pElems, v.caub.cElems};
         }},
        {"vector of ui4",
         [](PROPVARIANT* v) {
             static const ULONG values[] = {1, 0xFFFFFFFF};
             v->vt = VT_VECTOR | VT_UI4, v->caul = {2, CoTaskCopy(values, 2)};
         },
         [](const PROPVARIANT& v) {
             // cElems counts elements, so it is scaled to bytes; comparing 2 bytes for 2 elements
             // would leave the second value unchecked.
             return Owned{v.caul.pElems, v.caul.cElems * sizeof(ULONG)};
         }},
        {"vector of clsid",
         [](PROPVARIANT* v) {
             v->vt = VT_VECTOR | VT_CLSID, v->cauuid = {1, CoTaskCopy(&kClsid, 1)};
         },
         [](const PROPVARIANT& v) {
             return Owned{v.cauuid.pElems, sizeof(CLSID)};
         }},
    };
}

// Looks at each byte, including padding and the unused part of the union, so setting vt to
// VT_EMPTY alone is not enough to pass.
bool IsAllZero(const PROPVARIANT& v) {
    PROPVARIANT zero;
    std::memset(&zero, 0, sizeof(zero));
    return std::memcmp(&v, &zero, sizeof(v)) == 0;
}

// Copies each row, compares the copy while both variants are alive, then clears both. With a
// shared block the second clear would free it again, which is why the pointers are compared first.
TEST(PropVariantTest, CopyIsDeepAndClearFreesEverything) {
    for (const TypeCase& c : SupportedTypes()) {
        SCOPED_TRACE(c.label);
        PROPVARIANT source;
        PropVariantInit(&source);
        c.make(&source);
        PROPVARIANT copy;
        // PropVariantCopy must overwrite the destination without clearing it first: these bytes
        // would be taken for a type and a pointer to free.
        std::memset(&copy, 0xCC, sizeof(copy));  // uninitialised destination
        // Fatal on failure, since owned() would otherwise follow whatever pointer the destination
        // holds.
        ASSERT_EQ(PropVariantCopy(&copy, &source), S_OK);
        EXPECT_EQ(copy.vt, source.vt);
        const Owned theirs = c.owned(source);
        const Owned ours = c.owned(copy);
        if (theirs.data == nullptr) {
            // Holds only if the copy writes the whole struct, because any byte left at 0xCC
            // differs from the zeroed source.
            EXPECT_EQ(std::memcmp(&copy, &source, sizeof(copy)), 0);
        } else {
            EXPECT_NE(ours.data, theirs.data) << "the copy shares the source's block";
            // Fatal, because the memcmp below reads ours.size bytes from both blocks and would
            // overrun the shorter one.
            ASSERT_EQ(ours.size, theirs.size);
            EXPECT_EQ(std::memcmp(ours.data, theirs.data, ours.size), 0);
        }
        EXPECT_EQ(PropVariantClear(&source), S_OK);
        EXPECT_TRUE(IsAllZero(source));
        EXPECT_EQ(PropVariantClear(&copy), S_OK);
        EXPECT_EQ(copy.vt, VT_EMPTY);
    }
}

// Runs the same table with the first allocation failing. Rows without a block never reach that
// allocation and must still succeed.
TEST(PropVariantTest, CopyOutOfMemoryLeavesTheDestinationEmpty) {
    for (const TypeCase& c : SupportedTypes()) {
        SCOPED_TRACE(c.label);
        PROPVARIANT source;
        PropVariantInit(&source);
        c.make(&source);
        PROPVARIANT copy;
        std::memset(&copy, 0xCC, sizeof(copy));
        // Starts at a value that neither branch below accepts, so a result that was not assigned
        // cannot pass.
        HRESULT hr = E_FAIL;
        {
            // The scope covers the copy alone: make has already allocated its block, and the
            // clears below run with the fault disarmed.
            hvx::ScopedFault fault({.kind = hvx::FaultKind::kAllocation, .nth = 1});
            hr = PropVariantCopy(&copy, &source);
            // Checks both directions: a row with a block must hit the allocation, and a plain
            // value must not allocate at all.
            EXPECT_EQ(hvx::FaultFired(), c.owned(source).data != nullptr);
        }
        if (c.owned(source).data != nullptr) {
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            // The destination began as 0xCC, so zeros prove the failed copy reset it. That also
            // makes the clear at the end of the loop harmless.
            EXPECT_TRUE(IsAllZero(copy));
        } else {
            EXPECT_EQ(hr, S_OK);
        }
        PropVariantClear(&copy);
        PropVariantClear(&source);
    }
}

// Lives on the test's stack, so Release only counts and never deletes; the test can still read
// refs afterwards. The count starts at 1 for the test's own reference.
class CountingUnknown final : public IUnknown {
  public:
    // Refuses even IUnknown, so the copy has to take its reference with AddRef on the stored
    // pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
};

// The copy holds the same pointer plus one reference: refs goes from 1 to 2 on copy and back to 1
// on clear.
TEST(PropVariantTest, UnknownIsCountedNotCopied) {
    CountingUnknown object;
    PROPVARIANT source;
    PropVariantInit(&source);
    source.vt = VT_UNKNOWN;
    source.punkVal = &object;
    PROPVARIANT copy;
    ASSERT_EQ(PropVariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.punkVal, &object);
    EXPECT_EQ(object.refs, 2u);
    EXPECT_EQ(PropVariantClear(&copy), S_OK);
    EXPECT_EQ(object.refs, 1u);
    EXPECT_EQ(copy.vt, VT_EMPTY);

    source.punkVal = nullptr;  // a null unknown copies and clears as null
    ASSERT_EQ(PropVariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.punkVal, nullptr);
    EXPECT_EQ(PropVariantClear(&copy), S_OK);
}

// The variant holds only an address, so the copy aliases the same variable. Since value is on the
// stack, an attempt to free it would be invalid.
TEST(PropVariantTest, ByRefValuesAreNeitherCopiedNorFreed) {
    LONG value = 42;
    PROPVARIANT source;
    PropVariantInit(&source);
    source.vt = VT_BYREF | VT_I4;
    source.byref = &value;
    PROPVARIANT copy;
    ASSERT_EQ(PropVariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.byref, &value);
    EXPECT_EQ(PropVariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(value, 42);
}

TEST(PropVariantTest, UnsupportedTypesAreRefused) {
    // Support is decided on the full combination: VT_LPWSTR and VT_BYREF | VT_I4 work on their
    // own, yet VT_BYREF | VT_LPWSTR is refused.
    const VARTYPE types[] = {VT_BSTR,
                             VT_DISPATCH,
                             VT_VARIANT,
                             VT_DECIMAL,
                             VT_STREAM,
                             static_cast<VARTYPE>(VT_VECTOR | VT_LPWSTR),
                             static_cast<VARTYPE>(VT_VECTOR | VT_INT),
                             static_cast<VARTYPE>(VT_ARRAY | VT_UI1),
                             static_cast<VARTYPE>(VT_BYREF | VT_LPWSTR),
                             static_cast<VARTYPE>(VT_VECTOR | VT_BYREF | VT_UI1),
                             0x7FFF};
    for (VARTYPE vt : types) {
        SCOPED_TRACE(testing::Message() << "vt 0x" << std::hex << vt);
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = vt;
        // For the pointer types these bytes read as a bogus address, so following or freeing it
        // would go wrong visibly.
        v.ulVal = 1234;
        EXPECT_EQ(PropVariantClear(&v), STG_E_INVALIDPARAMETER);
        EXPECT_EQ(v.vt, vt) << "left untouched";
        EXPECT_EQ(v.ulVal, 1234u);
        PROPVARIANT copy;
        std::memset(&copy, 0xCC, sizeof(copy));
        EXPECT_EQ(PropVariantCopy(&copy, &v), STG_E_INVALIDPARAMETER);
        // Clear leaves a refused variant as it was, while a refused copy zeroes its destination,
        // as it does when out of memory.
        EXPECT_TRUE(IsAllZero(copy));
    }
}

TEST(PropVariantTest, NullArgumentsAndArrays) {
    PROPVARIANT v;
    PropVariantInit(&v);
    // A null variant is fine to clear, but copying needs both pointers.
    EXPECT_EQ(PropVariantClear(nullptr), S_OK);
    EXPECT_EQ(PropVariantCopy(nullptr, &v), E_INVALIDARG);
    EXPECT_EQ(PropVariantCopy(&v, nullptr), E_INVALIDARG);

    PROPVARIANT array[3];
    for (auto& item : array) {
        PropVariantInit(&item);
    }
    array[0].vt = VT_LPWSTR;
    array[0].pwszVal = CoTaskString(L"x");
    // The refused element sits in the middle, so element 2 shows whether the loop goes on after an
    // error.
    array[1].vt = VT_BSTR;
    array[2].vt = VT_VECTOR | VT_UI1;
    array[2].caub = {1, CoTaskCopy<UCHAR>(reinterpret_cast<const UCHAR*>("z"), 1)};
    // The error is reported, yet both neighbours are freed and emptied.
    EXPECT_EQ(FreePropVariantArray(3, array), STG_E_INVALIDPARAMETER);
    EXPECT_EQ(array[0].vt, VT_EMPTY);
    EXPECT_EQ(array[2].vt, VT_EMPTY);
    // Clearing skipped this element, so its type is reset by hand before the array can pass as a
    // whole.
    array[1].vt = VT_EMPTY;
    EXPECT_EQ(FreePropVariantArray(3, array), S_OK);
}

}  // namespace
