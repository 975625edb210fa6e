// The Media Foundation behaviour the module relies on, checked against the platform's own
// objects: attribute stores, media types and their comparison, samples, and event queues
// with their callbacks. Our Linux layer implements the same contract, so a wrong belief
// about the platform shows up here first. Windows API only; under Wine, every answer that
// differs from Windows' documented one is named where it is checked.
#include <gtest/gtest.h>

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loaded_module.h"
#include "media_type_cases.h"

namespace {

using Microsoft::WRL::ComPtr;
using wintest::RunningUnderWine;

// How long a test waits for something the platform owes it. Far above any real delay: it
// only turns a hang into a failure.
constexpr auto kPatience = std::chrono::seconds(10);

// HRESULT form of the Win32 error ERROR_INSUFFICIENT_BUFFER, whose code 122 (0x7A) sits in the low
// word. The literal does not fit a signed 32-bit value as written, hence the cast.
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);

// Keys of our own for the attribute tests.
constexpr GUID kKeyA = {
    0x6A1F0C11, 0x2B3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x01}};
constexpr GUID kKeyB = {
    0x6A1F0C11, 0x2B3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x02}};
constexpr GUID kKeyC = {
    0x6A1F0C11, 0x2B3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x03}};
// Set only on the destination of the copy test, so that its disappearance proves the destination
// was cleared.
constexpr GUID kKeyD = {
    0x6A1F0C11, 0x2B3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x04}};
// Never set on a store, so looking it up has to answer MF_E_ATTRIBUTENOTFOUND.
constexpr GUID kMissing = {
    0x6A1F0C11, 0x2B3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xFF}};
// Used as a GUID value and as an event's extended type, not as a key.
constexpr GUID kExtended = {
    0x6A1F0C11, 0x2B3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xEE}};

// Formats as "0x" and eight upper-case digits. With the terminator that is 11 characters, so the
// 16 of the buffer are enough for any 32-bit value.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Checks an answer the platform documents. On Windows `actual` must be `documented`. Under
// Wine, which answers `wine` instead, `actual` must be Wine's answer, and the difference is
// named in the test's output and in the XML report; were Wine to answer as documented one
// day, the failure says the named difference (and its line in docs/windows.md) is gone.
template <typename T>
void ExpectDocumented(const char* file, int line, const std::string& difference,
                      const std::string& what, T actual, T documented, T wine) {
    // T is an HRESULT in some calls and a DWORD of flags in others. Going through an unsigned
    // 32-bit value prints a negative HRESULT in its usual form, such as 0x80070057 for
    // E_INVALIDARG.
    const auto hex = [](T value) { return Hex(static_cast<std::uint32_t>(value)); };
    const T expected = RunningUnderWine() ? wine : documented;
    if (actual != expected) {
        ADD_FAILURE_AT(file, line)
            << what << ": answered " << hex(actual) << ", expected " << hex(expected)
            << (RunningUnderWine() ? " (Wine's known answer, \"" + difference +
                                         "\"; Windows documents " + hex(documented) + ")"
                                   : " (documented)");
        // A wrong answer ends here, so that a difference is recorded below only when Wine really
        // gave the answer known for it.
        return;
    }
    if (RunningUnderWine()) {
        const std::string text = difference + " (" + what + "): Windows documents " +
                                 hex(documented) + ", Wine answers " + hex(wine);
        // The number of properties already recorded makes the key unique within the test:
        // wine_difference_0, then wine_difference_1. RecordProperty replaces the value of a key
        // used twice, so a fixed key would keep only the last difference.
        const int recorded =
            testing::UnitTest::GetInstance()->current_test_info()->result()->test_property_count();
        testing::Test::RecordProperty("wine_difference_" + std::to_string(recorded), text);
        std::printf("Wine differs: %s\n", text.c_str());
    }
}
// A macro, so that __FILE__ and __LINE__ name the line of the check and not the helper. The
// expression for `actual` is evaluated once, as a function argument, so a call with side effects
// can be passed. The last three arguments must have one type, or T cannot be deduced.
#define EXPECT_DOCUMENTED(difference, what, actual, documented, wine) \
    ExpectDocumented(__FILE__, __LINE__, difference, what, actual, documented, wine)

// The platform's media objects alive for each test.
class MediaContractTest : public ::testing::Test {
  protected:
    // S_OK from CoInitializeEx also means that COM was not yet initialized on this thread: a
    // repeated initialization answers S_FALSE and would fail here. COM comes up before Media
    // Foundation, and TearDown takes them down in the opposite order.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    }
    void TearDown() override {
        // Media objects must be released by now, which is why derived fixtures reset their members
        // before they call this TearDown.
        EXPECT_EQ(MFShutdown(), S_OK);
        CoUninitialize();
    }
};

// --- Attribute stores ---

class AttributesContractTest : public MediaContractTest {
  protected:
    void SetUp() override {
        MediaContractTest::SetUp();
        ASSERT_EQ(MFCreateAttributes(&store_, 4), S_OK);
    }
    void TearDown() override {
        // Released before the base class shuts the platform down. Left to the fixture's
        // destructor, the store would outlive both MFShutdown and CoUninitialize.
        store_.Reset();
        MediaContractTest::TearDown();
    }

