// The media and kernel-streaming constants against the platform's published values
// (tests/data/constants.tsv), and the request layouts that cross to a device.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ksmedia.h"
#include "ksproxy.h"
#include "mfapi.h"
#include "mfidl.h"
#include "mftransform.h"
#include "objbase.h"

namespace {

// One entry of the table that MatchThePlatformValues compares with the facts file. The name is the
// key that joins an entry to a row, and the value is held as unsigned 32 bits so that enumerators,
// flags and signed status codes all compare in one form.
struct Constant {
    const char* name;
    uint32_t value;
};

// The # operator takes the name before macro expansion, so a constant that is itself a macro still
// yields its own spelling as the key. The cast keeps the bit pattern of a negative status code:
// MF_E_SHUTDOWN becomes 0xC00D3E85, the form a hexadecimal row parses to.
#define HVX_CONSTANT(name) \
    { #name, static_cast < uint32_t>(name) }

// Every value of the platform facts file that the media headers define.
const Constant kMediaConstants[] = {
    HVX_CONSTANT(METransformHaveOutput),
    HVX_CONSTANT(METransformInputStreamStateChanged),
    HVX_CONSTANT(MEError),
    HVX_CONSTANT(MEUnknown),
    HVX_CONSTANT(MF_E_SHUTDOWN),
    HVX_CONSTANT(MF_E_NO_EVENTS_AVAILABLE),
    HVX_CONSTANT(MF_E_INVALIDSTREAMNUMBER),
    HVX_CONSTANT(MF_E_NO_MORE_TYPES),
    HVX_CONSTANT(MF_E_TRANSFORM_TYPE_NOT_SET),
    HVX_CONSTANT(MF_E_TRANSFORM_NEED_MORE_INPUT),
    HVX_CONSTANT(MF_E_INVALIDMEDIATYPE),
    HVX_CONSTANT(MF_E_INVALID_STREAM_DATA),
    HVX_CONSTANT(MF_E_INVALIDINDEX),
    HVX_CONSTANT(MF_E_BUFFERTOOSMALL),
    HVX_CONSTANT(MF_E_INVALID_STREAM_STATE),
    HVX_CONSTANT(MF_E_ATTRIBUTENOTFOUND),
    HVX_CONSTANT(MF_E_INVALIDTYPE),
    HVX_CONSTANT(MF_EVENT_FLAG_NO_WAIT),
    HVX_CONSTANT(MF_MEDIATYPE_EQUAL_MAJOR_TYPES),
    HVX_CONSTANT(MF_MEDIATYPE_EQUAL_FORMAT_TYPES),
    HVX_CONSTANT(MF_MEDIATYPE_EQUAL_FORMAT_DATA),
    HVX_CONSTANT(MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA),
    HVX_CONSTANT(MFASYNC_CALLBACK_QUEUE_MULTITHREADED),
    HVX_CONSTANT(MFT_MESSAGE_COMMAND_FLUSH),
    HVX_CONSTANT(MFT_MESSAGE_COMMAND_DRAIN),
    HVX_CONSTANT(MFT_MESSAGE_SET_D3D_MANAGER),
    HVX_CONSTANT(MFT_MESSAGE_DROP_SAMPLES),
    HVX_CONSTANT(MFT_MESSAGE_COMMAND_TICK),
    HVX_CONSTANT(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING),
    HVX_CONSTANT(MFT_MESSAGE_NOTIFY_END_STREAMING),
    HVX_CONSTANT(MFT_MESSAGE_NOTIFY_END_OF_STREAM),
    HVX_CONSTANT(MFT_MESSAGE_NOTIFY_START_OF_STREAM),
    HVX_CONSTANT(MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES),
    HVX_CONSTANT(MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES),
    HVX_CONSTANT(MFT_MESSAGE_NOTIFY_EVENT),
    HVX_CONSTANT(MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE),
    HVX_CONSTANT(MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM),
    HVX_CONSTANT(MFT_MESSAGE_COMMAND_MARKER),
    HVX_CONSTANT(KSPROPERTY_TYPE_GET),
    HVX_CONSTANT(KSPROPERTY_TYPE_SET),
    HVX_CONSTANT(KSPROPERTY_TYPE_SETSUPPORT),
    HVX_CONSTANT(KSPROPERTY_TYPE_BASICSUPPORT),
    HVX_CONSTANT(KSPROPERTY_TYPE_RELATIONS),
    HVX_CONSTANT(KSPROPERTY_TYPE_SERIALIZESET),
    HVX_CONSTANT(KSPROPERTY_TYPE_UNSERIALIZESET),
    HVX_CONSTANT(KSPROPERTY_TYPE_SERIALIZERAW),
    HVX_CONSTANT(KSPROPERTY_TYPE_UNSERIALIZERAW),
    HVX_CONSTANT(KSPROPERTY_TYPE_SERIALIZESIZE),
    HVX_CONSTANT(KSPROPERTY_TYPE_DEFAULTVALUES),
    HVX_CONSTANT(KSPROPERTY_TYPE_TOPOLOGY),
    HVX_CONSTANT(KSEVENT_TYPE_ENABLE),
    HVX_CONSTANT(KSPROPERTY_CAMERACONTROL_PRIVACY),
    HVX_CONSTANT(KSPROPERTY_CAMERACONTROL_EXTENDED_FACEAUTH_MODE),
    HVX_CONSTANT(MFSampleAllocatorUsage_DoesNotAllocate),
};

#undef HVX_CONSTANT

// Rows that other headers of the layer define (COM and Win32 status codes).
bool DefinedElsewhere(const std::string& name) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // E_FAIL is skipped, while MF_E_SHUTDOWN, which has "E_" at index 3, is still compared.
    return name.rfind("E_", 0) == 0 || name.rfind("CLASS_E_", 0) == 0;
}

std::map<std::string, uint32_t> ReadFacts() {
    std::map<std::string, uint32_t> facts;
    std::ifstream file(HVX_CONSTANTS_TSV);
    // An ASSERT cannot be used in a function that returns a value. If the file does not open, the
    // reads below yield nothing and the empty map stops the caller at its size check.
    EXPECT_TRUE(file.good()) << HVX_CONSTANTS_TSV;
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string value;
        // A blank line or a row without a second field is passed over, and columns after the
        // second are ignored.
        if (std::getline(fields, name, '\t') && std::getline(fields, value, '\t')) {
            // Base 16 accepts the digits with or without a 0x prefix. Text that is not hexadecimal
            // makes stoul throw, which fails the test, and a repeated name keeps its last value.
            facts[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
        }
    }
    return facts;
}

TEST(MediaConstantsTest, MatchThePlatformValues) {
    const std::map<std::string, uint32_t> facts = ReadFacts();
    // Without this floor an empty or truncated file would leave the loop below little or nothing
    // to compare, and the test would pass.
    ASSERT_GT(facts.size(), 50u);
    std::map<std::string, uint32_t> ours;
    for (const Constant& c : kMediaConstants) {
        ours[c.name] = c.value;
    }
    // The walk goes from the file to the table, so a row added to the file needs an entry in
    // kMediaConstants unless DefinedElsewhere accepts its name.
    for (const auto& [name, value] : facts) {
        SCOPED_TRACE(name);
        if (DefinedElsewhere(name)) {
            continue;
        }
        auto it = ours.find(name);
        // This has to end the test, because the next line dereferences the iterator. A wrong value
        // there only records a failure, so the remaining rows are still compared.
        ASSERT_NE(it, ours.end()) << "a platform value the media headers do not define";
        EXPECT_EQ(it->second, value);
    }
}

// Keeps the address of an identifier under its spelling; the test compares the GUIDs behind the
// pointers, not the addresses.
struct GuidConstant {
    const char* name;
    const GUID* value;
};

// Taking the address requires each name to be a GUID object that the headers declare, not a macro
// for a braced initializer.
#define HVX_GUID(name) \
    GuidConstant {     \
        #name, &name   \
    }

// The identifiers of the facts file after the GUID name table's rows (those are compared
// through the module's name table), as the layer's headers define them.
const GuidConstant kLayerGuids[] = {
    HVX_GUID(IID_IUnknown),
    HVX_GUID(IID_IClassFactory),
    HVX_GUID(IID_IMFAttributes),
    HVX_GUID(IID_IMFMediaType),
    HVX_GUID(IID_IMFSample),
    HVX_GUID(IID_IMFMediaBuffer),
    HVX_GUID(IID_IMFMediaEvent),
    HVX_GUID(IID_IMFMediaEventGenerator),
    HVX_GUID(IID_IMFMediaEventQueue),
    HVX_GUID(IID_IMFAsyncCallback),
    HVX_GUID(IID_IMFAsyncResult),
    HVX_GUID(IID_IMFTransform),
    HVX_GUID(IID_IMFShutdown),
    HVX_GUID(IID_IMFRealTimeClientEx),
    HVX_GUID(IID_IMFDeviceTransform),
    HVX_GUID(IID_IMFSampleAllocatorControl),
    HVX_GUID(IID_IMFVideoSampleAllocator),
    HVX_GUID(IID_IMFDXGIDeviceManager),
    HVX_GUID(IID_IDirect3DDeviceManager9),
    HVX_GUID(IID_IKsControl),
    HVX_GUID(GUID_NULL),
    HVX_GUID(MF_TRANSFORM_ASYNC),
    HVX_GUID(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE),
    HVX_GUID(MF_SA_D3D_AWARE),
    HVX_GUID(MFT_ENUM_HARDWARE_URL_Attribute),
    HVX_GUID(MF_DEVICESTREAM_STREAM_CATEGORY),
    HVX_GUID(MF_DEVICESTREAM_STREAM_ID),
    HVX_GUID(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES),
    HVX_GUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID),
    HVX_GUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT),
    HVX_GUID(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL),
    HVX_GUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK),
    HVX_GUID(MF_EVENT_MFT_INPUT_STREAM_ID),
    HVX_GUID(MFSampleExtension_Discontinuity),
    HVX_GUID(MEDeviceStreamCreated),
    HVX_GUID(PROPSETID_VIDCAP_CAMERACONTROL),
    HVX_GUID(PROPSETID_VIDCAP_VIDEOPROCAMP),
    HVX_GUID(KSPROPERTYSETID_ExtendedCameraControl),
    HVX_GUID(PINNAME_VIDEO_CAPTURE),
    HVX_GUID(PINNAME_VIDEO_PREVIEW),
    HVX_GUID(KSCATEGORY_VIDEO_CAMERA),
    HVX_GUID(KSCATEGORY_SENSOR_CAMERA),
    HVX_GUID(CUSTOM_STREAM_CATEGORY),
};
#undef HVX_GUID

