/*
 * Turns GUIDs and transform messages into text for traces. GetGUIDName walks a constant table of
 * GUID rows and hands back a literal, while TraceMftMessage walks a table of messages and writes
 * the matching row as a trace record. GuidToString uses no table: it formats the GUID's value
 * through COM, so it also serves GUIDs that have no row. The tables are constant and the functions
 * keep no state between calls, so they need no lock and no order of calls.
 */
#include "diag/multipinmftutils.h"

#include <array>
#include <memory>
#include <new>

#include <objbase.h>

namespace {

// Rows hold the identifier's address: on the platform GUIDs are objects of its libraries,
// not constants the compiler could copy into a table.
#define GUID_NAME(name) \
    GuidNameEntry {     \
        &name, #name    \
    }

// The size is written out, so it has to change together with the rows: a surplus row does not
// compile, and a missing one leaves an empty row at the end, which EveryRowNamed catches. Lookup
// runs from the top, so a row's position matters only if two rows hold equal GUIDs.
constexpr std::array<GuidNameEntry, 138> kGuidNames = {
    // Media-type attribute keys.
    GUID_NAME(MF_MT_MAJOR_TYPE),
    GUID_NAME(MF_MT_SUBTYPE),
    GUID_NAME(MF_MT_ALL_SAMPLES_INDEPENDENT),
    GUID_NAME(MF_MT_FIXED_SIZE_SAMPLES),
    GUID_NAME(MF_MT_COMPRESSED),
    GUID_NAME(MF_MT_SAMPLE_SIZE),
    GUID_NAME(MF_MT_WRAPPED_TYPE),
    GUID_NAME(MF_MT_AUDIO_NUM_CHANNELS),
    GUID_NAME(MF_MT_AUDIO_SAMPLES_PER_SECOND),
    GUID_NAME(MF_MT_AUDIO_FLOAT_SAMPLES_PER_SECOND),
    GUID_NAME(MF_MT_AUDIO_AVG_BYTES_PER_SECOND),
    GUID_NAME(MF_MT_AUDIO_BLOCK_ALIGNMENT),
    GUID_NAME(MF_MT_AUDIO_BITS_PER_SAMPLE),
    GUID_NAME(MF_MT_AUDIO_VALID_BITS_PER_SAMPLE),
    GUID_NAME(MF_MT_AUDIO_SAMPLES_PER_BLOCK),
    GUID_NAME(MF_MT_AUDIO_CHANNEL_MASK),
    GUID_NAME(MF_MT_AUDIO_FOLDDOWN_MATRIX),
    GUID_NAME(MF_MT_AUDIO_WMADRC_PEAKREF),
    GUID_NAME(MF_MT_AUDIO_WMADRC_PEAKTARGET),
    GUID_NAME(MF_MT_AUDIO_WMADRC_AVGREF),
    GUID_NAME(MF_MT_AUDIO_WMADRC_AVGTARGET),
    GUID_NAME(MF_MT_AUDIO_PREFER_WAVEFORMATEX),
    GUID_NAME(MF_MT_AAC_PAYLOAD_TYPE),
    GUID_NAME(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION),
    GUID_NAME(MF_MT_FRAME_SIZE),
    GUID_NAME(MF_MT_FRAME_RATE),
    GUID_NAME(MF_MT_FRAME_RATE_RANGE_MAX),
    GUID_NAME(MF_MT_FRAME_RATE_RANGE_MIN),
    GUID_NAME(MF_MT_PIXEL_ASPECT_RATIO),
    GUID_NAME(MF_MT_DRM_FLAGS),
    GUID_NAME(MF_MT_PAD_CONTROL_FLAGS),
    GUID_NAME(MF_MT_SOURCE_CONTENT_HINT),
    GUID_NAME(MF_MT_VIDEO_CHROMA_SITING),
    GUID_NAME(MF_MT_INTERLACE_MODE),
    GUID_NAME(MF_MT_TRANSFER_FUNCTION),
    GUID_NAME(MF_MT_VIDEO_PRIMARIES),
    GUID_NAME(MF_MT_CUSTOM_VIDEO_PRIMARIES),
    GUID_NAME(MF_MT_YUV_MATRIX),
    GUID_NAME(MF_MT_VIDEO_LIGHTING),
    GUID_NAME(MF_MT_VIDEO_NOMINAL_RANGE),
    GUID_NAME(MF_MT_GEOMETRIC_APERTURE),
    GUID_NAME(MF_MT_MINIMUM_DISPLAY_APERTURE),
    GUID_NAME(MF_MT_PAN_SCAN_APERTURE),
    GUID_NAME(MF_MT_PAN_SCAN_ENABLED),
    GUID_NAME(MF_MT_AVG_BITRATE),
    GUID_NAME(MF_MT_AVG_BIT_ERROR_RATE),
    GUID_NAME(MF_MT_MAX_KEYFRAME_SPACING),
    GUID_NAME(MF_MT_DEFAULT_STRIDE),
    GUID_NAME(MF_MT_PALETTE),
    GUID_NAME(MF_MT_USER_DATA),
    GUID_NAME(MF_MT_AM_FORMAT_TYPE),
    GUID_NAME(MF_MT_MPEG_START_TIME_CODE),
    GUID_NAME(MF_MT_MPEG2_PROFILE),
    GUID_NAME(MF_MT_MPEG2_LEVEL),
    GUID_NAME(MF_MT_MPEG2_FLAGS),
    GUID_NAME(MF_MT_MPEG_SEQUENCE_HEADER),
    GUID_NAME(MF_MT_DV_AAUX_SRC_PACK_0),
    GUID_NAME(MF_MT_DV_AAUX_CTRL_PACK_0),
    GUID_NAME(MF_MT_DV_AAUX_SRC_PACK_1),
    GUID_NAME(MF_MT_DV_AAUX_CTRL_PACK_1),
    GUID_NAME(MF_MT_DV_VAUX_SRC_PACK),
    GUID_NAME(MF_MT_DV_VAUX_CTRL_PACK),
    GUID_NAME(MF_MT_ARBITRARY_HEADER),
    GUID_NAME(MF_MT_ARBITRARY_FORMAT),
    GUID_NAME(MF_MT_IMAGE_LOSS_TOLERANT),
    GUID_NAME(MF_MT_MPEG4_SAMPLE_DESCRIPTION),
    GUID_NAME(MF_MT_MPEG4_CURRENT_SAMPLE_ENTRY),
    GUID_NAME(MF_MT_ORIGINAL_4CC),
    GUID_NAME(MF_MT_ORIGINAL_WAVE_FORMAT_TAG),
    // Major types.
    GUID_NAME(MFMediaType_Audio),
    GUID_NAME(MFMediaType_Video),
    GUID_NAME(MFMediaType_Protected),
    GUID_NAME(MFMediaType_SAMI),
    GUID_NAME(MFMediaType_Script),
    GUID_NAME(MFMediaType_Image),
    GUID_NAME(MFMediaType_HTML),
    GUID_NAME(MFMediaType_Binary),
    GUID_NAME(MFMediaType_FileTransfer),
    // Video subtypes.
    GUID_NAME(MFVideoFormat_AI44),
    GUID_NAME(MFVideoFormat_ARGB32),
    GUID_NAME(MFVideoFormat_AYUV),
    GUID_NAME(MFVideoFormat_DV25),
    GUID_NAME(MFVideoFormat_DV50),
    GUID_NAME(MFVideoFormat_DVH1),
    GUID_NAME(MFVideoFormat_DVSD),
    GUID_NAME(MFVideoFormat_DVSL),
    GUID_NAME(MFVideoFormat_H264),
    GUID_NAME(MFVideoFormat_I420),
    GUID_NAME(MFVideoFormat_IYUV),
    GUID_NAME(MFVideoFormat_M4S2),
    GUID_NAME(MFVideoFormat_MJPG),
    GUID_NAME(MFVideoFormat_MP43),
    GUID_NAME(MFVideoFormat_MP4S),
    GUID_NAME(MFVideoFormat_MP4V),
    GUID_NAME(MFVideoFormat_MPG1),
    GUID_NAME(MFVideoFormat_MSS1),
    GUID_NAME(MFVideoFormat_MSS2),
    GUID_NAME(MFVideoFormat_NV11),
    GUID_NAME(MFVideoFormat_NV12),
    GUID_NAME(MFVideoFormat_P010),
    GUID_NAME(MFVideoFormat_P016),
    GUID_NAME(MFVideoFormat_P210),
    GUID_NAME(MFVideoFormat_P216),
    GUID_NAME(MFVideoFormat_RGB24),
    GUID_NAME(MFVideoFormat_RGB32),
    GUID_NAME(MFVideoFormat_RGB555),
    GUID_NAME(MFVideoFormat_RGB565),
    GUID_NAME(MFVideoFormat_RGB8),
    GUID_NAME(MFVideoFormat_UYVY),
    GUID_NAME(MFVideoFormat_v210),
    GUID_NAME(MFVideoFormat_v410),
    GUID_NAME(MFVideoFormat_WMV1),
    GUID_NAME(MFVideoFormat_WMV2),
    GUID_NAME(MFVideoFormat_WMV3),
    GUID_NAME(MFVideoFormat_WVC1),
    GUID_NAME(MFVideoFormat_Y210),
    GUID_NAME(MFVideoFormat_Y216),
    GUID_NAME(MFVideoFormat_Y410),
    GUID_NAME(MFVideoFormat_Y416),
    GUID_NAME(MFVideoFormat_Y41P),
    GUID_NAME(MFVideoFormat_Y41T),
    GUID_NAME(MFVideoFormat_YUY2),
    GUID_NAME(MFVideoFormat_YV12),
    GUID_NAME(MFVideoFormat_YVYU),
    // Audio subtypes.
    GUID_NAME(MFAudioFormat_PCM),
    GUID_NAME(MFAudioFormat_Float),
    GUID_NAME(MFAudioFormat_DTS),
    GUID_NAME(MFAudioFormat_Dolby_AC3_SPDIF),
    GUID_NAME(MFAudioFormat_DRM),
    GUID_NAME(MFAudioFormat_WMAudioV8),
    GUID_NAME(MFAudioFormat_WMAudioV9),
    GUID_NAME(MFAudioFormat_WMAudio_Lossless),
    GUID_NAME(MFAudioFormat_WMASPDIF),
    GUID_NAME(MFAudioFormat_MSP1),
    GUID_NAME(MFAudioFormat_MP3),
    GUID_NAME(MFAudioFormat_MPEG),
    GUID_NAME(MFAudioFormat_AAC),
    GUID_NAME(MFAudioFormat_ADTS),
};

#undef GUID_NAME

// Looks for a null name, the mark of a row that no initializer filled. With 137 initializers for
// 138 rows, kGuidNames[137] would hold two null pointers and the result would be false.
constexpr bool EveryRowNamed() {
    for (const GuidNameEntry& entry : kGuidNames) {
        if (entry.name == nullptr) {
            return false;
        }
    }
    return true;
}
// Stops the build on a short table, because GetGUIDName dereferences the guid pointer of each row
// it visits without a null check.
static_assert(EveryRowNamed(), "the GUID name table has 138 rows");

// The messages TraceMftMessage names, with the level and flag of their record.
struct MessageTrace {
    MFT_MESSAGE_TYPE message;
    const char* name;
    UCHAR level;
    ULONG flag;
};

// The array takes its size from its rows, so a new message needs only a row here. One row per
// message is enough, since the search stops at the first match.
constexpr MessageTrace kMessageTraces[] = {
    {MFT_MESSAGE_COMMAND_FLUSH, "MFT_MESSAGE_COMMAND_FLUSH", dmft::kTraceLevelInfo,
     dmft::kTraceFlagInfo},
    {MFT_MESSAGE_COMMAND_DRAIN, "MFT_MESSAGE_COMMAND_DRAIN", dmft::kTraceLevelInfo,
     dmft::kTraceFlagInfo},
    {MFT_MESSAGE_SET_D3D_MANAGER, "MFT_MESSAGE_SET_D3D_MANAGER", dmft::kTraceLevelInfo,
     dmft::kTraceFlagInfo},
    {MFT_MESSAGE_DROP_SAMPLES, "MFT_MESSAGE_DROP_SAMPLES", dmft::kTraceLevelInfo,
     dmft::kTraceFlagInfo},
    {MFT_MESSAGE_COMMAND_TICK, "MFT_MESSAGE_COMMAND_TICK", dmft::kTraceLevelInfo,
     dmft::kTraceFlagInfo},
    {MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, "MFT_MESSAGE_NOTIFY_BEGIN_STREAMING",
     dmft::kTraceLevelInfo, dmft::kTraceFlagInfo},
    {MFT_MESSAGE_NOTIFY_END_OF_STREAM, "MFT_MESSAGE_NOTIFY_END_OF_STREAM", dmft::kTraceLevelInfo,
     dmft::kTraceFlagInfo},
    {MFT_MESSAGE_NOTIFY_START_OF_STREAM, "MFT_MESSAGE_NOTIFY_START_OF_STREAM",
     dmft::kTraceLevelInfo, dmft::kTraceFlagInfo},
    {MFT_MESSAGE_COMMAND_MARKER, "MFT_MESSAGE_COMMAND_MARKER", dmft::kTraceLevelVerbose,
     dmft::kTraceFlagResult},
};

}  // namespace