    // The keys in index order.
    std::vector<GUID> Keys(IMFAttributes* store) {
        // Reads the count, then each index below it. The null value pointer asks for the key
        // alone, so there is no PROPVARIANT to clear. A failed read leaves GUID_NULL in the list,
        // which makes the caller's comparison fail as well.
        UINT32 count = 0;
        EXPECT_EQ(store->GetCount(&count), S_OK);
        std::vector<GUID> keys;
        for (UINT32 i = 0; i < count; ++i) {
            GUID key = GUID_NULL;
            EXPECT_EQ(store->GetItemByIndex(i, &key, nullptr), S_OK);
            keys.push_back(key);
        }
        return keys;
    }

    // GoogleTest builds a new fixture for each test, so every test starts with an empty store. The
    // 4 given at creation is an initial size, not a limit.
    ComPtr<IMFAttributes> store_;
};

TEST_F(AttributesContractTest, GetStringCountsTheTerminatorInTheBufferSize) {
    ASSERT_EQ(store_->SetString(kKeyA, L"camera"), S_OK);  // 6 characters
    struct Case {
        const char* name;
        UINT32 capacity;
        HRESULT status;
    };
    // "camera" needs 6 characters and a terminator, so 7 is the smallest capacity that succeeds. A
    // capacity of 6 would hold the letters but not the terminator, and must be refused rather than
    // cut short.
    const Case cases[] = {
        {"room for the terminator", 7, S_OK},
        {"more room than needed", 32, S_OK},
        {"no room for the terminator", 6, kInsufficientBuffer},
        {"room for one character", 1, kInsufficientBuffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t buffer[32];
        // The filler leaves no terminator in the buffer, so a GetString that forgot to write one
        // could not pass the comparison below by luck.
        wmemset(buffer, L'#', 32);
        // A value that no case expects, so that a length left unwritten shows.
        UINT32 length = 99;
        EXPECT_EQ(store_->GetString(kKeyA, buffer, c.capacity, &length), c.status);
        if (c.status == S_OK) {
            EXPECT_EQ(std::wstring(buffer), L"camera");
            EXPECT_EQ(length, 6u) << "the length leaves out the terminator";
        }
        // The length is optional.
        EXPECT_EQ(store_->GetString(kKeyA, buffer, c.capacity, nullptr), c.status);
    }
    UINT32 length = 99;
    EXPECT_EQ(store_->GetStringLength(kKeyA, &length), S_OK);
    EXPECT_EQ(length, 6u);
    // An empty string is a present value: its length is 0 with S_OK, not MF_E_ATTRIBUTENOTFOUND.
    ASSERT_EQ(store_->SetString(kKeyB, L""), S_OK);
    EXPECT_EQ(store_->GetStringLength(kKeyB, &length), S_OK);
    EXPECT_EQ(length, 0u);
}

TEST_F(AttributesContractTest, AllocatedStringIsTheCallersTaskMemory) {
    const std::wstring values[] = {L"", L"USB\\VID_046D&PID_0825&MI_00"};
    ComPtr<IMalloc> allocator;
    // The task allocator itself, which can be asked about a block. The first argument is reserved
    // and must be 1.
    ASSERT_EQ(CoGetMalloc(1, &allocator), S_OK);
    for (const std::wstring& value : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        ASSERT_EQ(store_->SetString(kKeyA, value.c_str()), S_OK);
        wchar_t* text = nullptr;
        UINT32 length = 99;
        ASSERT_EQ(store_->GetAllocatedString(kKeyA, &text, &length), S_OK);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::wstring(text), value);
        EXPECT_EQ(length, value.size());
        // Task memory: the task allocator does not disown it, and it holds the terminator.
        EXPECT_NE(allocator->DidAlloc(text), 0);
        // The sizes are in bytes: 2 for the empty string, and (27 + 1) * 2 = 56 for the device
        // path. The allocator may report more than was asked for, so this is a lower bound.
        EXPECT_GE(allocator->GetSize(text), (value.size() + 1) * sizeof(wchar_t));
        // The caller owns the string, and each round gets a block of its own to free.
        CoTaskMemFree(text);
    }
}