TEST(MediaConstantsTest, IdentifiersMatchThePlatformValues) {
    std::map<std::string, const GUID*> ours;
    for (const GuidConstant& c : kLayerGuids) {
        ours[c.name] = c.value;
    }
    std::ifstream file(HVX_GUIDS_TSV);
    ASSERT_TRUE(file.good()) << HVX_GUIDS_TSV;
    std::string line;
    std::getline(file, line);  // header
    // Rows with names outside the table are skipped silently below, so this count is what shows
    // that every entry met its row.
    size_t compared = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string text;
        std::getline(fields, name, '\t');
        std::getline(fields, text, '\t');
        auto it = ours.find(name);
        if (it == ours.end()) {
            continue;
        }
        SCOPED_TRACE(name);
        GUID fact{};
        // Widening one char at a time is enough because the text form of a GUID is plain ASCII.
        const std::wstring wide(text.begin(), text.end());
        // Stops on text that does not parse, since comparing against a GUID that was never filled
        // in would report a misleading mismatch.
        ASSERT_EQ(CLSIDFromString(wide.c_str(), &fact), S_OK) << "no value in the facts: " << text;
        EXPECT_EQ(*it->second, fact);
        ++compared;
    }
    // Equality also needs names to be unique: a second row for one name raises the count, and an
    // entry listed twice raises the table's size but not the map's.
    EXPECT_EQ(compared, std::size(kLayerGuids)) << "a row of the table is not in the facts file";
}

