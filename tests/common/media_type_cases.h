// The comparisons of media types (IMFMediaType::IsEqual) that the platform layer's tests and
// the Windows contract tests both run, so that our layer is held to the cases Windows is
// checked against. Each row builds two types and gives the flags Windows documents; where
// Wine answers otherwise, the row names the difference and gives Wine's flags. Windows API
// names only: this compiles against the Windows headers and against our layer's.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfobjects.h>

#include <functional>
#include <vector>

namespace hvx_test {

inline constexpr DWORD kEqualMajor = MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
inline constexpr DWORD kEqualFormat = MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
inline constexpr DWORD kEqualData = MF_MEDIATYPE_EQUAL_FORMAT_DATA;
inline constexpr DWORD kEqualUser = MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
inline constexpr DWORD kEqualAll = kEqualMajor | kEqualFormat | kEqualData | kEqualUser;

inline constexpr UINT8 kUserData[] = {1, 2, 3};
inline constexpr UINT8 kOtherUserData[] = {1, 2, 4};

// Sets what a type of a case holds.
using MediaTypeBuilder = std::function<void(IMFMediaType*)>;

// A video type: major type, subtype and (unless width is 0) a frame size.
inline MediaTypeBuilder Video(const GUID& subtype, UINT32 width = 640, UINT32 height = 480) {
    return [subtype, width, height](IMFMediaType* t) {
        t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        t->SetGUID(MF_MT_SUBTYPE, subtype);
        if (width != 0) {
            MFSetAttributeSize(t, MF_MT_FRAME_SIZE, width, height);
        }
    };
}

// `base`, then `more`.
inline MediaTypeBuilder With(MediaTypeBuilder base, MediaTypeBuilder more) {
    return [base, more](IMFMediaType* t) {
        base(t);
        more(t);
    };
}

// Wine sets the user-data flag whenever both types carry user data, equal or not.
inline constexpr const char* kWineUserDataDifference =
    "IMFMediaType::IsEqual sets MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA for unequal user data";

struct IsEqualCase {
    const char* name;
    MediaTypeBuilder ours;
    MediaTypeBuilder theirs;
    DWORD flags;  // as Windows documents; S_OK answers kEqualAll, S_FALSE the rest
    // Where Wine answers otherwise: the difference, and Wine's flags.
    const char* wine_difference = nullptr;
    DWORD wine_flags = 0;
};

inline std::vector<IsEqualCase> IsEqualCases() {
    const MediaTypeBuilder nv12 = Video(MFVideoFormat_NV12);
    const MediaTypeBuilder videoOnly = [](IMFMediaType* t) {
        t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    };
    const MediaTypeBuilder moreKeys = With(nv12, [](IMFMediaType* t) {
        t->SetUINT32(MF_MT_INTERLACE_MODE, 2);
        t->SetUINT32(MF_MT_DEFAULT_STRIDE, 640);
    });
    const auto withUserData = [&](const UINT8* data, UINT32 size) {
        return With(nv12,
                    [data, size](IMFMediaType* t) { t->SetBlob(MF_MT_USER_DATA, data, size); });
    };
    return {
        {"identical", nv12, nv12, kEqualAll},
        {"other major type", nv12,
         With(nv12, [](IMFMediaType* t) { t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio); }),
         kEqualFormat | kEqualUser},
        {"other subtype", nv12, Video(MFVideoFormat_YUY2), kEqualMajor | kEqualUser},
        {"subtype absent on both", videoOnly, videoOnly, kEqualAll},
        {"subtype on one side only", nv12,
         With(nv12, [](IMFMediaType* t) { t->DeleteItem(MF_MT_SUBTYPE); }),
         kEqualMajor | kEqualData | kEqualUser},
        {"fewer attributes, all in the other", Video(MFVideoFormat_NV12, 0), nv12, kEqualAll},
        {"more attributes, the other's all in ours", nv12, Video(MFVideoFormat_NV12, 0), kEqualAll},
        {"same keys, other value", nv12, Video(MFVideoFormat_NV12, 1280, 720),
         kEqualMajor | kEqualFormat | kEqualUser},
        {"same count, other keys", nv12,
         With(Video(MFVideoFormat_NV12, 0),
              [](IMFMediaType* t) { MFSetAttributeRatio(t, MF_MT_FRAME_RATE, 30, 1); }),
         kEqualMajor | kEqualFormat | kEqualUser},
        {"same key, other type", nv12,
         With(Video(MFVideoFormat_NV12, 0),
              [](IMFMediaType* t) { t->SetUINT32(MF_MT_FRAME_SIZE, 640); }),
         kEqualMajor | kEqualFormat | kEqualUser},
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
         kEqualAll},
        {"an ignored key only in the smaller type",
         With(nv12,
              [](IMFMediaType* t) { MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MAX, 30, 1); }),
         moreKeys, kEqualAll},
        {"a key only in the smaller type",
         With(nv12, [](IMFMediaType* t) { t->SetUINT32(MF_MT_SAMPLE_SIZE, 1); }), moreKeys,
         kEqualMajor | kEqualFormat | kEqualUser},
        {"equal user data", withUserData(kUserData, 3), withUserData(kUserData, 3), kEqualAll},
        {"other user data", withUserData(kUserData, 3), withUserData(kOtherUserData, 3),
         kEqualMajor | kEqualFormat | kEqualData, kWineUserDataDifference, kEqualAll},
        {"user data of another length", withUserData(kUserData, 3), withUserData(kUserData, 2),
         kEqualMajor | kEqualFormat | kEqualData, kWineUserDataDifference, kEqualAll},
        {"user data on one side only", withUserData(kUserData, 3), nv12,
         kEqualMajor | kEqualFormat | kEqualData},
    };
}

// Comparisons that IsEqual refuses with E_INVALIDARG: a side without a major type.
struct MissingMajorTypeCase {
    const char* name;
    MediaTypeBuilder ours;
    MediaTypeBuilder theirs;
};

inline std::vector<MissingMajorTypeCase> MissingMajorTypeCases() {
    const MediaTypeBuilder nv12 = Video(MFVideoFormat_NV12);
    const MediaTypeBuilder noMajor = [](IMFMediaType* t) {
        t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    };
    return {
        {"ours lacks it", noMajor, nv12},
        {"theirs lacks it", nv12, noMajor},
        {"both lack it", noMajor, noMajor},
        {"major type of another type", [](IMFMediaType* t) { t->SetUINT32(MF_MT_MAJOR_TYPE, 1); },
         nv12},
    };
}

}  // namespace hvx_test