// With a null value pointer the status alone tells whether the key is there, whatever type it
// holds. The same key is asked for before and after its deletion, so the change comes from the
// deletion alone.
TEST_F(AttributesContractTest, GetItemWithoutAValueTestsPresence) {
    ASSERT_EQ(store_->SetUINT32(kKeyA, 7), S_OK);
    EXPECT_EQ(store_->GetItem(kKeyA, nullptr), S_OK);
    EXPECT_EQ(store_->GetItem(kMissing, nullptr), MF_E_ATTRIBUTENOTFOUND);
    ASSERT_EQ(store_->DeleteItem(kKeyA), S_OK);
    EXPECT_EQ(store_->GetItem(kKeyA, nullptr), MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(AttributesContractTest, TypedGettersAnswerNotFoundAndInvalidType) {
    ASSERT_EQ(store_->SetUINT32(kKeyA, 7), S_OK);
    ASSERT_EQ(store_->SetString(kKeyB, L"text"), S_OK);
    using Getter = std::function<HRESULT(IMFAttributes*, const GUID&)>;
    struct Case {
        const char* name;
        Getter get;
        const GUID* otherType;  // a key that holds another type
    };
    // kKeyA holds a UINT32 and kKeyB a string. GetUINT32 is the one getter that would succeed on
    // kKeyA, so it alone is pointed at kKeyB.
    const Case cases[] = {
        {"GetUINT32",
         [](IMFAttributes* s, const GUID& k) {
             UINT32 v = 0;
             return s->GetUINT32(k, &v);
         },
         &kKeyB},
        {"GetUINT64",
         [](IMFAttributes* s, const GUID& k) {
             UINT64 v = 0;
             return s->GetUINT64(k, &v);
         },
         &kKeyA},
        {"GetDouble",
         [](IMFAttributes* s, const GUID& k) {
             double v = 0;
             return s->GetDouble(k, &v);
         },
         &kKeyA},
        {"GetGUID",
         [](IMFAttributes* s, const GUID& k) {
             GUID v = GUID_NULL;
             return s->GetGUID(k, &v);
         },
         &kKeyA},
        {"GetStringLength",
         [](IMFAttributes* s, const GUID& k) {
             UINT32 v = 0;
             return s->GetStringLength(k, &v);
         },
         &kKeyA},
        {"GetString",
         [](IMFAttributes* s, const GUID& k) {
             wchar_t v[16];
             return s->GetString(k, v, 16, nullptr);
         },
         &kKeyA},
        {"GetAllocatedString",
         [](IMFAttributes* s, const GUID& k) {
             wchar_t* v = nullptr;
             UINT32 length = 0;
             const HRESULT hr = s->GetAllocatedString(k, &v, &length);
             // On the expected failures the pointer is still null, which CoTaskMemFree accepts.
             // Should the call succeed unexpectedly, the string is freed all the same.
             CoTaskMemFree(v);
             return hr;
         },
         &kKeyA},
        {"GetBlobSize",
         [](IMFAttributes* s, const GUID& k) {
             UINT32 v = 0;
             return s->GetBlobSize(k, &v);
         },
         &kKeyA},
        {"GetBlob",
         [](IMFAttributes* s, const GUID& k) {
             UINT8 v[16];
             return s->GetBlob(k, v, 16, nullptr);
         },
         &kKeyA},
        {"GetUnknown",
         [](IMFAttributes* s, const GUID& k) {
             ComPtr<IUnknown> v;
             return s->GetUnknown(k, IID_PPV_ARGS(&v));
         },
         &kKeyA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Absence and a wrong type must stay distinct answers: a caller can treat the first as
        // "not set" and the second as a mistake.
        EXPECT_EQ(c.get(store_.Get(), kMissing), MF_E_ATTRIBUTENOTFOUND);
        EXPECT_EQ(c.get(store_.Get(), *c.otherType), MF_E_INVALIDTYPE);
    }
}

TEST_F(AttributesContractTest, ItemsKeepInsertionOrder) {
    ASSERT_EQ(store_->SetUINT32(kKeyA, 1), S_OK);
    ASSERT_EQ(store_->SetUINT32(kKeyB, 2), S_OK);
    ASSERT_EQ(store_->SetUINT32(kKeyC, 3), S_OK);
    ASSERT_EQ(Keys(store_.Get()), (std::vector<GUID>{kKeyA, kKeyB, kKeyC}));

    // Overwritten, even with another type: the key keeps its place.
    ASSERT_EQ(store_->SetUINT32(kKeyA, 10), S_OK);
    // Changes the type from UINT32 to string in place. The checks below want both the new type and
    // the old position.
    ASSERT_EQ(store_->SetString(kKeyB, L"two"), S_OK);
    EXPECT_EQ(Keys(store_.Get()), (std::vector<GUID>{kKeyA, kKeyB, kKeyC}));
    MF_ATTRIBUTE_TYPE type = MF_ATTRIBUTE_UINT32;
    EXPECT_EQ(store_->GetItemType(kKeyB, &type), S_OK);
    EXPECT_EQ(type, MF_ATTRIBUTE_STRING);

    // Deleted and set again: the key goes to the end.
    ASSERT_EQ(store_->DeleteItem(kKeyA), S_OK);
    ASSERT_EQ(store_->SetUINT32(kKeyA, 1), S_OK);
    EXPECT_EQ(Keys(store_.Get()), (std::vector<GUID>{kKeyB, kKeyC, kKeyA}));

    // The value comes with its key.
    GUID key = GUID_NULL;
    PROPVARIANT value;
    PropVariantInit(&value);
    // After the deletion of kKeyA the order was B, C; setting it again made it B, C, A. Index 2 is
    // therefore kKeyA with its new value 1, and a UINT32 attribute comes out as VT_UI4.
    ASSERT_EQ(store_->GetItemByIndex(2, &key, &value), S_OK);
    EXPECT_EQ(key, kKeyA);
    EXPECT_EQ(value.vt, VT_UI4);
    EXPECT_EQ(value.ulVal, 1u);
    PropVariantClear(&value);
}

TEST_F(AttributesContractTest, CopyAllItemsClearsTheDestinationFirst) {
    ComPtr<IMFAttributes> destination;
    ASSERT_EQ(MFCreateAttributes(&destination, 4), S_OK);
    ASSERT_EQ(destination->SetUINT32(kKeyD, 4), S_OK);
    // The destination starts with one key the source lacks (kKeyD) and one that both have with
    // different values (99 against 1). A copy that merged would keep the first, and one that
    // skipped existing keys would keep 99.
    ASSERT_EQ(destination->SetUINT32(kKeyA, 99), S_OK);
    ASSERT_EQ(store_->SetUINT32(kKeyA, 1), S_OK);
    ASSERT_EQ(store_->SetString(kKeyB, L"two"), S_OK);
    ASSERT_EQ(store_->SetGUID(kKeyC, kExtended), S_OK);

    ASSERT_EQ(store_->CopyAllItems(destination.Get()), S_OK);
    EXPECT_EQ(Keys(destination.Get()), (std::vector<GUID>{kKeyA, kKeyB, kKeyC}));
    UINT32 a = 0;
    EXPECT_EQ(destination->GetUINT32(kKeyA, &a), S_OK);
    EXPECT_EQ(a, 1u);
    BOOL same = FALSE;
    // MATCH_ALL_ITEMS demands the same keys with the same values on both sides, so it covers the
    // string and the GUID that are not read back one by one.
    EXPECT_EQ(store_->Compare(destination.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);

    // An empty source leaves an empty destination.
    ComPtr<IMFAttributes> empty;
    ASSERT_EQ(MFCreateAttributes(&empty, 0), S_OK);
    // The destination still holds the three items of the first copy, so a count of 0 shows that
    // the clearing happens even when there is nothing to copy.
    ASSERT_EQ(empty->CopyAllItems(destination.Get()), S_OK);
    UINT32 count = 99;
    EXPECT_EQ(destination->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// --- Media types ---

using Builder = hvx_test::MediaTypeBuilder;
using hvx_test::kEqualAll;
using hvx_test::kUserData;
using hvx_test::Video;
using hvx_test::With;

// Creates an empty media type and lets the builder fill it. Each call makes a separate object, so
// two types built by the same builder are equal only through their attributes, not by identity.
ComPtr<IMFMediaType> Make(const Builder& build) {
    ComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(&type), S_OK);
    build(type.Get());
    return type;
}

using MediaTypeContractTest = MediaContractTest;

TEST_F(MediaTypeContractTest, IsEqualFlags) {
    for (const hvx_test::IsEqualCase& c : hvx_test::IsEqualCases()) {
        SCOPED_TRACE(c.name);
        ComPtr<IMFMediaType> ours = Make(c.ours);
        ComPtr<IMFMediaType> theirs = Make(c.theirs);
        // Starts with bits set that the call must overwrite, so flags left untouched do not pass
        // for an answer.
        DWORD flags = 0xFFFF;
        const HRESULT status = ours->IsEqual(theirs.Get(), &flags);
        // The status follows from the flags: S_OK only when every equality flag is set, S_FALSE
        // otherwise. S_FALSE is a success code, so SUCCEEDED cannot tell equal types from
        // different ones.
        const auto answer = [](DWORD f) { return f == kEqualAll ? S_OK : S_FALSE; };
        if (c.wine_difference == nullptr) {
            EXPECT_EQ(status, answer(c.flags));
            EXPECT_EQ(flags, c.flags);
        } else {
            // Status and flags are checked apart, each against its own pair of answers. When both
            // flag values lead to the same status, the documented and the Wine status simply
            // coincide.
            EXPECT_DOCUMENTED(c.wine_difference, std::string(c.name) + ", status", status,
                              answer(c.flags), answer(c.wine_flags));
            EXPECT_DOCUMENTED(c.wine_difference, std::string(c.name) + ", flags", flags, c.flags,
                              c.wine_flags);
        }
    }
}

TEST_F(MediaTypeContractTest, IsEqualNeedsAMajorTypeOnBothSides) {
    for (const hvx_test::MissingMajorTypeCase& c : hvx_test::MissingMajorTypeCases()) {
        SCOPED_TRACE(c.name);
        DWORD flags = 0;
        // Both temporary types live until the end of the full expression, so they outlast the call
        // that uses them.
        EXPECT_EQ(Make(c.ours)->IsEqual(Make(c.theirs).Get(), &flags), E_INVALIDARG);
    }
}

TEST_F(MediaTypeContractTest, CopyAllItemsMakesAnEqualType) {
    ComPtr<IMFMediaType> source = Make(With(Video(MFVideoFormat_NV12), [](IMFMediaType* t) {
        MFSetAttributeRatio(t, MF_MT_FRAME_RATE, 30, 1);
        t->SetBlob(MF_MT_USER_DATA, kUserData, 3);
    }));
    // A destination with a key of its own, which the copy removes.
    ComPtr<IMFMediaType> copy = Make(Video(MFVideoFormat_YUY2, 1280, 720));
    // Only the destination has this key. If it survived the copy, the count below would be 6 and
    // the two types would no longer be equal.
    ASSERT_EQ(copy->SetUINT32(MF_MT_INTERLACE_MODE, 2), S_OK);
    ASSERT_EQ(source->CopyAllItems(copy.Get()), S_OK);
    DWORD flags = 0;
    EXPECT_EQ(copy->IsEqual(source.Get(), &flags), S_OK);
    EXPECT_EQ(flags, kEqualAll);
    UINT32 count = 0;
    EXPECT_EQ(copy->GetCount(&count), S_OK);
    // The frame rate, whose ratio is packed into one attribute, and the user data make two. The
    // other three come from Video.
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(copy->GetItem(MF_MT_INTERLACE_MODE, nullptr), MF_E_ATTRIBUTENOTFOUND);
}

// --- Samples ---

using SampleContractTest = MediaContractTest;

TEST_F(SampleContractTest, TimeAndDurationOnlyOnceSet) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(&sample), S_OK);
    // One variable serves for time and duration. It is overwritten with a different value each
    // time, so neither getter can pass on what the other left.
    LONGLONG time = 42;
    EXPECT_EQ(sample->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
    EXPECT_EQ(sample->GetSampleDuration(&time), MF_E_NO_SAMPLE_DURATION);

    // Sample times count units of 100 nanoseconds: 333333 is about 33.3 ms, one frame at 30 per
    // second, and the duration 166666 is about 16.7 ms.
    ASSERT_EQ(sample->SetSampleTime(333333), S_OK);
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, 333333);
    ASSERT_EQ(sample->SetSampleDuration(166666), S_OK);
    EXPECT_EQ(sample->GetSampleDuration(&time), S_OK);
    EXPECT_EQ(time, 166666);
}

TEST_F(SampleContractTest, CarriesAttributes) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(&sample), S_OK);
    UINT32 discontinuity = 0;
    EXPECT_EQ(sample->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity),
              MF_E_ATTRIBUTENOTFOUND);
    ASSERT_EQ(sample->SetUINT32(MFSampleExtension_Discontinuity, TRUE), S_OK);
    EXPECT_EQ(sample->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity), S_OK);
    EXPECT_EQ(discontinuity, static_cast<UINT32>(TRUE));
    ComPtr<IMFAttributes> attributes;
    // IMFSample derives from IMFAttributes, and asking for the base interface must lead to the
    // same store, so the key set through the sample is found here.
    ASSERT_EQ(sample.As(&attributes), S_OK);
    EXPECT_EQ(attributes->GetItem(MFSampleExtension_Discontinuity, nullptr), S_OK);
}