TEST(MediaConstantsTest, EnumerationsWithDocumentedValues) {
    EXPECT_EQ(DeviceStreamState_Stop, 0);
    EXPECT_EQ(DeviceStreamState_Pause, 1);
    EXPECT_EQ(DeviceStreamState_Run, 2);
    EXPECT_EQ(DeviceStreamState_Disabled, 3);
    EXPECT_EQ(MFSampleAllocatorUsage_UsesProvidedAllocator, 0);
    EXPECT_EQ(MFSampleAllocatorUsage_UsesCustomAllocator, 1);
    // Attribute types share their numbers with the variant type tags, so these checks compare the
    // two enumerations with each other instead of with literals.
    EXPECT_EQ(MF_ATTRIBUTE_UINT32, VT_UI4);
    EXPECT_EQ(MF_ATTRIBUTE_UINT64, VT_UI8);
    EXPECT_EQ(MF_ATTRIBUTE_DOUBLE, VT_R8);
    EXPECT_EQ(MF_ATTRIBUTE_GUID, VT_CLSID);
    EXPECT_EQ(MF_ATTRIBUTE_STRING, VT_LPWSTR);
    EXPECT_EQ(MF_ATTRIBUTE_BLOB, VT_VECTOR | VT_UI1);
    EXPECT_EQ(MF_ATTRIBUTE_IUNKNOWN, VT_UNKNOWN);
    EXPECT_EQ(MF_ATTRIBUTES_MATCH_SMALLER, 4);
    EXPECT_EQ(KSCAMERA_EXTENDEDPROP_FACEAUTH_MODE_DISABLED, 1u);
    EXPECT_EQ(KSPROPERTY_EXTENSION_UNIT_INFO, 0);
    EXPECT_EQ(MF_VERSION, 0x00020070);
}

