// Attribute stores: each operation against its documented results.
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "media_test_support.h"
#include "objbase.h"

namespace hvx::media::testing {
namespace {

// Checks attribute stores through IMFAttributes: typed values, buffer sizes, item order, reference
// counts, locking, refused arguments, comparison and copying. AttributesTest gives each test a new
// store and fixed keys, and StoreOneOfEach fills it with seven items where a test needs every
// type. CompareTest runs its tests twice, with the second store coming either from
// MFCreateAttributes or from ForeignAttributes, so the results must not depend on who implements
// it. References held by a store are watched through CountedObject, whose count is 1 while no
// store holds it.
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007Au);
constexpr GUID kGuidValue = hvx::MakeGuid("12345678-9ABC-4DEF-8123-456789ABCDEF");
// The zero byte in the middle would expose a copy or comparison that stops at a terminator, as
// string code does.
const UINT8 kBlobValue[] = {0xDE, 0xAD, 0x00, 0xBE, 0xEF};

class AttributesTest : public MediaTest {
  protected:
    // The 4 is only a starting size: StoreOneOfEach puts in seven items, and another test forty.
    void SetUp() override { ASSERT_EQ(MFCreateAttributes(attrs_.GetAddressOf(), 4), S_OK); }

    // One item of every type, under kKeyA .. and the keys below.
    void StoreOneOfEach() {
        ASSERT_EQ(attrs_->SetUINT32(kU32, 7), S_OK);
        ASSERT_EQ(attrs_->SetUINT64(kU64, 0x1122334455667788ull), S_OK);
        ASSERT_EQ(attrs_->SetDouble(kDbl, 2.5), S_OK);
        ASSERT_EQ(attrs_->SetGUID(kGuid, kGuidValue), S_OK);
        ASSERT_EQ(attrs_->SetString(kStr, L"camera"), S_OK);
        ASSERT_EQ(attrs_->SetBlob(kBlob, kBlobValue, sizeof(kBlobValue)), S_OK);
        ASSERT_EQ(attrs_->SetUnknown(kUnk, &object_), S_OK);
    }

    static constexpr GUID kU32 = hvx::MakeGuid("00000001-0000-4000-8000-000000000001");
    static constexpr GUID kU64 = hvx::MakeGuid("00000002-0000-4000-8000-000000000002");
    static constexpr GUID kDbl = hvx::MakeGuid("00000003-0000-4000-8000-000000000003");
    static constexpr GUID kGuid = hvx::MakeGuid("00000004-0000-4000-8000-000000000004");
    static constexpr GUID kStr = hvx::MakeGuid("00000005-0000-4000-8000-000000000005");
    static constexpr GUID kBlob = hvx::MakeGuid("00000006-0000-4000-8000-000000000006");
    static constexpr GUID kUnk = hvx::MakeGuid("00000007-0000-4000-8000-000000000007");
    // No test stores anything under this key. It stands for an absent item and also serves as a
    // marker for an output that must stay unwritten.
    static constexpr GUID kMissing = hvx::MakeGuid("000000FF-0000-4000-8000-0000000000FF");