// --- Event queues ---

MediaEventType TypeOf(IMFMediaEvent* event) {
    // Stays MEUnknown if GetType fails, so a caller comparing with a real event type fails too.
    MediaEventType type = MEUnknown;
    EXPECT_EQ(event->GetType(&type), S_OK);
    return type;
}

// A subscriber of an event queue: its Invoke collects the event with EndGetEvent, as every
// subscriber must, and asks again for as many more as it was told to.
class Subscriber final : public IMFAsyncCallback {
  public:
    // `more` counts the requests Invoke makes by itself. The first BeginGetEvent is the test's, so
    // to collect N events pass N - 1.
    explicit Subscriber(IMFMediaEventQueue* queue, int more = 0) : queue_(queue), more_(more) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
            *object = static_cast<IMFAsyncCallback*>(this);
            // The pointer handed out carries a reference, which the caller has to release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because the object, with its members, may be gone by the
        // return.
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // E_NOTIMPL is an allowed answer: the platform then uses its default flags and the standard
    // work queue.
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    // Runs on a thread of the platform, not the test's. It makes no assertions but records what it
    // saw under the mutex, and the test thread checks that after WaitFor.
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        ComPtr<IMFMediaEvent> event;
        const HRESULT ended = queue_->EndGetEvent(result, &event);
        ComPtr<IUnknown> state;
        (void)result->GetState(&state);
        Delivery delivery{ended, event, state};
        HRESULT again = S_OK;
        // After a failed EndGetEvent, for example once the queue is shut down, no new request is
        // made. The new one reuses the state object of the one just ended.
        if (SUCCEEDED(ended) && more_ > 0) {
            // Counted down before the request, because from then on the platform may run another
            // Invoke, which reads the counter.
            --more_;
            again = queue_->BeginGetEvent(this, state.Get());
        }
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back(delivery);
        if (FAILED(again)) {
            rearmFailures_.push_back(again);
        }
        delivered_.notify_all();
        return S_OK;
    }

    // What one Invoke saw. The pointers hold references of their own, so a test can compare event
    // and state after the asynchronous result is gone.
    struct Delivery {
        HRESULT ended;
        ComPtr<IMFMediaEvent> event;
        ComPtr<IUnknown> state;
    };

    // Waits until `count` deliveries have come, and answers all that came.
    std::vector<Delivery> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers deliveries that came before the wait began. On a timeout the
        // function still returns what there is, so callers must check the size before they index.
        // A count of 0 returns at once.
        delivered_.wait_for(lock, kPatience, [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }
    std::vector<HRESULT> RearmFailures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rearmFailures_;
    }

  private:
    // Private, so the object cannot live on the stack or be deleted directly: Release is the one
    // way to destroy it.
    ~Subscriber() = default;

    // Borrowed, without a reference: the test must keep the queue alive for as long as an Invoke
    // can run.
    IMFMediaEventQueue* queue_;
    int more_;
    // Starts at 1, the reference of whoever created the object. MakeSubscriber hands it to its
    // ComPtr without adding another.
    std::atomic<ULONG> references_{1};
    std::mutex mutex_;
    std::condition_variable delivered_;
    std::vector<Delivery> deliveries_;
    std::vector<HRESULT> rearmFailures_;
};

