// Media types: major type, compression and the four IsEqual flags (the comparison cases are
// the ones the Windows contract tests run too).
#include "media_test_support.h"
#include "media_type_cases.h"

namespace hvx::media::testing {
namespace {

using hvx_test::kEqualAll;
using hvx_test::kUserData;
using hvx_test::Video;
using hvx_test::With;
using Builder = hvx_test::MediaTypeBuilder;

// Checks the media type object through its COM interface: tests create a type, let a builder
// function set attributes on it, call a getter or a comparison, and check both the HRESULT and the
// out parameter. Make is the step that joins a builder to a new object, so a table row needs to
// carry only builders and expected answers. The comparison rows come from the shared case header,
// one builder for each side. Several out parameters start at a value other than the expected one,
// which proves that the call wrote them.
class MediaTypeTest : public MediaTest {
  protected:
    // The creation check is an EXPECT because gtest's ASSERT macros return void and cannot stand
    // in a function that returns a value.
    ComPtr<IMFMediaType> Make(const Builder& build) {
        ComPtr<IMFMediaType> type;
        EXPECT_EQ(MFCreateMediaType(type.GetAddressOf()), S_OK);
        build(type.Get());
        return type;
    }
};

TEST_F(MediaTypeTest, MajorTypeIsReadFromTheAttribute) {
    ComPtr<IMFMediaType> type = Make([](IMFMediaType*) {});
    GUID major = GUID_NULL;
    // A new type carries no major type, and the getter passes on the error of the missing
    // attribute instead of answering S_OK with GUID_NULL.
    EXPECT_EQ(type->GetMajorType(&major), MF_E_ATTRIBUTENOTFOUND);
    ASSERT_EQ(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), S_OK);
    EXPECT_EQ(type->GetMajorType(&major), S_OK);
    EXPECT_EQ(major, MFMediaType_Video);
    EXPECT_EQ(type->GetMajorType(nullptr), E_POINTER);
}

TEST_F(MediaTypeTest, IsCompressedFormat) {
    struct Case {
        const char* name;
        Builder build;
        BOOL compressed;
    };
    // With neither attribute set the answer is compressed. MF_MT_ALL_SAMPLES_INDEPENDENT alone
    // gives its own inverse, and MF_MT_COMPRESSED overrides it: the fourth row sets both to TRUE
    // and expects TRUE, where the first attribute alone would give FALSE.
    const Case cases[] = {
        {"nothing said", [](IMFMediaType*) {}, TRUE},
        {"all samples independent",
         [](IMFMediaType* t) { t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE); }, FALSE},
        {"samples depend on each other",
         [](IMFMediaType* t) { t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, FALSE); }, TRUE},
        {"compressed attribute wins",
         [](IMFMediaType* t) {
             t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
             t->SetUINT32(MF_MT_COMPRESSED, TRUE);
         },
         TRUE},
        {"declared uncompressed", [](IMFMediaType* t) { t->SetUINT32(MF_MT_COMPRESSED, FALSE); },
         FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected answer, so a call that returns S_OK without
        // writing fails in each row.
        BOOL compressed = !c.compressed;
        EXPECT_EQ(Make(c.build)->IsCompressedFormat(&compressed), S_OK);
        EXPECT_EQ(compressed, c.compressed);
    }
}

// Our layer answers as Windows documents, also where Wine does not.
TEST_F(MediaTypeTest, IsEqualFlags) {
    for (const hvx_test::IsEqualCase& c : hvx_test::IsEqualCases()) {
        SCOPED_TRACE(c.name);
        ComPtr<IMFMediaType> ours = Make(c.ours);
        ComPtr<IMFMediaType> theirs = Make(c.theirs);
        DWORD flags = 0xFFFF;
        // A partial match is S_FALSE, which also passes SUCCEEDED, so the exact code has to be
        // compared.
        const HRESULT expected = c.flags == kEqualAll ? S_OK : S_FALSE;
        EXPECT_EQ(ours->IsEqual(theirs.Get(), &flags), expected);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST_F(MediaTypeTest, IsEqualNeedsAMajorTypeOnBothSides) {
    for (const hvx_test::MissingMajorTypeCase& c : hvx_test::MissingMajorTypeCases()) {
        SCOPED_TRACE(c.name);
        // The preset must come back as 0: the flags are cleared even though the call fails.
        DWORD flags = 0xFFFF;
        EXPECT_EQ(Make(c.ours)->IsEqual(Make(c.theirs).Get(), &flags), E_INVALIDARG);
        EXPECT_EQ(flags, 0u);
    }
    ComPtr<IMFMediaType> type = Make(Video(MFVideoFormat_NV12));
    DWORD flags = 0;
    EXPECT_EQ(type->IsEqual(nullptr, &flags), E_POINTER);
    EXPECT_EQ(type->IsEqual(type.Get(), nullptr), E_POINTER);
    EXPECT_EQ(type->IsEqual(type.Get(), &flags), S_OK) << "a type equals itself";
    EXPECT_EQ(flags, kEqualAll);
}

TEST_F(MediaTypeTest, CopyAllItemsMakesAnEqualType) {
    ComPtr<IMFMediaType> source = Make(With(Video(MFVideoFormat_MJPG), [](IMFMediaType* t) {
        MFSetAttributeRatio(t, MF_MT_FRAME_RATE, 30, 1);
        t->SetBlob(MF_MT_USER_DATA, kUserData, 3);
    }));
    // The target starts with an attribute the source lacks. CopyAllItems must remove it and not
    // merge the two sets, which the GetItem call at the end confirms.
    ComPtr<IMFMediaType> copy = Make([](IMFMediaType* t) { t->SetUINT32(MF_MT_SAMPLE_SIZE, 1); });
    ASSERT_EQ(source->CopyAllItems(copy.Get()), S_OK);
    DWORD flags = 0;
    EXPECT_EQ(copy->IsEqual(source.Get(), &flags), S_OK);
    EXPECT_EQ(flags, kEqualAll);
    EXPECT_EQ(copy->GetItem(MF_MT_SAMPLE_SIZE, nullptr), MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(MediaTypeTest, InterfacesAndRepresentation) {
    ComPtr<IMFMediaType> type = Make([](IMFMediaType*) {});
    ComPtr<IMFAttributes> attributes;
    EXPECT_EQ(type->QueryInterface(__uuidof(IMFAttributes),
                                   reinterpret_cast<void**>(attributes.GetAddressOf())),
              S_OK);
    // IMFMediaType derives from IMFAttributes, so the queried interface is expected at the very
    // address the upcast gives.
    EXPECT_EQ(static_cast<IMFAttributes*>(type.Get()), attributes.Get());
    ComPtr<IMFSample> sample;
    EXPECT_EQ(
        type->QueryInterface(__uuidof(IMFSample), reinterpret_cast<void**>(sample.GetAddressOf())),
        E_NOINTERFACE);
    EXPECT_EQ(sample.Get(), nullptr);
    void* representation = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(type->GetRepresentation(GUID_NULL, &representation), E_NOTIMPL);
    EXPECT_EQ(type->FreeRepresentation(GUID_NULL, nullptr), E_NOTIMPL);
    EXPECT_EQ(MFCreateMediaType(nullptr), E_POINTER);
}

}  // namespace
}  // namespace hvx::media::testing