// What a device reads at fixed offsets.
static_assert(offsetof(KSIDENTIFIER, Id) == 16 && offsetof(KSIDENTIFIER, Flags) == 20);
// The node fields follow a 24-byte property header: a 16-byte set GUID, then a 4-byte Id and
// 4-byte Flags.
static_assert(offsetof(KSP_NODE, NodeId) == 24 && offsetof(KSP_NODE, Reserved) == 28);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, AccessFlags) == 0);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8);
// Value comes straight after the same 24-byte header; Capabilities follows it and a 4-byte flags
// field, 24 + 4 + 4 = 32.
static_assert(offsetof(KSPROPERTY_CAMERACONTROL_S, Value) == 24);
static_assert(offsetof(KSPROPERTY_CAMERACONTROL_S, Capabilities) == 32);
// Holds with 8-byte pointers: a 4-byte notification type, 4 bytes of padding and a 24-byte union.
static_assert(sizeof(KSEVENTDATA) == 32);
// The 4-byte stream number is padded to 8 so that the pointer is aligned, which again assumes a
// 64-bit build.
static_assert(offsetof(MFT_OUTPUT_DATA_BUFFER, pSample) == 8);
// The input structure is an 8-byte latency and four 4-byte fields, 8 + 16 = 24; the output one is
// three 4-byte fields.
static_assert(sizeof(MFT_INPUT_STREAM_INFO) == 24 && sizeof(MFT_OUTPUT_STREAM_INFO) == 12);

}  // namespace