ComPtr<Subscriber> MakeSubscriber(IMFMediaEventQueue* queue, int more = 0) {
    ComPtr<Subscriber> subscriber;
    *subscriber.GetAddressOf() = new Subscriber(queue, more);  // MinGW-w64's Attach adds a reference
    return subscriber;
}

// A state object for BeginGetEvent: any object will do, an attribute store is at hand.
ComPtr<IUnknown> MakeState() {
    ComPtr<IMFAttributes> state;
    EXPECT_EQ(MFCreateAttributes(&state, 0), S_OK);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(state.As(&unknown), S_OK);
    return unknown;
}

// A GetEvent(0) on a thread of its own, whose call and end the test can wait for.
class BlockedGetEvent {
  public:
    explicit BlockedGetEvent(IMFMediaEventQueue* queue)
        : thread_([this, queue] {
              {
                  // The lock covers only the flag and is dropped before GetEvent. Held across the
                  // blocking call, it would stall Calling and Ended until the queue woke the
                  // thread.
                  std::lock_guard<std::mutex> lock(mutex_);
                  calling_ = true;
                  changed_.notify_all();
              }
              IMFMediaEvent* event = nullptr;
              const HRESULT hr = queue->GetEvent(0, &event);
              std::lock_guard<std::mutex> lock(mutex_);
              status_ = hr;
              *event_.ReleaseAndGetAddressOf() = event;  // MinGW-w64's Attach adds a reference
              done_ = true;
              changed_.notify_all();
          }) {}
    BlockedGetEvent(const BlockedGetEvent&) = delete;
    BlockedGetEvent& operator=(const BlockedGetEvent&) = delete;
    // Joins, so it waits for GetEvent to return. Before a waiter goes out of scope, an event must
    // have been queued or the queue shut down, or the test hangs here.
    ~BlockedGetEvent() { thread_.join(); }

