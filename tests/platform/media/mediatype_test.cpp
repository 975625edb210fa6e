// Media types: major type, compression and the four IsEqual flags.
#include <functional>

#include "media_test_support.h"

namespace hvx::media::testing {
namespace {

constexpr DWORD kMajor = MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
constexpr DWORD kFormat = MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
constexpr DWORD kData = MF_MEDIATYPE_EQUAL_FORMAT_DATA;
constexpr DWORD kUser = MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
constexpr DWORD kAll = kMajor | kFormat | kData | kUser;

const UINT8 kUserData[] = {1, 2, 3};
const UINT8 kOtherUserData[] = {1, 2, 4};

using Builder = std::function<void(IMFMediaType*)>;

// A video type of the given subtype and size (0 width: no size).
Builder Video(const GUID& subtype, UINT32 width = 640, UINT32 height = 480) {
    return [=](IMFMediaType* t) {
        t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        t->SetGUID(MF_MT_SUBTYPE, subtype);
        if (width != 0) {
            MFSetAttributeSize(t, MF_MT_FRAME_SIZE, width, height);
        }
    };
}

Builder With(Builder base, std::function<void(IMFMediaType*)> more) {
    return [=](IMFMediaType* t) {
        base(t);
        more(t);
    };
}

class MediaTypeTest : public MediaTest {
  protected:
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
        BOOL compressed = !c.compressed;
        EXPECT_EQ(Make(c.build)->IsCompressedFormat(&compressed), S_OK);
        EXPECT_EQ(compressed, c.compressed);
    }
}

TEST_F(MediaTypeTest, IsEqualFlags) {
    const Builder nv12 = Video(MFVideoFormat_NV12);
    struct Case {
        const char* name;
        Builder ours;
        Builder theirs;
        DWORD flags;
    };
    const Case cases[] = {
        {"identical", nv12, nv12, kAll},
        {"other major type", nv12,
         With(nv12, [](IMFMediaType* t) { t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio); }),
         kFormat | kUser},
        {"other subtype", nv12, Video(MFVideoFormat_YUY2), kMajor | kUser},
        {"subtype absent on both",
         [](IMFMediaType* t) { t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video); },
         [](IMFMediaType* t) { t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video); }, kAll},
        {"subtype on one side only", nv12,
         With(nv12, [](IMFMediaType* t) { t->DeleteItem(MF_MT_SUBTYPE); }), kMajor | kData | kUser},
        {"fewer attributes, all in the other", Video(MFVideoFormat_NV12, 0), nv12, kAll},
        {"more attributes, the other's all in ours", nv12, Video(MFVideoFormat_NV12, 0), kAll},
        {"same keys, other value", nv12, Video(MFVideoFormat_NV12, 1280, 720),
         kMajor | kFormat | kUser},
        {"same count, other keys", nv12,
         With(Video(MFVideoFormat_NV12, 0),
              [](IMFMediaType* t) { MFSetAttributeRatio(t, MF_MT_FRAME_RATE, 30, 1); }),
         kMajor | kFormat | kUser},
        {"frame-rate range keys are ignored",
         With(nv12,
              [](IMFMediaType* t) {
                  MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MIN, 15, 1);
                  MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MAX, 30, 1);
              }),
         With(nv12,
              [](IMFMediaType* t) {
                  MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MIN, 5, 1);
                  MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MAX, 60, 1);
                  t->SetUINT32(MF_MT_INTERLACE_MODE, 2);
              }),
         kAll},
        {"an ignored key only in the smaller type",
         With(nv12,
              [](IMFMediaType* t) { MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MAX, 30, 1); }),
         With(nv12,
              [](IMFMediaType* t) {
                  t->SetUINT32(MF_MT_INTERLACE_MODE, 2);
                  t->SetUINT32(MF_MT_DEFAULT_STRIDE, 640);
              }),
         kAll},
        {"a key only in the smaller type",
         With(nv12, [](IMFMediaType* t) { t->SetUINT32(MF_MT_SAMPLE_SIZE, 1); }),
         With(nv12,
              [](IMFMediaType* t) {
                  t->SetUINT32(MF_MT_INTERLACE_MODE, 2);
                  t->SetUINT32(MF_MT_DEFAULT_STRIDE, 640);
              }),
         kMajor | kFormat | kUser},
        {"equal user data",
         With(nv12, [](IMFMediaType* t) { t->SetBlob(MF_MT_USER_DATA, kUserData, 3); }),
         With(nv12, [](IMFMediaType* t) { t->SetBlob(MF_MT_USER_DATA, kUserData, 3); }), kAll},
        {"other user data",
         With(nv12, [](IMFMediaType* t) { t->SetBlob(MF_MT_USER_DATA, kUserData, 3); }),
         With(nv12, [](IMFMediaType* t) { t->SetBlob(MF_MT_USER_DATA, kOtherUserData, 3); }),
         kMajor | kFormat | kData},
        {"user data on one side only",
         With(nv12, [](IMFMediaType* t) { t->SetBlob(MF_MT_USER_DATA, kUserData, 3); }), nv12,
         kMajor | kFormat | kData},
        {"same key, other type", nv12,
         With(Video(MFVideoFormat_NV12, 0),
              [](IMFMediaType* t) { t->SetUINT32(MF_MT_FRAME_SIZE, 640); }),
         kMajor | kFormat | kUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMFMediaType> ours = Make(c.ours);
        ComPtr<IMFMediaType> theirs = Make(c.theirs);
        DWORD flags = 0xFFFF;
        const HRESULT expected = c.flags == kAll ? S_OK : S_FALSE;
        EXPECT_EQ(ours->IsEqual(theirs.Get(), &flags), expected);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST_F(MediaTypeTest, IsEqualNeedsAMajorTypeOnBothSides) {
    const Builder nv12 = Video(MFVideoFormat_NV12);
    const Builder no_major = [](IMFMediaType* t) { t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12); };
    struct Case {
        const char* name;
        Builder ours;
        Builder theirs;
    };
    const Case cases[] = {
        {"ours", no_major, nv12},
        {"theirs", nv12, no_major},
        {"both", no_major, no_major},
        {"major type of another type", [](IMFMediaType* t) { t->SetUINT32(MF_MT_MAJOR_TYPE, 1); },
         nv12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD flags = 0xFFFF;
        EXPECT_EQ(Make(c.ours)->IsEqual(Make(c.theirs).Get(), &flags), E_INVALIDARG);
        EXPECT_EQ(flags, 0u);
    }
    ComPtr<IMFMediaType> type = Make(nv12);
    DWORD flags = 0;
    EXPECT_EQ(type->IsEqual(nullptr, &flags), E_POINTER);
    EXPECT_EQ(type->IsEqual(type.Get(), nullptr), E_POINTER);
    EXPECT_EQ(type->IsEqual(type.Get(), &flags), S_OK) << "a type equals itself";
    EXPECT_EQ(flags, kAll);
}

TEST_F(MediaTypeTest, CopyAllItemsMakesAnEqualType) {
    ComPtr<IMFMediaType> source = Make(With(Video(MFVideoFormat_MJPG), [](IMFMediaType* t) {
        MFSetAttributeRatio(t, MF_MT_FRAME_RATE, 30, 1);
        t->SetBlob(MF_MT_USER_DATA, kUserData, 3);
    }));
    ComPtr<IMFMediaType> copy = Make([](IMFMediaType* t) { t->SetUINT32(MF_MT_SAMPLE_SIZE, 1); });
    ASSERT_EQ(source->CopyAllItems(copy.Get()), S_OK);
    DWORD flags = 0;
    EXPECT_EQ(copy->IsEqual(source.Get(), &flags), S_OK);
    EXPECT_EQ(flags, kAll);
    EXPECT_EQ(copy->GetItem(MF_MT_SAMPLE_SIZE, nullptr), MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(MediaTypeTest, InterfacesAndRepresentation) {
    ComPtr<IMFMediaType> type = Make([](IMFMediaType*) {});
    ComPtr<IMFAttributes> attributes;
    EXPECT_EQ(type->QueryInterface(__uuidof(IMFAttributes),
                                   reinterpret_cast<void**>(attributes.GetAddressOf())),
              S_OK);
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