    // Declared before the store and so destroyed after it: a store that still holds the object at
    // the end of a test must find it alive when it releases its reference.
    CountedObject object_;
    ComPtr<IMFAttributes> attrs_;
};

TEST_F(AttributesTest, EachTypeKeepsItsTypeAndValue) {
    StoreOneOfEach();
    // Each case pairs a key with the type expected for it and a check that reads the matching
    // member of the variant's union.
    struct Case {
        const char* name;
        GUID key;
        MF_ATTRIBUTE_TYPE type;
        std::function<void(const PROPVARIANT&)> check;
    };
    const Case cases[] = {
        {"uint32", kU32, MF_ATTRIBUTE_UINT32, [](auto& v) { EXPECT_EQ(v.ulVal, 7u); }},
        {"uint64", kU64, MF_ATTRIBUTE_UINT64,
         [](auto& v) { EXPECT_EQ(v.uhVal.QuadPart, 0x1122334455667788ull); }},
        {"double", kDbl, MF_ATTRIBUTE_DOUBLE, [](auto& v) { EXPECT_EQ(v.dblVal, 2.5); }},
        {"guid", kGuid, MF_ATTRIBUTE_GUID, [](auto& v) { EXPECT_EQ(*v.puuid, kGuidValue); }},
        {"string", kStr, MF_ATTRIBUTE_STRING,
         [](auto& v) { EXPECT_EQ(std::wstring(v.pwszVal), L"camera"); }},
        {"blob", kBlob, MF_ATTRIBUTE_BLOB,
         [](auto& v) {
             // The size is asserted first, because memcmp would otherwise read past a shorter
             // blob.
             ASSERT_EQ(v.caub.cElems, sizeof(kBlobValue));
             EXPECT_EQ(std::memcmp(v.caub.pElems, kBlobValue, sizeof(kBlobValue)), 0);
         }},
        {"unknown", kUnk, MF_ATTRIBUTE_IUNKNOWN,
         [this](auto& v) { EXPECT_EQ(v.punkVal, static_cast<IUnknown*>(&object_)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MF_ATTRIBUTE_TYPE type{};
        EXPECT_EQ(attrs_->GetItemType(c.key, &type), S_OK);
        EXPECT_EQ(type, c.type);
        PROPVARIANT value;
        PropVariantInit(&value);
        ASSERT_EQ(attrs_->GetItem(c.key, &value), S_OK);
        // The attribute types have the same numbers as the variant types, so one cast compares
        // them: MF_ATTRIBUTE_UINT32 is VT_UI4.
        EXPECT_EQ(value.vt, static_cast<VARTYPE>(c.type));
        c.check(value);
        // Frees the copied string, blob or GUID and drops the reference taken for the object.
        // Without it, the count of 2 expected after the loop would be higher.
        PropVariantClear(&value);
        EXPECT_EQ(attrs_->GetItem(c.key, nullptr), S_OK) << "a null value tests presence";
    }
    UINT32 count = 0;
    EXPECT_EQ(attrs_->GetCount(&count), S_OK);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(object_.refs(), 2u) << "the store holds exactly one reference";
    attrs_.Reset();
    EXPECT_EQ(object_.refs(), 1u) << "the store released its reference";
}

TEST_F(AttributesTest, TypedGettersAnswerNotFoundAndInvalidType) {
    StoreOneOfEach();
    // The lambdas give getters of different shapes one signature, so that a single loop can try
    // every getter on every key. Their outputs are not examined, only the result code.
    struct Getter {
        const char* name;
        GUID right_key;
        std::function<HRESULT(IMFAttributes*, REFGUID)> get;
    };
    // Large enough for the stored string and blob, so a small buffer can't be the reason for a
    // failure here.
    WCHAR text[64];
    UINT8 bytes[64];
    const Getter getters[] = {
        {"GetUINT32", kU32,
         [](auto* a, auto& k) {
             UINT32 v;
             return a->GetUINT32(k, &v);
         }},
        {"GetUINT64", kU64,
         [](auto* a, auto& k) {
             UINT64 v;
             return a->GetUINT64(k, &v);
         }},
        {"GetDouble", kDbl,
         [](auto* a, auto& k) {
             double v;
             return a->GetDouble(k, &v);
         }},
        {"GetGUID", kGuid,
         [](auto* a, auto& k) {
             GUID v;
             return a->GetGUID(k, &v);
         }},
        {"GetStringLength", kStr,
         [](auto* a, auto& k) {
             UINT32 v;
             return a->GetStringLength(k, &v);
         }},
        {"GetString", kStr, [&](auto* a, auto& k) { return a->GetString(k, text, 64, nullptr); }},
        {"GetAllocatedString", kStr,
         [](auto* a, auto& k) {
             // Starts as null because it is freed whatever the call answers, and CoTaskMemFree
             // accepts null.
             LPWSTR s = nullptr;
             UINT32 n = 0;
             HRESULT hr = a->GetAllocatedString(k, &s, &n);
             CoTaskMemFree(s);
             return hr;
         }},
        {"GetBlobSize", kBlob,
         [](auto* a, auto& k) {
             UINT32 v;
             return a->GetBlobSize(k, &v);
         }},
        {"GetBlob", kBlob, [&](auto* a, auto& k) { return a->GetBlob(k, bytes, 64, nullptr); }},
        {"GetAllocatedBlob", kBlob,
         [](auto* a, auto& k) {
             UINT8* b = nullptr;
             UINT32 n = 0;
             HRESULT hr = a->GetAllocatedBlob(k, &b, &n);
             CoTaskMemFree(b);
             return hr;
         }},
        {"GetUnknown", kUnk,
         [](auto* a, auto& k) {
             IUnknown* u = nullptr;
             HRESULT hr = a->GetUnknown(k, __uuidof(IUnknown), reinterpret_cast<void**>(&u));
             // A successful GetUnknown hands the caller a reference, which must be given back
             // here.
             if (u != nullptr) {
                 u->Release();
             }
             return hr;
         }},
    };
    const GUID all_keys[] = {kU32, kU64, kDbl, kGuid, kStr, kBlob, kUnk};
    for (const Getter& getter : getters) {
        SCOPED_TRACE(getter.name);
        EXPECT_EQ(getter.get(attrs_.Get(), kMissing), MF_E_ATTRIBUTENOTFOUND);
        for (const GUID& key : all_keys) {
            // Eleven getters meet seven keys, and each getter succeeds on one key only. Nothing is
            // converted: GetUINT64 refuses the 32-bit item even though its value would fit.
            const HRESULT expected = key == getter.right_key ? S_OK : MF_E_INVALIDTYPE;
            EXPECT_EQ(getter.get(attrs_.Get(), key), expected);
        }
    }
    // The numbers are written out because the checks above compare the constants with themselves
    // and would not notice a wrong definition.
    EXPECT_EQ(MF_E_ATTRIBUTENOTFOUND, static_cast<HRESULT>(0xC00D36E6u));
    EXPECT_EQ(MF_E_INVALIDTYPE, static_cast<HRESULT>(0xC00D36BDu));
    EXPECT_EQ(attrs_->GetItem(kMissing, nullptr), MF_E_ATTRIBUTENOTFOUND);
    MF_ATTRIBUTE_TYPE type{};
    EXPECT_EQ(attrs_->GetItemType(kMissing, &type), MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(AttributesTest, GetStringCountsTheTerminatorInTheBufferSize) {
    ASSERT_EQ(attrs_->SetString(kStr, L"camera"), S_OK);  // 6 characters
    struct Case {
        UINT32 cch;
        HRESULT hr;
    };
    // "camera" needs 7 places with its terminator. The case with 6 is the telling one: it would
    // pass if only the characters were counted.
    const Case cases[] = {{0, kInsufficientBuffer},
                          {1, kInsufficientBuffer},
                          {6, kInsufficientBuffer},
                          {7, S_OK},
                          {32, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cch " << c.cch);
        WCHAR buffer[32];
        // The filler shows whether the call wrote anything, and the 99 in the length does the same
        // for that output.
        std::wmemset(buffer, L'#', 32);
        UINT32 length = 99;
        EXPECT_EQ(attrs_->GetString(kStr, buffer, c.cch, &length), c.hr);
        // Also for a short buffer: the caller sizes its retry from it.
        EXPECT_EQ(length, 6u) << "the length excludes the terminator";
        if (c.hr == S_OK) {
            EXPECT_EQ(std::wstring(buffer), L"camera");
        } else {
            EXPECT_EQ(buffer[0], L'#') << "nothing is written to a short buffer";
        }
    }
    WCHAR buffer[8];
    EXPECT_EQ(attrs_->GetString(kStr, buffer, 8, nullptr), S_OK) << "the length is optional";
    UINT32 length = 0;
    EXPECT_EQ(attrs_->GetStringLength(kStr, &length), S_OK);
    EXPECT_EQ(length, 6u);
    // Ties the constant written as a number to the Windows error it stands for: 0x7A is 122.
    EXPECT_EQ(kInsufficientBuffer, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(AttributesTest, EmptyStringAndEmptyBlob) {
    ASSERT_EQ(attrs_->SetString(kStr, L""), S_OK);
    // A null pointer is accepted together with a size of zero. With a size of 4 it is refused, as
    // NullPointersAreRefused checks.
    ASSERT_EQ(attrs_->SetBlob(kBlob, nullptr, 0), S_OK);
    // One place is just enough for an empty string, since its terminator still has to be written.
    WCHAR one[1] = {L'#'};
    UINT32 length = 99;
    EXPECT_EQ(attrs_->GetString(kStr, one, 1, &length), S_OK);
    EXPECT_EQ(one[0], L'\0');
    EXPECT_EQ(length, 0u);
    UINT32 size = 99;
    EXPECT_EQ(attrs_->GetBlobSize(kBlob, &size), S_OK);
    EXPECT_EQ(size, 0u);
    UINT8* blob = nullptr;
    EXPECT_EQ(attrs_->GetAllocatedBlob(kBlob, &blob, &size), S_OK);
    // Even an empty blob comes with an allocation of its own, so a null pointer is not the sign of
    // an empty value, and the caller has something to free.
    EXPECT_NE(blob, nullptr);
    EXPECT_EQ(size, 0u);
    CoTaskMemFree(blob);
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_EQ(attrs_->GetItem(kBlob, &value), S_OK);
    EXPECT_EQ(value.vt, VT_VECTOR | VT_UI1);
    EXPECT_EQ(value.caub.cElems, 0u);
    // Clearing also resets the variant to VT_EMPTY, so it can be used again for the string.
    PropVariantClear(&value);
    ASSERT_EQ(attrs_->GetItem(kStr, &value), S_OK);
    EXPECT_EQ(std::wstring(value.pwszVal), L"");
    PropVariantClear(&value);

    // Read back through another implementation's interface, the empty values survive.
    ForeignAttributes foreign;
    ASSERT_EQ(attrs_->CopyAllItems(&foreign), S_OK);
    BOOL same = FALSE;
    // The stores are compared item by item through the interface, so an empty value that was lost
    // or changed its type on the way would show here.
    EXPECT_EQ(attrs_->Compare(&foreign, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);
}

TEST_F(AttributesTest, AllocatedCopiesAreTheCallersAndExact) {
    // The accented letters make characters and bytes differ: the text has 10 characters but 12
    // bytes in UTF-8, and the length below must be 10.
    ASSERT_EQ(attrs_->SetString(kStr, L"\u00e9t\u00e9 camera"), S_OK);
    ASSERT_EQ(attrs_->SetBlob(kBlob, kBlobValue, sizeof(kBlobValue)), S_OK);
    LPWSTR text = nullptr;
    UINT32 length = 0;
    ASSERT_EQ(attrs_->GetAllocatedString(kStr, &text, &length), S_OK);
    EXPECT_EQ(std::wstring(text), L"\u00e9t\u00e9 camera");
    EXPECT_EQ(length, 10u);
    CoTaskMemFree(text);
    UINT8* blob = nullptr;
    UINT32 size = 0;
    ASSERT_EQ(attrs_->GetAllocatedBlob(kBlob, &blob, &size), S_OK);
    // Asserted, not merely expected, because the next line reads this many bytes from both
    // buffers.
    ASSERT_EQ(size, sizeof(kBlobValue));
    EXPECT_EQ(std::memcmp(blob, kBlobValue, size), 0);
    CoTaskMemFree(blob);
}

TEST_F(AttributesTest, GetBlobNeedsRoomForTheWholeValue) {
    ASSERT_EQ(attrs_->SetBlob(kBlob, kBlobValue, sizeof(kBlobValue)), S_OK);
    struct Case {
        UINT32 cb;
        HRESULT hr;
    };
    // A blob has no terminator, so unlike a string it fits a buffer of exactly its own size: 5
    // bytes are enough, 4 are not.
    const Case cases[] = {
        {0, kInsufficientBuffer}, {4, kInsufficientBuffer}, {5, S_OK}, {16, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cb " << c.cb);
        UINT8 buffer[16] = {};
        UINT32 size = 99;
        EXPECT_EQ(attrs_->GetBlob(kBlob, buffer, c.cb, &size), c.hr);
        // The size is reported even when the call fails, so a caller can allocate that much and
        // try again.
        EXPECT_EQ(size, sizeof(kBlobValue)) << "the blob's size, also for a short buffer";
        if (c.hr == S_OK) {
            EXPECT_EQ(std::memcmp(buffer, kBlobValue, sizeof(kBlobValue)), 0);
        }
    }
    UINT8 buffer[5];
    EXPECT_EQ(attrs_->GetBlob(kBlob, buffer, 5, nullptr), S_OK) << "the size is optional";
}

TEST_F(AttributesTest, ItemsKeepInsertionOrder) {
    // The three items are set in the order A, B, C, and index 1 further down relies on it.
    ASSERT_EQ(attrs_->SetUINT32(kKeyA, 1), S_OK);
    ASSERT_EQ(attrs_->SetUINT32(kKeyB, 2), S_OK);
    ASSERT_EQ(attrs_->SetUINT32(kKeyC, 3), S_OK);
    EXPECT_EQ(KeysOf(attrs_.Get()), (std::vector<GUID>{kKeyA, kKeyB, kKeyC}));

    // Overwritten with another type, B keeps its place.
    ASSERT_EQ(attrs_->SetString(kKeyB, L"two"), S_OK);
    EXPECT_EQ(KeysOf(attrs_.Get()), (std::vector<GUID>{kKeyA, kKeyB, kKeyC}));
    PROPVARIANT value;
    PropVariantInit(&value);
    GUID key{};
    ASSERT_EQ(attrs_->GetItemByIndex(1, &key, &value), S_OK);
    EXPECT_EQ(key, kKeyB);
    // The string pointer shares a union with the other values, so it may be read only once the
    // type is known to be a string.
    ASSERT_EQ(value.vt, VT_LPWSTR);
    EXPECT_EQ(std::wstring(value.pwszVal), L"two");
    // Leaves the variant as VT_EMPTY, which the loop below relies on when it checks that a refused
    // call has not written to it.
    PropVariantClear(&value);

    // Deleted and set again, A goes last.
    ASSERT_EQ(attrs_->DeleteItem(kKeyA), S_OK);
    ASSERT_EQ(attrs_->SetUINT32(kKeyA, 1), S_OK);
    // An overwritten item keeps its place, but a deleted one gives it up, so setting A again
    // appends it.
    EXPECT_EQ(KeysOf(attrs_.Get()), (std::vector<GUID>{kKeyB, kKeyC, kKeyA}));

    // Past the end is an invalid argument, not MF_E_INVALIDINDEX: callers written for the
    // platform stop their walk on it.
    for (UINT32 index : {3u, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        // Preset to a key that is not in the store, so any write by the refused call would show.
        // With three items, index 3 is the first one past the end, and 0xFFFFFFFF would wrap to 0
        // if one were added to it.
        key = kMissing;
        EXPECT_EQ(attrs_->GetItemByIndex(index, &key, &value), E_INVALIDARG);
        EXPECT_EQ(key, kMissing) << "nothing is written";
        EXPECT_EQ(value.vt, VT_EMPTY);
    }
    EXPECT_EQ(attrs_->DeleteItem(kMissing), S_OK) << "deleting an absent key is no error";
    ASSERT_EQ(attrs_->DeleteAllItems(), S_OK);
    EXPECT_TRUE(KeysOf(attrs_.Get()).empty());
}

TEST_F(AttributesTest, ManyItemsGrowBeyondTheInlineRoom) {
    for (UINT32 i = 0; i < 40; ++i) {
        GUID key = kKeyA;
        // The keys differ in this field alone, and it equals the insertion index, so the second
        // loop can tell which item it got.
        key.Data1 = i;
        ASSERT_EQ(attrs_->SetUINT32(key, i * 3), S_OK);
    }
    for (UINT32 i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        GUID key{};
        PROPVARIANT value;
        PropVariantInit(&value);
        ASSERT_EQ(attrs_->GetItemByIndex(i, &key, &value), S_OK);
        EXPECT_EQ(key.Data1, i);
        // The value is derived from the index, so a value that came loose from its key while the
        // store grew would be noticed: item 5 must hold 15.
        EXPECT_EQ(value.ulVal, i * 3);
    }
}

TEST_F(AttributesTest, SetItemAcceptsOnlyAttributeTypes) {
    struct Case {
        const char* name;
        VARTYPE vt;
    };
    // Several of these lie close to an accepted type: VT_I4 is the signed form of VT_UI4, VT_LPSTR
    // the narrow form of VT_LPWSTR, and VT_BLOB is not the byte vector that the store uses for
    // blobs.
    const Case refused[] = {{"VT_EMPTY", VT_EMPTY},
                            {"VT_I4", VT_I4},
                            {"VT_BOOL", VT_BOOL},
                            {"VT_LPSTR", VT_LPSTR},
                            {"VT_BLOB", VT_BLOB},
                            {"VT_I8", VT_I8},
                            {"VT_VECTOR|VT_UI4", VT_VECTOR | VT_UI4},
                            {"VT_R4", VT_R4}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        PROPVARIANT value;
        PropVariantInit(&value);
        // Only the type is set and the rest stays zero, so the refusal must come from the type
        // alone.
        value.vt = c.vt;
        EXPECT_EQ(attrs_->SetItem(kKeyA, value), MF_E_INVALIDTYPE);
    }
    EXPECT_TRUE(KeysOf(attrs_.Get()).empty());

    // Accepted values are copied: the caller's variant can go at once.
    PROPVARIANT text;
    PropVariantInit(&text);
    text.vt = VT_LPWSTR;
    // Three characters and the terminator. The memory comes from CoTaskMemAlloc because
    // PropVariantClear frees it with the matching function.
    text.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(4 * sizeof(WCHAR)));
    std::wmemcpy(text.pwszVal, L"abc", 4);
    ASSERT_EQ(attrs_->SetItem(kKeyA, text), S_OK);
    PropVariantClear(&text);
    WCHAR buffer[4];
    EXPECT_EQ(attrs_->GetString(kKeyA, buffer, 4, nullptr), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"abc");

    PROPVARIANT guid;
    PropVariantInit(&guid);
    guid.vt = VT_CLSID;
    // Points at a constant that was not allocated, so this variant must not be passed to
    // PropVariantClear, which would try to free it.
    guid.puuid = const_cast<GUID*>(&kGuidValue);
    ASSERT_EQ(attrs_->SetItem(kKeyB, guid), S_OK);
    GUID read{};
    EXPECT_EQ(attrs_->GetGUID(kKeyB, &read), S_OK);
    EXPECT_EQ(read, kGuidValue);
}

TEST_F(AttributesTest, CompareItemMatchesTypeAndValue) {
    StoreOneOfEach();
    // These helpers build variants that only borrow their strings and bytes. None of them is
    // cleared afterwards, since clearing would free memory that the variant does not own.
    auto variant_u32 = [](UINT32 v) {
        PROPVARIANT p;
        PropVariantInit(&p);
        p.vt = VT_UI4;
        p.ulVal = v;
        return p;
    };
    auto variant_u64 = [](UINT64 v) {
        PROPVARIANT p;
        PropVariantInit(&p);
        p.vt = VT_UI8;
        p.uhVal.QuadPart = v;
        return p;
    };
    auto variant_str = [](const WCHAR* s) {
        PROPVARIANT p;
        PropVariantInit(&p);
        p.vt = VT_LPWSTR;
        p.pwszVal = const_cast<LPWSTR>(s);
        return p;
    };
    auto variant_blob = [](const UINT8* b, ULONG n) {
        PROPVARIANT p;
        PropVariantInit(&p);
        p.vt = VT_VECTOR | VT_UI1;
        p.caub.cElems = n;
        p.caub.pElems = const_cast<UINT8*>(b);
        return p;
    };
    struct Case {
        const char* name;
        GUID key;
        PROPVARIANT value;
        BOOL expected;
    };
    // A match needs the same type and the whole value: 7 as a 64-bit number does not equal 7 as a
    // 32-bit one, and neither "cameras" nor the first 4 of the 5 blob bytes will do.
    const Case cases[] = {
        {"same uint32", kU32, variant_u32(7), TRUE},
        {"other uint32", kU32, variant_u32(8), FALSE},
        {"same number, other type", kU32, variant_u64(7), FALSE},
        {"missing key", kMissing, variant_u32(7), FALSE},
        {"same string", kStr, variant_str(L"camera"), TRUE},
        {"longer string", kStr, variant_str(L"cameras"), FALSE},
        {"same blob", kBlob, variant_blob(kBlobValue, 5), TRUE},
        {"shorter blob", kBlob, variant_blob(kBlobValue, 4), FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected answer, so a call that writes nothing fails the
        // check.
        BOOL result = !c.expected;
        // A missing key or another type is not an error: the call succeeds and the answer is
        // FALSE.
        EXPECT_EQ(attrs_->CompareItem(c.key, c.value, &result), S_OK);
        EXPECT_EQ(result, c.expected);
    }
}

TEST_F(AttributesTest, GetUnknownQueriesForTheAskedInterface) {
    ComPtr<IMFMediaType> type;
    ASSERT_EQ(MFCreateMediaType(type.GetAddressOf()), S_OK);
    ASSERT_EQ(attrs_->SetUnknown(kUnk, type.Get()), S_OK);

    ComPtr<IMFMediaType> read;
    EXPECT_EQ(attrs_->GetUnknown(kUnk, __uuidof(IMFMediaType),
                                 reinterpret_cast<void**>(read.GetAddressOf())),
              S_OK);
    // The store hands back the object that was put in, not a copy of it.
    EXPECT_EQ(read.Get(), type.Get());

    // A pointer that is neither null nor usable shows that the failed query writes null to the
    // output. It is never followed.
    IMFSample* sample = reinterpret_cast<IMFSample*>(0x1);
    EXPECT_EQ(attrs_->GetUnknown(kUnk, __uuidof(IMFSample), reinterpret_cast<void**>(&sample)),
              E_NOINTERFACE);
    EXPECT_EQ(sample, nullptr);

    // Overwriting and deleting release the store's reference.
    ASSERT_EQ(attrs_->SetUnknown(kKeyA, &object_), S_OK);
    EXPECT_EQ(object_.refs(), 2u);
    // Setting a number under the same key replaces the object, so the count falls from 2 to 1.
    ASSERT_EQ(attrs_->SetUINT32(kKeyA, 1), S_OK);
    EXPECT_EQ(object_.refs(), 1u);
    ASSERT_EQ(attrs_->SetUnknown(kKeyB, &object_), S_OK);
    ASSERT_EQ(attrs_->DeleteItem(kKeyB), S_OK);
    EXPECT_EQ(object_.refs(), 1u);
    ASSERT_EQ(attrs_->SetUnknown(kKeyB, &object_), S_OK);
    // Deleting everything must release references just as deleting a single item does.
    ASSERT_EQ(attrs_->DeleteAllItems(), S_OK);
    EXPECT_EQ(object_.refs(), 1u);
}

TEST_F(AttributesTest, LockStoreIsRecursiveAndUnlockNeedsTheLock) {
    EXPECT_EQ(attrs_->LockStore(), S_OK);
    EXPECT_EQ(attrs_->LockStore(), S_OK);
    EXPECT_EQ(attrs_->SetUINT32(kKeyA, 1), S_OK) << "the holder's own calls go through";
    // Two locks take two unlocks. The third has no lock left to undo and is refused with
    // ERROR_NOT_OWNER.
    EXPECT_EQ(attrs_->UnlockStore(), S_OK);
    EXPECT_EQ(attrs_->UnlockStore(), S_OK);
    EXPECT_EQ(attrs_->UnlockStore(), HRESULT_FROM_WIN32(ERROR_NOT_OWNER));
}

TEST_F(AttributesTest, NullPointersAreRefused) {
    // The items are present and of the right type, so a null pointer is the only reason left for a
    // call to fail.
    StoreOneOfEach();
    WCHAR text[8];
    UINT8 bytes[8];
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
    };
    IMFAttributes* a = attrs_.Get();
    PROPVARIANT empty;
    PropVariantInit(&empty);
    const Case cases[] = {
        {"GetItemType", [&] { return a->GetItemType(kU32, nullptr); }},
        {"CompareItem", [&] { return a->CompareItem(kU32, empty, nullptr); }},
        {"Compare result", [&] { return a->Compare(a, MF_ATTRIBUTES_MATCH_ALL_ITEMS, nullptr); }},
        {"Compare theirs",
         [&] {
             // Neither TRUE nor FALSE, so a write of either value would be noticed.
             BOOL r = 7;
             const HRESULT hr = a->Compare(nullptr, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &r);
             EXPECT_EQ(r, 7) << "a refused call leaves the result";
             return hr;
         }},
        {"GetUINT32", [&] { return a->GetUINT32(kU32, nullptr); }},
        {"GetUINT64", [&] { return a->GetUINT64(kU64, nullptr); }},
        {"GetDouble", [&] { return a->GetDouble(kDbl, nullptr); }},
        {"GetGUID", [&] { return a->GetGUID(kGuid, nullptr); }},
        {"GetStringLength", [&] { return a->GetStringLength(kStr, nullptr); }},
        {"GetString", [&] { return a->GetString(kStr, nullptr, 8, nullptr); }},
        {"GetAllocatedString value",
         [&] {
             UINT32 n;
             return a->GetAllocatedString(kStr, nullptr, &n);
         }},
        {"GetAllocatedString length",
         [&] {
             // The length pointer is required here, while GetString accepts null for it.
             LPWSTR s;
             return a->GetAllocatedString(kStr, &s, nullptr);
         }},
        {"GetBlobSize", [&] { return a->GetBlobSize(kBlob, nullptr); }},
        {"GetBlob", [&] { return a->GetBlob(kBlob, nullptr, 8, nullptr); }},
        {"GetAllocatedBlob",
         [&] {
             UINT32 n;
             return a->GetAllocatedBlob(kBlob, nullptr, &n);
         }},
        {"GetUnknown", [&] { return a->GetUnknown(kUnk, __uuidof(IUnknown), nullptr); }},
        {"SetString", [&] { return a->SetString(kStr, nullptr); }},
        {"SetBlob", [&] { return a->SetBlob(kBlob, nullptr, 4); }},
        {"GetCount", [&] { return a->GetCount(nullptr); }},
        {"GetItemByIndex", [&] { return a->GetItemByIndex(0, nullptr, nullptr); }},
        {"CopyAllItems", [&] { return a->CopyAllItems(nullptr); }},
        {"MFCreateAttributes", [&] { return MFCreateAttributes(nullptr, 0); }},
    };
    (void)text;
    (void)bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), E_POINTER);
    }
    UINT32 count = 0;
    EXPECT_EQ(a->GetCount(&count), S_OK);
    // The refused SetString and SetBlob calls name keys that hold items, and those items must
    // still be there.
    EXPECT_EQ(count, 7u) << "refused calls change nothing";
}

// ---------------------------------------------------------------------------------------
// Compare and CopyAllItems, against stores of this layer and of another implementation.

struct Item {
    GUID key;
    UINT32 value;
};

// Adds to whatever the store already holds, in list order. Callers that need an exact content must
// empty the store first.
void Fill(IMFAttributes* attributes, std::initializer_list<Item> items) {
    for (const Item& item : items) {
        ASSERT_EQ(attributes->SetUINT32(item.key, item.value), S_OK);
    }
}

class CompareTest : public MediaTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        ASSERT_EQ(MFCreateAttributes(ours_.GetAddressOf(), 0), S_OK);
        if (GetParam()) {
            // The store from MFCreateAttributes is not made in this case, and its pointer stays
            // null.
            theirs_ = &foreign_;
        } else {
            ASSERT_EQ(MFCreateAttributes(own_theirs_.GetAddressOf(), 0), S_OK);
            theirs_ = own_theirs_.Get();
        }
    }

    ComPtr<IMFAttributes> ours_;
    ComPtr<IMFAttributes> own_theirs_;
    ForeignAttributes foreign_;
    // Borrowed from one of the two members above, so it is never released through this pointer.
    // The tests use it without knowing which kind of store is behind it.
    IMFAttributes* theirs_ = nullptr;
};

TEST_P(CompareTest, EveryMatchType) {
    struct Case {
        const char* name;
        std::initializer_list<Item> ours;
        // Each list is put into its store in the order written. "identical" lists the same items
        // in opposite orders, because order must not affect a comparison.
        std::initializer_list<Item> theirs;
        // OUR_ITEMS, THEIR_ITEMS, ALL_ITEMS, INTERSECTION, SMALLER
        BOOL expected[5];
    };
    // In "theirs is a subset", our A is missing there (0), their B is found here (1), so not all
    // items match (0), the common B agrees (1), and the smaller store, theirs, is contained in
    // ours (1). With no common key there is nothing to disagree about, so "disjoint" still matches
    // on the intersection.
    const Case cases[] = {
        {"identical", {{kKeyA, 1}, {kKeyB, 2}}, {{kKeyB, 2}, {kKeyA, 1}}, {1, 1, 1, 1, 1}},
        {"ours is a subset", {{kKeyA, 1}}, {{kKeyA, 1}, {kKeyB, 2}}, {1, 0, 0, 1, 1}},
        {"theirs is a subset", {{kKeyA, 1}, {kKeyB, 2}}, {{kKeyB, 2}}, {0, 1, 0, 1, 1}},
        {"disjoint", {{kKeyA, 1}}, {{kKeyB, 2}}, {0, 0, 0, 1, 0}},
        {"common key differs", {{kKeyA, 1}, {kKeyB, 2}}, {{kKeyA, 1}, {kKeyB, 3}}, {0, 0, 0, 0, 0}},
        {"overlap agrees", {{kKeyA, 1}, {kKeyC, 3}}, {{kKeyA, 1}, {kKeyB, 2}}, {0, 0, 0, 1, 0}},
        {"both empty", {}, {}, {1, 1, 1, 1, 1}},
        {"ours empty", {}, {{kKeyA, 1}}, {1, 0, 0, 1, 1}},
        {"smaller is theirs, not contained",
         {{kKeyA, 1}, {kKeyB, 2}, {kKeyC, 3}},
         {{kKeyD, 4}},
         {0, 0, 0, 1, 0}},
    };
    // The order must follow the columns of the expected array, since one index is used for both.
    const MF_ATTRIBUTES_MATCH_TYPE types[] = {
        MF_ATTRIBUTES_MATCH_OUR_ITEMS, MF_ATTRIBUTES_MATCH_THEIR_ITEMS,
        MF_ATTRIBUTES_MATCH_ALL_ITEMS, MF_ATTRIBUTES_MATCH_INTERSECTION,
        MF_ATTRIBUTES_MATCH_SMALLER};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stores live through the whole test, so items of the previous case have to go before
        // the next one is filled in.
        ASSERT_EQ(ours_->DeleteAllItems(), S_OK);
        ASSERT_EQ(theirs_->DeleteAllItems(), S_OK);
        Fill(ours_.Get(), c.ours);
        Fill(theirs_, c.theirs);
        for (int t = 0; t < 5; ++t) {
            SCOPED_TRACE(::testing::Message() << "match type " << t);
            BOOL result = !c.expected[t];
            EXPECT_EQ(ours_->Compare(theirs_, types[t], &result), S_OK);
            EXPECT_EQ(result, c.expected[t]);
        }
    }
    // A refused match type leaves the result as it was.
    for (int invalid : {5, 7}) {
        SCOPED_TRACE(::testing::Message() << "invalid match type " << invalid);
        // Both starting values are needed: a call that wrongly wrote FALSE would go unnoticed if
        // the result had been FALSE already.
        for (BOOL before : {TRUE, FALSE}) {
            BOOL result = before;
            EXPECT_EQ(
                ours_->Compare(theirs_, static_cast<MF_ATTRIBUTES_MATCH_TYPE>(invalid), &result),
                E_INVALIDARG);
            EXPECT_EQ(result, before);
        }
    }
    BOOL result = FALSE;
    // Here both sides are the same store, so the call must cope with meeting itself as the other
    // one.
    EXPECT_EQ(ours_->Compare(ours_.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &result), S_OK);
    EXPECT_EQ(result, TRUE);
}

TEST_P(CompareTest, CopyAllItemsClearsTheDestinationFirst) {
    CountedObject object;
    // Two of the destination's keys also occur in the source. If the old items were overwritten in
    // place and not cleared first, the order would become D, A, B, C and not B, A, C, D.
    Fill(theirs_, {{kKeyD, 9}, {kKeyA, 8}});
    Fill(ours_.Get(), {{kKeyB, 2}, {kKeyA, 1}});
    ASSERT_EQ(ours_->SetString(kKeyC, L"text"), S_OK);
    ASSERT_EQ(ours_->SetUnknown(kKeyD, &object), S_OK);

    ASSERT_EQ(ours_->CopyAllItems(theirs_), S_OK);
    EXPECT_EQ(KeysOf(theirs_), (std::vector<GUID>{kKeyB, kKeyA, kKeyC, kKeyD}));
    BOOL same = FALSE;
    EXPECT_EQ(ours_->Compare(theirs_, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);
    // One reference belongs to the test and one to each of the two stores.
    EXPECT_EQ(object.refs(), 3u) << "each store holds its own reference";

    // The copy is deep: changing the source leaves it alone.
    ASSERT_EQ(ours_->SetString(kKeyC, L"changed"), S_OK);
    WCHAR buffer[16];
    EXPECT_EQ(theirs_->GetString(kKeyC, buffer, 16, nullptr), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"text");

    // Clearing the destination first would empty the source here, so a copy onto itself has to be
    // treated apart. The keys checked next show that nothing was lost.
    EXPECT_EQ(ours_->CopyAllItems(ours_.Get()), S_OK) << "a copy onto itself changes nothing";
    EXPECT_EQ(KeysOf(ours_.Get()), (std::vector<GUID>{kKeyB, kKeyA, kKeyC, kKeyD}));
    // The object is local to this test, while the stores belong to the fixture and are destroyed
    // later. Both must give up their references before the object goes away.
    ASSERT_EQ(theirs_->DeleteAllItems(), S_OK);
    ASSERT_EQ(ours_->DeleteAllItems(), S_OK);
    EXPECT_EQ(object.refs(), 1u);
}

// The parameter becomes a readable suffix: false gives "Own" and true gives "Foreign".
INSTANTIATE_TEST_SUITE_P(Stores, CompareTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Foreign" : "Own"; });

TEST_F(AttributesTest, ForeignStoresAreReadUnderTheirLock) {
    ForeignAttributes foreign;
    Fill(&foreign, {{kKeyA, 1}});
    BOOL result = FALSE;
    ASSERT_EQ(attrs_->Compare(&foreign, MF_ATTRIBUTES_MATCH_THEIR_ITEMS, &result), S_OK);
    // Their single item has no counterpart in our empty store, so THEIR_ITEMS does not match.
    EXPECT_FALSE(result);
    // One lock covers the whole comparison, and the copy below adds exactly one more.
    EXPECT_EQ(foreign.locks_taken(), 1);
    ASSERT_EQ(attrs_->CopyAllItems(&foreign), S_OK);
    EXPECT_EQ(foreign.locks_taken(), 2);
    // Copying from an empty store still clears the destination, so its one item is gone.
    EXPECT_TRUE(KeysOf(&foreign).empty());
}

TEST_F(AttributesTest, PackedSizeAndRatioHelpers) {
    ASSERT_EQ(MFSetAttributeSize(attrs_.Get(), MF_MT_FRAME_SIZE, 1920, 1080), S_OK);
    // The pair is kept as given: 30000 and 1001 come back separately below, not as a rounded rate.
    ASSERT_EQ(MFSetAttributeRatio(attrs_.Get(), MF_MT_FRAME_RATE, 30000, 1001), S_OK);
    UINT64 packed = 0;
    ASSERT_EQ(attrs_->GetUINT64(MF_MT_FRAME_SIZE, &packed), S_OK);
    EXPECT_EQ(packed, (1920ull << 32) | 1080u) << "width high, height low";
    UINT32 width = 0;
    UINT32 height = 0;
    EXPECT_EQ(MFGetAttributeSize(attrs_.Get(), MF_MT_FRAME_SIZE, &width, &height), S_OK);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
    UINT32 numerator = 0;
    UINT32 denominator = 0;
    EXPECT_EQ(MFGetAttributeRatio(attrs_.Get(), MF_MT_FRAME_RATE, &numerator, &denominator), S_OK);
    EXPECT_EQ(numerator, 30000u);
    EXPECT_EQ(denominator, 1001u);
    // Nothing was stored under this key, and the helper passes on the store's own error.
    EXPECT_EQ(MFGetAttributeSize(attrs_.Get(), MF_MT_SUBTYPE, &width, &height),
              MF_E_ATTRIBUTENOTFOUND);
    // This helper returns the value itself and has no error to give, so a 64-bit item under the
    // key yields the caller's default of 5.
    EXPECT_EQ(MFGetAttributeUINT32(attrs_.Get(), MF_MT_FRAME_SIZE, 5u), 5u)
        << "another type gives the default";
}

}  // namespace
}  // namespace hvx::media::testing