    // Whether the thread is about to call GetEvent, or in it.
    bool Calling(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return calling_; });
    }
    bool Ended(std::chrono::milliseconds wait) {
        // False means the time ran out with GetEvent still blocked. The test uses it both ways: a
        // short wait that must fail and a long one that must succeed.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return done_; });
    }
    HRESULT Status() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Meaningful once Ended has answered true; until then it is the initial E_FAIL.
        return status_;
    }
    ComPtr<IMFMediaEvent> Event() {
        std::lock_guard<std::mutex> lock(mutex_);
        return event_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool calling_ = false;
    bool done_ = false;
    HRESULT status_ = E_FAIL;
    ComPtr<IMFMediaEvent> event_;
    // Declared last on purpose: members are initialized in this order, and the thread starts at
    // once and uses the mutex, the flags and the event above.
    std::thread thread_;
};

class EventQueueContractTest : public MediaContractTest {
  protected:
    void SetUp() override {
        MediaContractTest::SetUp();
        ASSERT_EQ(MFCreateEventQueue(&queue_), S_OK);
    }
    // An event queue has to be shut down before it is released, so that it lets go of its events
    // and callbacks. The result is ignored because a test may have shut it down already, and the
    // pointer is null if SetUp failed to create it.
    void TearDown() override {
        if (queue_) {
            queue_->Shutdown();
            queue_.Reset();
        }
        MediaContractTest::TearDown();
    }

    // A plain event: no extended type, status S_OK and no value. Tests that compare pointers use
    // it to recognize the very object they queued.
    ComPtr<IMFMediaEvent> MakeEvent(MediaEventType type) {
        ComPtr<IMFMediaEvent> event;
        EXPECT_EQ(MFCreateMediaEvent(type, GUID_NULL, S_OK, nullptr, &event), S_OK);
        return event;
    }

    ComPtr<IMFMediaEventQueue> queue_;
};

TEST_F(EventQueueContractTest, GetEventWithoutWaitingOnAnEmptyQueue) {
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_NO_EVENTS_AVAILABLE);
    EXPECT_EQ(event, nullptr);

    // Events come out once each, oldest first.
    ASSERT_EQ(queue_->QueueEvent(MakeEvent(METransformHaveOutput).Get()), S_OK);
    // This form builds the event inside the queue from its parameters, while QueueEvent above
    // takes a finished one. Both must come out of the same line in order.
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, E_FAIL, nullptr), S_OK);
    ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), S_OK);
    EXPECT_EQ(TypeOf(event.Get()), static_cast<MediaEventType>(METransformHaveOutput));
    ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), S_OK);
    EXPECT_EQ(TypeOf(event.Get()), static_cast<MediaEventType>(MEError));
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_NO_EVENTS_AVAILABLE);
}

TEST_F(EventQueueContractTest, QueueEventParamVarCarriesItsParameters) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = 605;
    // MF_E_INVALIDTYPE here is cargo, the status the event reports. The call itself must still
    // answer S_OK.
    ASSERT_EQ(queue_->QueueEventParamVar(METransformInputStreamStateChanged, kExtended,
                                         MF_E_INVALIDTYPE, &value),
              S_OK);
    ComPtr<IMFMediaEvent> event;
    ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), S_OK);
    EXPECT_EQ(TypeOf(event.Get()), static_cast<MediaEventType>(METransformInputStreamStateChanged));
    GUID extended = GUID_NULL;
    EXPECT_EQ(event->GetExtendedType(&extended), S_OK);
    EXPECT_EQ(extended, kExtended);
    HRESULT status = S_OK;
    EXPECT_EQ(event->GetStatus(&status), S_OK);
    EXPECT_EQ(status, MF_E_INVALIDTYPE);
    PROPVARIANT got;
    PropVariantInit(&got);
    ASSERT_EQ(event->GetValue(&got), S_OK);
    EXPECT_EQ(got.vt, VT_UI4);
    EXPECT_EQ(got.ulVal, 605u);
    PropVariantClear(&got);
}