// The span views the static array itself: nothing is copied, and it stays valid while the module
// is loaded.
std::span<const GuidNameEntry> GetGUIDNameTable() noexcept {
    return kGuidNames;
}

// Compares GUID values, not addresses, so a caller's own copy matches too. The result is a string
// literal that must not be freed; a GUID without a row costs 138 comparisons and gives null, which
// a caller has to check before printing it.
const char* GetGUIDName(REFGUID guid) noexcept {
    for (const GuidNameEntry& entry : kGuidNames) {
        if (*entry.guid == guid) {
            return entry.name;
        }
    }
    return nullptr;
}

// Gets wide text from COM, measures its narrow form, converts it and copies the result into a
// string. A failure at any step shows only as an empty string, without a status.
std::string GuidToString(REFGUID guid) noexcept {
    LPOLESTR wide = nullptr;
    if (FAILED(StringFromCLSID(guid, &wide))) {
        return std::string();
    }
    // The text comes from the COM task allocator and has to go back through CoTaskMemFree; this
    // owner does that on every return below.
    std::unique_ptr<OLECHAR, decltype(&CoTaskMemFree)> wideText(wide, CoTaskMemFree);
    // The first call only measures. A length of -1 means the input ends at its terminator, which
    // is counted too: 38 characters plus the terminator give size 39.
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wideText.get(), -1, nullptr,
                                         0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    // The nothrow form reports exhaustion as null, which the check below turns into the empty
    // string.
    std::unique_ptr<char[]> narrow(new (std::nothrow) char[size]);
    if (narrow == nullptr) {
        return std::string();
    }
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wideText.get(), -1, narrow.get(), size,
                            nullptr, nullptr) <= 0) {
        return std::string();
    }
    // With size 39 this is index 38, the terminator's place; the string constructor below relies
    // on finding one inside the buffer.
    narrow[size - 1] = '\0';
    // Building the string may allocate and throw; uncaught in this noexcept function, that would
    // end the process. The empty string in the handler needs no allocation.
    try {
        return std::string(narrow.get());
    } catch (...) {
        return std::string();
    }
}

// Returns after the first matching row, so a call writes at most one record; without a match the
// loop simply runs out.
void TraceMftMessage(MFT_MESSAGE_TYPE eMessage) noexcept {
    for (const MessageTrace& entry : kMessageTraces) {
        if (entry.message == eMessage) {
            DMFT_TRACE(entry.level, entry.flag, "ProcessMessage: %s\n", entry.name);
            return;
        }
    }
}