// A GetEvent(0) waits for an event or for shutdown, whichever comes.
TEST_F(EventQueueContractTest, BlockedGetEventIsWoken) {
    struct Case {
        const char* name;
        bool shutDown;
        HRESULT status;
    };
    const Case cases[] = {
        {"by an event queued on another thread", false, S_OK},
        {"by shutdown on another thread", true, MF_E_SHUTDOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMFMediaEventQueue> queue;
        ASSERT_EQ(MFCreateEventQueue(&queue), S_OK);
        // Made outside the inner block, so the pointer stays valid for comparing with what the
        // waiter got.
        ComPtr<IMFMediaEvent> queued = MakeEvent(METransformHaveOutput);
        {
            BlockedGetEvent waiter(queue.Get());
            EXPECT_TRUE(waiter.Calling(kPatience));
            // Nothing to hand out yet: once called, GetEvent must not return.
            EXPECT_FALSE(waiter.Ended(std::chrono::milliseconds(200)));
            if (c.shutDown) {
                ASSERT_EQ(queue->Shutdown(), S_OK);
            } else {
                ASSERT_EQ(queue->QueueEvent(queued.Get()), S_OK);
            }
            if (!waiter.Ended(kPatience)) {
                queue->Shutdown();  // lets the thread end, so the failure is reported
                ADD_FAILURE() << "GetEvent(0) was not woken";
                // Leaving the block joins the thread, which the shutdown has just released.
                continue;
            }
            EXPECT_EQ(waiter.Status(), c.status);
            EXPECT_EQ(waiter.Event().Get(), c.shutDown ? nullptr : queued.Get());
        }
        // Needed after the case that only queued an event. In the other case the queue is already
        // down, so the answer is not checked.
        queue->Shutdown();
    }
}

TEST_F(EventQueueContractTest, GetEventWhileARequestIsPending) {
    ComPtr<Subscriber> subscriber = MakeSubscriber(queue_.Get());
    ASSERT_EQ(queue_->BeginGetEvent(subscriber.Get(), nullptr), S_OK);
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_MULTIPLE_SUBSCRIBERS);
    // Even the waiting form must be refused at once: if it blocked, the test would hang, as no
    // event has been queued yet.
    EXPECT_EQ(queue_->GetEvent(0, &event), MF_E_MULTIPLE_SUBSCRIBERS);
    EXPECT_EQ(event, nullptr);

    // The pending request still gets the next event.
    ASSERT_EQ(queue_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr), S_OK);
    const auto deliveries = subscriber->WaitFor(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].ended, S_OK);
    ASSERT_NE(deliveries[0].event, nullptr);
    EXPECT_EQ(TypeOf(deliveries[0].event.Get()),
              static_cast<MediaEventType>(METransformHaveOutput));
}

TEST_F(EventQueueContractTest, SecondBeginGetEventBeforeTheEnd) {
    struct Case {
        const char* name;
        bool sameCallback;
        bool sameState;
        HRESULT status;
    };
    // The callback is what decides first: another one is a second subscriber, whatever its state.
    // With the same callback, the same state makes the repeat harmless, a success code, while
    // another state makes it an error.
    const Case cases[] = {
        {"same callback, same state", true, true, MF_S_MULTIPLE_BEGIN},
        {"same callback, other state", true, false, MF_E_MULTIPLE_BEGIN},
        {"other callback, same state", false, true, MF_E_MULTIPLE_SUBSCRIBERS},
        {"other callback, other state", false, false, MF_E_MULTIPLE_SUBSCRIBERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMFMediaEventQueue> queue;
        // A queue of its own for each case, so that a request left pending by one cannot change
        // the answer of the next.
        ASSERT_EQ(MFCreateEventQueue(&queue), S_OK);
        ComPtr<Subscriber> first = MakeSubscriber(queue.Get());
        ComPtr<Subscriber> other = MakeSubscriber(queue.Get());
        ComPtr<IUnknown> state = MakeState();
        ComPtr<IUnknown> otherState = MakeState();
        ASSERT_EQ(queue->BeginGetEvent(first.Get(), state.Get()), S_OK);
        EXPECT_EQ(queue->BeginGetEvent(c.sameCallback ? first.Get() : other.Get(),
                                       c.sameState ? state.Get() : otherState.Get()),
                  c.status);

        // The first request stands: its callback collects the event, with its state.
        ASSERT_EQ(queue->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr), S_OK);
        const auto deliveries = first->WaitFor(1);
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].ended, S_OK);
        EXPECT_NE(deliveries[0].event, nullptr);
        // Both pointers are IUnknown, whose value identifies a COM object, so equality means the
        // same state object. In the cases with another state it also shows that the refused
        // request did not replace the first one's.
        EXPECT_EQ(deliveries[0].state.Get(), state.Get());
        EXPECT_EQ(queue->Shutdown(), S_OK);
    }
}

TEST_F(EventQueueContractTest, InvokeCollectsTheEventWithEndGetEvent) {
    struct Case {
        const char* name;
        bool queuedFirst;
    };
    const Case cases[] = {
        {"an event queued before the request", true},
        {"an event queued after the request", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMFMediaEventQueue> queue;
        ASSERT_EQ(MFCreateEventQueue(&queue), S_OK);
        ComPtr<Subscriber> subscriber = MakeSubscriber(queue.Get());
        ComPtr<IUnknown> state = MakeState();
        ComPtr<IMFMediaEvent> queued = MakeEvent(MEError);
        // Both orders must end alike: with the event already there, BeginGetEvent can be satisfied
        // right away; otherwise the request waits for QueueEvent to complete it.
        if (c.queuedFirst) {
            ASSERT_EQ(queue->QueueEvent(queued.Get()), S_OK);
        }
        ASSERT_EQ(queue->BeginGetEvent(subscriber.Get(), state.Get()), S_OK);
        if (!c.queuedFirst) {
            ASSERT_EQ(queue->QueueEvent(queued.Get()), S_OK);
        }
        const auto deliveries = subscriber->WaitFor(1);
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].ended, S_OK);
        EXPECT_EQ(deliveries[0].event.Get(), queued.Get()) << "the queued event itself";
        EXPECT_EQ(deliveries[0].state.Get(), state.Get());
        // Collected: nothing is left for anyone else.
        ComPtr<IMFMediaEvent> left;
        // The answer is "no events" and not MF_E_MULTIPLE_SUBSCRIBERS, so EndGetEvent has also
        // ended the request. This subscriber was told to make no further ones.
        EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &left), MF_E_NO_EVENTS_AVAILABLE);
        EXPECT_EQ(queue->Shutdown(), S_OK);
    }
}

// The pipeline's loop: each Invoke collects its event and asks for the next.
TEST_F(EventQueueContractTest, InvokeAsksAgainForEveryEventInOrder) {
    constexpr int kEvents = 20;
    // The request below and the 19 made by Invoke add up to the 20 events queued.
    ComPtr<Subscriber> subscriber = MakeSubscriber(queue_.Get(), kEvents - 1);
    ASSERT_EQ(queue_->BeginGetEvent(subscriber.Get(), nullptr), S_OK);
    for (int i = 0; i < kEvents; ++i) {
        // Each event gets its own type, 1 to 20, as MEUnknown is 0. The type then serves as a
        // serial number to check the order by.
        ASSERT_EQ(queue_->QueueEventParamVar(MEUnknown + 1 + i, GUID_NULL, S_OK, nullptr), S_OK);
    }
    const auto deliveries = subscriber->WaitFor(kEvents);
    ASSERT_EQ(deliveries.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
        SCOPED_TRACE(testing::Message() << "event " << i);
        EXPECT_EQ(deliveries[i].ended, S_OK);
        ASSERT_NE(deliveries[i].event, nullptr);
        EXPECT_EQ(TypeOf(deliveries[i].event.Get()),
                  static_cast<MediaEventType>(MEUnknown + 1 + i));
    }
    // An empty list means that no request made inside Invoke was refused, so EndGetEvent frees the
    // way for the next BeginGetEvent before Invoke has returned.
    EXPECT_EQ(subscriber->RearmFailures(), std::vector<HRESULT>{});
}

TEST_F(EventQueueContractTest, AfterShutdownEverythingAnswersShutdown) {
    // An event waiting in the queue is dropped with it.
    ASSERT_EQ(queue_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_EQ(queue_->Shutdown(), S_OK);

    ComPtr<Subscriber> subscriber = MakeSubscriber(queue_.Get());
    ComPtr<IMFAsyncResult> result;
    // Built by hand, as the queue never issued a result here. It gives EndGetEvent a real object
    // to work on, so the answer is about the shutdown and not about a null argument.
    ASSERT_EQ(MFCreateAsyncResult(nullptr, subscriber.Get(), nullptr, &result), S_OK);
    ComPtr<IMFMediaEvent> event = MakeEvent(MEError);
    using Operation = std::function<HRESULT(IMFMediaEventQueue*)>;
    struct Case {
        const char* name;
        Operation call;
        // Where Wine answers otherwise: the difference, and Wine's answer.
        const char* wineDifference = nullptr;
        HRESULT wineStatus = S_OK;
    };
    const Case cases[] = {
        {"GetEvent without waiting",
         [](IMFMediaEventQueue* q) {
             ComPtr<IMFMediaEvent> e;
             return q->GetEvent(MF_EVENT_FLAG_NO_WAIT, &e);
         }},
        {"GetEvent waiting",
         [](IMFMediaEventQueue* q) {
             ComPtr<IMFMediaEvent> e;
             // Must return at once although it asks to wait; a queue that blocked here would hang
             // the test.
             return q->GetEvent(0, &e);
         }},
        {"BeginGetEvent",
         [&](IMFMediaEventQueue* q) { return q->BeginGetEvent(subscriber.Get(), nullptr); }},
        {"EndGetEvent",
         [&](IMFMediaEventQueue* q) {
             ComPtr<IMFMediaEvent> e;
             return q->EndGetEvent(result.Get(), &e);
         }},
        {"QueueEvent", [&](IMFMediaEventQueue* q) { return q->QueueEvent(event.Get()); }},
        {"QueueEventParamVar",
         [](IMFMediaEventQueue* q) {
             return q->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr);
         }},
        {"QueueEventParamUnk",
         [](IMFMediaEventQueue* q) {
             return q->QueueEventParamUnk(MEError, GUID_NULL, S_OK, nullptr);
         }},
        {"Shutdown", [](IMFMediaEventQueue* q) { return q->Shutdown(); },
         "IMFMediaEventQueue::Shutdown on a queue already shut down succeeds", S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wineDifference == nullptr) {
            // Each operation runs once on the same queue, which was shut down before the loop, so
            // no case depends on the ones before it.
            EXPECT_EQ(c.call(queue_.Get()), MF_E_SHUTDOWN);
        } else {
            EXPECT_DOCUMENTED(c.wineDifference, c.name, c.call(queue_.Get()), MF_E_SHUTDOWN,
                              c.wineStatus);
        }
    }
    // Asking for 0 deliveries does not wait: it reads what has arrived by now.
    EXPECT_EQ(subscriber->WaitFor(0).size(), 0u) << "nothing is delivered after shutdown";
}

}  // namespace
