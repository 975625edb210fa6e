// The simulated camera's source device transform: the source attribute store, interfaces,
// streams and their stores, media types, stream states, and frames from the buffer pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "hvx/guids.h"
#include "hvxsim/pattern.h"
#include "sim_test_util.h"

// The replaced operators below pair malloc with free; once inlined, GCC cannot see that
// and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts heap allocations while armed, in the whole process (the platform layer's objects
// included), so that a test can show a loop allocates nothing.
namespace {
// Starts false, so allocations made by the test framework and by setup are not counted. A test
// arms it only around the loop it measures and disarms it before its first assertion.
std::atomic<bool> g_counting{false};
// Counts requests, not successes: the increment comes before malloc, so an allocation that then
// fails is counted too. It is never cleared here, so a test sets it to 0 before arming.
std::atomic<uint64_t> g_allocations{0};

// Shared by the throwing and nothrow operators; it answers null on failure and leaves each of them
// to decide what null means. It has to use malloc, because a new expression in here would call
// itself through the replaced operator.
void* CountedAllocation(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may answer null, which operator new below would take for exhausted memory and turn
    // into bad_alloc. Asking for 1 byte gives a zero-sized request a real, unique pointer.
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
    void* p = CountedAllocation(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
// Forwards to the single-object form, so an array allocation is counted once and throws the same
// bad_alloc.
void* operator new[](std::size_t size) {
    return operator new(size);
}
// A noexcept function cannot throw, so the null from a failed malloc goes straight to the caller.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAllocation(size);
}
// Replaced together with operator new because the memory comes from malloc and must go back
// through free. A null pointer needs no check, since free ignores it.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// The compiler may pick this sized form when it knows the object's type. free needs no size, so
// the argument goes unused.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// Called when a constructor throws inside a new (std::nothrow) expression; the memory came from
// the same malloc.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

using namespace simtest;
using hvx::sim::CameraProfile;
using hvx::sim::DefaultCameraProfile;
using hvx::sim::FrameStats;
using hvx::sim::MediaFormat;
using hvx::sim::StreamProfile;

class SourceTest : public CameraFixture {
  protected:
    // The base TearDown expects no live simulator objects, and a reference still held in source_
    // would count as one. Members are destroyed only after TearDown has run, so the release has to
    // be explicit and come first.
    void TearDown() override {
        source_.Reset();
        CameraFixture::TearDown();
    }

    // May be called again within one test to swap the camera for another profile. The old source
    // is released before Build destroys the camera it came from.
    void BuildSource(const CameraProfile& profile) {
        source_.Reset();
        Build(profile);
        ASSERT_EQ(camera_->GetSource(IID_IMFDeviceTransform, &source_), S_OK);
    }

    // A profile with the default colour stream and a custom stream without times.
    static CameraProfile TwoStreams() {
        // Keeps the default stream, whose id is 0, at position 0. The added stream sits at
        // position 1 but has id 5, so code that mixes up ids and positions fails the tests.
        CameraProfile profile = DefaultCameraProfile();
        StreamProfile custom;
        custom.id = 5;
        custom.category = CUSTOM_STREAM_CATEGORY;
        custom.frame_source_types = hvx::sim::kFrameSourceCustom;
        custom.plugin_clsid = hvx::MakeGuid("6B2E4C1A-93F0-4D7E-8A51-C2D04F9B7E36");
        // Samples of this stream carry no time, so GetSampleTime on them answers
        // MF_E_NO_SAMPLE_TIMESTAMP.
        custom.sample_times = false;
        // Small on purpose: two held samples are enough to empty the pool.
        custom.buffers = 2;
        // YUY2 takes 2 bytes a pixel, so a frame of this type has 320 * 240 * 2 = 153600 bytes.
        custom.types = {{MFVideoFormat_YUY2, 320, 240, 15, 1}};
        profile.streams.push_back(custom);
        return profile;
    }

    // Runs stream `id` with its listed type `index`.
    void Run(DWORD id, DWORD index) {
        // SetOutputStreamState refuses types the stream does not list, so the type is fetched from
        // the source's own list instead of being built by hand.
        ComPtr<IMFMediaType> type;
        ASSERT_EQ(source_->GetOutputAvailableType(id, index, &type), S_OK);
        ASSERT_EQ(source_->SetOutputStreamState(id, type.Get(), DeviceStreamState_Run, 0), S_OK);
    }

    // A counted reference beside the base's filter_. It must be gone before the base TearDown
    // counts live objects.
    ComPtr<IMFDeviceTransform> source_;
};

// Runs twice, first with the default profile, then with one whose link and URL are switched off,
// so that both the values and their absence are checked.
TEST_F(SourceTest, SourceStoreCarriesTheFilterAndTheSymbolicLink) {
    BuildSource(DefaultCameraProfile());
    ComPtr<IMFAttributes> store;
    ASSERT_EQ(camera_->GetSourceAttributes(&store), S_OK);
    ComPtr<IMFDeviceTransform> filter;
    ASSERT_EQ(
        store->GetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, IID_IMFDeviceTransform, &filter),
        S_OK);
    // GetUnknown queries the stored object for the interface asked for, so equal pointers show
    // that the store holds this very source and not a second one.
    EXPECT_EQ(filter.Get(), source_.Get());
    wchar_t link[300] = {};
    UINT32 length = 0;
    ASSERT_EQ(store->GetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, link, 300,
                               &length),
              S_OK);
    // In the literal each doubled backslash is one character, so the expected link begins with
    // \\?\USB# and ends with \GLOBAL.
    EXPECT_STREQ(link,
                 L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2bbe0b5e&0&0000#"
                 L"{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL");

    // IMFDeviceTransform has no GetAttributes, so the transform's own store is reached through
    // IMFTransform. It is a different store from the one GetSourceAttributes answers.
    ComPtr<IMFTransform> transform;
    ASSERT_EQ(source_.As(&transform), S_OK);
    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(transform->GetAttributes(&attributes), S_OK);
    wchar_t url[300] = {};
    ASSERT_EQ(attributes->GetString(MFT_ENUM_HARDWARE_URL_Attribute, url, 300, nullptr), S_OK);
    EXPECT_STREQ(url, link);

    CameraProfile bare = DefaultCameraProfile();
    bare.symbolic_link = false;
    bare.hardware_url.reset();
    // Lets go of the first camera's objects before BuildSource destroys that camera, so nothing of
    // the old world is held into the second half.
    transform.Reset();
    attributes.Reset();
    store.Reset();
    filter.Reset();
    BuildSource(bare);
    ASSERT_EQ(camera_->GetSourceAttributes(&store), S_OK);
    // With a null value pointer GetItem only tells whether the key is present, which is all that
    // is needed here.
    EXPECT_EQ(store->GetItem(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, nullptr),
              MF_E_ATTRIBUTENOTFOUND);
    ASSERT_EQ(source_.As(&transform), S_OK);
    ASSERT_EQ(transform->GetAttributes(&attributes), S_OK);
    EXPECT_EQ(attributes->GetItem(MFT_ENUM_HARDWARE_URL_Attribute, nullptr),
              MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(SourceTest, SourceAnswersForItsInterfaces) {
    BuildSource(DefaultCameraProfile());
    struct Row {
        const char* name;
        GUID iid;
        HRESULT expected;
    };
    const Row rows[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"IMFDeviceTransform", IID_IMFDeviceTransform, S_OK},
        {"IMFTransform", IID_IMFTransform, S_OK},
        {"IKsControl", IID_IKsControl, S_OK},
        {"IMFAttributes", IID_IMFAttributes, E_NOINTERFACE},
        {"IMFShutdown", IID_IMFShutdown, E_NOINTERFACE},
    };
    // COM requires that asking an object for IUnknown gives the same pointer whichever interface
    // is asked, so this pointer stands for the source's identity in the loop.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(source_.As(&identity), S_OK);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ComPtr<IUnknown> face;
        // The pointer received is really of the interface in row.iid. Holding it as IUnknown works
        // because every COM interface starts with IUnknown's three slots.
        EXPECT_EQ(source_->QueryInterface(row.iid, &face), row.expected);
        if (row.expected == S_OK) {
            ComPtr<IUnknown> back;
            ASSERT_EQ(face.As(&back), S_OK);
            EXPECT_EQ(back.Get(), identity.Get());
        } else {
            // A refused query must leave the out pointer null, or the caller would release
            // something it never owned.
            EXPECT_EQ(face.Get(), nullptr);
        }
    }
}

TEST_F(SourceTest, StreamsAndTheirStores) {
    BuildSource(TwoStreams());
    // 9 is neither expected count, so a value the call failed to write would show.
    DWORD inputs = 9;
    DWORD outputs = 9;
    ASSERT_EQ(source_->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(outputs, 2u);
    DWORD ids[2] = {};
    // A null id array goes with size 0: the source has no input streams, so there is nothing to
    // write there.
    ASSERT_EQ(source_->GetStreamIDs(0, nullptr, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 5u);
    // Room for one id when the source has two: the call fails with an error code rather than
    // answering a shortened list.
    EXPECT_EQ(source_->GetStreamIDs(0, nullptr, 1, ids), MF_E_BUFFERTOOSMALL);

    struct Row {
        DWORD id;
        GUID category;
        UINT32 frame_source_types;
        bool plugin;
    };
    // The expected source types are written out as 1 and 0x80 instead of taken from the profile's
    // constants, so a constant that changes its value is noticed.
    for (const Row row :
         {Row{0, PINNAME_VIDEO_CAPTURE, 1, false}, Row{5, CUSTOM_STREAM_CATEGORY, 0x80, true}}) {
        SCOPED_TRACE(row.id);
        ComPtr<IMFAttributes> store;
        ASSERT_EQ(source_->GetOutputStreamAttributes(row.id, &store), S_OK);
        GUID category{};
        ASSERT_EQ(store->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
        EXPECT_EQ(category, row.category);
        UINT32 value = 0;
        ASSERT_EQ(store->GetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &value), S_OK);
        EXPECT_EQ(value, row.frame_source_types);
        ASSERT_EQ(store->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &value), S_OK);
        EXPECT_EQ(value, row.id);
        GUID plugin{};
        // Only the custom stream's profile sets a plugin class, so the default stream must lack
        // the attribute altogether. The row checks the status and not the class id itself.
        EXPECT_EQ(store->GetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, &plugin),
                  row.plugin ? S_OK : MF_E_ATTRIBUTENOTFOUND);

        // The store answers for the stream's IKsControl, on the same object.
        ComPtr<IKsControl> control;
        ASSERT_EQ(store->QueryInterface(IID_IKsControl, &control), S_OK);
        ComPtr<IMFAttributes> back;
        ASSERT_EQ(control.As(&back), S_OK);
        EXPECT_EQ(back.Get(), store.Get());
        ComPtr<IMFMediaType> none;
        EXPECT_EQ(store->QueryInterface(IID_IMFMediaType, &none), E_NOINTERFACE);
    }
    ComPtr<IMFAttributes> missing;
    // 1 is the position of the second stream but not its id, so this fails if the source looks
    // streams up by position.
    EXPECT_EQ(source_->GetOutputStreamAttributes(1, &missing), MF_E_INVALIDSTREAMNUMBER);
    // There are no input streams, so even id 0, which is valid as an output, is refused.
    EXPECT_EQ(source_->GetInputStreamAttributes(0, &missing), MF_E_INVALIDSTREAMNUMBER);
}

TEST_F(SourceTest, TypesEnumerateInOrderAndEnd) {
    BuildSource(DefaultCameraProfile());
    // Refers into the camera's own profile, so it is valid only as long as this camera lives. The
    // source's answers are compared with it entry by entry.
    const auto& listed = camera_->profile().streams[0].types;
    ASSERT_EQ(listed.size(), 6u);
    for (DWORD i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(i);
        ComPtr<IMFMediaType> type;
        ASSERT_EQ(source_->GetOutputAvailableType(0, i, &type), S_OK);
        GUID major{};
        GUID subtype{};
        UINT32 width = 0;
        UINT32 height = 0;
        UINT32 numerator = 0;
        UINT32 denominator = 0;
        ASSERT_EQ(type->GetMajorType(&major), S_OK);
        ASSERT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
        ASSERT_EQ(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &width, &height), S_OK);
        ASSERT_EQ(MFGetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, &numerator, &denominator),
                  S_OK);
        EXPECT_EQ(major, MFMediaType_Video);
        EXPECT_EQ(subtype, listed[i].subtype);
        EXPECT_EQ(width, listed[i].width);
        EXPECT_EQ(height, listed[i].height);
        EXPECT_EQ(numerator, listed[i].fps_numerator);
        EXPECT_EQ(denominator, listed[i].fps_denominator);
        // A missing sample size reads as the default 0, which cannot equal the byte count of a
        // real frame, so absence fails here as well.
        EXPECT_EQ(MFGetAttributeUINT32(type.Get(), MF_MT_SAMPLE_SIZE, 0),
                  hvx::sim::FrameBytes(subtype, width, height));
    }
    // The order of the default stream: NV12 720p first, YUY2 720p last.
    ComPtr<IMFMediaType> last;
    ASSERT_EQ(source_->GetOutputAvailableType(0, 5, &last), S_OK);
    // 1280 * 720 * 2 = 1843200 bytes; at the same size NV12 would give 1382400, so the number also
    // tells the two formats apart.
    EXPECT_EQ(MFGetAttributeUINT32(last.Get(), MF_MT_SAMPLE_SIZE, 0), 1280u * 720 * 2);
    ComPtr<IMFMediaType> end;
    // The six types have indexes 0 to 5, so 6 is the first one past the end. Callers enumerate
    // until they get this status.
    EXPECT_EQ(source_->GetOutputAvailableType(0, 6, &end), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(end.Get(), nullptr);
    EXPECT_EQ(source_->GetOutputAvailableType(3, 0, &end), MF_E_INVALIDSTREAMNUMBER);
}

TEST_F(SourceTest, OutputStreamStateTakesOnlyListedTypes) {
    BuildSource(DefaultCameraProfile());
    ComPtr<IMFMediaType> none;
    EXPECT_EQ(source_->GetOutputCurrentType(0, &none), MF_E_TRANSFORM_TYPE_NOT_SET);
    // Null means "keep the current type", and none has been set yet, so there is nothing to run
    // with. The failed request still enters the log as entry 0.
    EXPECT_EQ(source_->SetOutputStreamState(0, nullptr, DeviceStreamState_Run, 0),
              MF_E_TRANSFORM_TYPE_NOT_SET);

    ComPtr<IMFMediaType> odd;
    ASSERT_EQ(source_->GetOutputAvailableType(0, 1, &odd), S_OK);
    // Starts from a listed type and changes only its frame size, so the refusal must come from
    // comparing with the list and not from a malformed type.
    ASSERT_EQ(MFSetAttributeSize(odd.Get(), MF_MT_FRAME_SIZE, 800, 600), S_OK);
    EXPECT_EQ(source_->SetOutputStreamState(0, odd.Get(), DeviceStreamState_Run, 0),
              MF_E_INVALIDMEDIATYPE);

    Run(0, 4);  // YUY2 640x480
    DeviceStreamState state = DeviceStreamState_Disabled;
    ASSERT_EQ(source_->GetOutputStreamState(0, &state), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Run);
    ComPtr<IMFMediaType> current;
    ASSERT_EQ(source_->GetOutputCurrentType(0, &current), S_OK);
    ComPtr<IMFMediaType> listed;
    ASSERT_EQ(source_->GetOutputAvailableType(0, 4, &listed), S_OK);
    DWORD flags = 0;
    // IsEqual answers S_OK only for identical types and S_FALSE for a partial match, so success
    // alone would not be enough.
    EXPECT_EQ(current->IsEqual(listed.Get(), &flags), S_OK);

    // A null type keeps the current one.
    EXPECT_EQ(source_->SetOutputStreamState(0, nullptr, DeviceStreamState_Stop, 0), S_OK);
    MediaFormat format;
    // Read from the camera's side and not through the transform: the state is now Stop while the
    // YUY2 640x480 format set by Run is still there.
    ASSERT_EQ(camera_->GetStreamState(0, &state, &format), S_OK);
    EXPECT_EQ(state, DeviceStreamState_Stop);
    EXPECT_EQ(format.subtype, MFVideoFormat_YUY2);
    EXPECT_EQ(format.width, 640u);

    const auto log = camera_->Log();
    // Four requests in order: the null type, the 800x600 type, Run and Stop. Failed ones are
    // logged too, while the getters called in between leave no entry, so entry 2 is the Run.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, hvx::sim::RequestKind::kStreamState);
    EXPECT_EQ(log[0].status, MF_E_TRANSFORM_TYPE_NOT_SET);
    EXPECT_EQ(log[2].state, DeviceStreamState_Run);
    EXPECT_EQ(log[2].format.width, 640u);
    EXPECT_EQ(log[2].stream, 0);
}

// Reads a sample's one buffer.
Bytes Contents(IMFSample* sample) {
    // The checks here are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns Bytes.
    ComPtr<IMFMediaBuffer> buffer;
    EXPECT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
    BYTE* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    // Copied while the buffer is locked, as the data pointer may not be used after Unlock. The
    // copy also lets the caller compare frames after their samples went back to the pool.
    Bytes bytes(data, data + length);
    buffer->Unlock();
    return bytes;
}

TEST_F(SourceTest, FramesCarryTheMovingPatternOfTheType) {
    BuildSource(DefaultCameraProfile());
    struct Row {
        DWORD index;
        uint32_t width;
        uint32_t height;
        size_t bytes;
        bool nv12;
    };
    const Row rows[] = {
        {0, 1280, 720, 1280 * 720 * 3 / 2, true},
        {3, 640, 360, 640 * 360 * 3 / 2, true},
        {4, 640, 480, 640 * 480 * 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        // From the second row on this changes the type of a stream that is already running, with
        // no Stop in between.
        Run(0, row.index);
        ComPtr<IMFSample> first;
        ComPtr<IMFSample> second;
        ASSERT_EQ(camera_->NextFrame(0, &first), S_OK);
        ASSERT_EQ(camera_->NextFrame(0, &second), S_OK);
        const Bytes a = Contents(first.Get());
        const Bytes b = Contents(second.Get());
        ASSERT_EQ(a.size(), row.bytes);
        ASSERT_EQ(b.size(), row.bytes);
        EXPECT_NE(a, b);
        // Frames count on from the last format's; the pattern is a function of the frame.
        const uint64_t n = camera_->GetFrameStats(0).frames - 2;
        // A point near the bottom right corner, so a wrong row length or frame size moves it. For
        // 1280x720 it is (1277, 719); x is odd, so it is the second pixel of its pair.
        const uint32_t x = row.width - 3;
        const uint32_t y = row.height - 1;
        if (row.nv12) {
            EXPECT_EQ(a[y * row.width + x], hvx::sim::PatternLuma(x, y, n));
            // NV12 puts one plane of Cb and Cr pairs, halved both ways, after the luma. At
            // 1280x720 this gives 921600 + 359 * 1280 + 638 * 2 = 1382396, the last pair but one
            // of a 1382400 byte frame.
            const size_t chroma = row.width * row.height + (y / 2) * row.width + (x / 2) * 2;
            EXPECT_EQ(a[chroma], hvx::sim::PatternCb(x / 2, y / 2, n));
            EXPECT_EQ(a[chroma + 1], hvx::sim::PatternCr(x / 2, y / 2, n));
            EXPECT_EQ(b[y * row.width + x], hvx::sim::PatternLuma(x, y, n + 1));
        } else {
            // YUY2 packs two pixels into four bytes: luma, Cb, luma, Cr. At 640x480, x = 637 and y
            // = 479 give 479 * 1280 + 318 * 4 = 614392. Chroma is halved only across, so y is not
            // divided below.
            const size_t pair = y * row.width * 2 + (x / 2) * 4;
            EXPECT_EQ(a[pair], hvx::sim::PatternLuma(x - 1, y, n));
            EXPECT_EQ(a[pair + 1], hvx::sim::PatternCb(x / 2, y, n));
            EXPECT_EQ(a[pair + 2], hvx::sim::PatternLuma(x, y, n));
            EXPECT_EQ(a[pair + 3], hvx::sim::PatternCr(x / 2, y, n));
        }
        LONGLONG first_time = 0;
        LONGLONG second_time = 0;
        LONGLONG duration = 0;
        ASSERT_EQ(first->GetSampleTime(&first_time), S_OK);
        ASSERT_EQ(second->GetSampleTime(&second_time), S_OK);
        // Equal times are allowed, since two frames asked for back to back may fall on the same
        // clock reading.
        EXPECT_LE(first_time, second_time);
        ASSERT_EQ(first->GetSampleDuration(&duration), S_OK);
        // Durations are in units of 100 ns, cut to whole numbers: 10000000 / 30 = 333333, and
        // 10000000 / 15 = 666666 for the type at index 3.
        EXPECT_EQ(duration, row.index == 3 ? 666666 : 333333);
    }
}

TEST_F(SourceTest, FramesComeThroughProcessOutputOfRunningStreams) {
    BuildSource(TwoStreams());
    MFT_OUTPUT_DATA_BUFFER buffer{};
    buffer.dwStreamID = 5;
    DWORD status = 0;
    // The stream exists but was never set to Run, so this is a state error, unlike the unknown id
    // 9 at the end of the test.
    EXPECT_EQ(source_->ProcessOutput(0, 1, &buffer, &status), MF_E_INVALID_STREAM_STATE);
    EXPECT_EQ(buffer.pSample, nullptr);

    Run(5, 0);
    ASSERT_EQ(source_->ProcessOutput(0, 1, &buffer, &status), S_OK);
    ASSERT_NE(buffer.pSample, nullptr);
    ComPtr<IMFSample> sample;
    // Attach takes over the reference ProcessOutput handed out without adding one. Assigning the
    // pointer instead would add a reference that nobody releases, and TearDown would see the
    // sample still alive.
    sample.Attach(buffer.pSample);
    LONGLONG time = 0;
    EXPECT_EQ(sample->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
    EXPECT_EQ(Contents(sample.Get()).size(), 320u * 240 * 2);

    MFT_OUTPUT_DATA_BUFFER taken{};
    taken.dwStreamID = 5;
    // The source hands out samples from its own pool, so a request that already brings one is
    // refused. The pointer is only lent here; `sample` keeps the reference.
    taken.pSample = sample.Get();
    EXPECT_EQ(source_->ProcessOutput(0, 1, &taken, &status), E_INVALIDARG);
    // pSample still holds the pointer that now belongs to `sample`. Left in place, it would make
    // this a request with a sample of its own and hide the check of the stream id.
    buffer = {};
    buffer.dwStreamID = 9;
    EXPECT_EQ(source_->ProcessOutput(0, 1, &buffer, &status), MF_E_INVALIDSTREAMNUMBER);
}

TEST_F(SourceTest, SteadyStreamingRecyclesSamplesAndAllocatesNothing) {
    BuildSource(DefaultCameraProfile());
    Run(0, 1);
    // Kept only to compare addresses. The samples are released at the end of each round, so these
    // pointers must not be used to reach them.
    IMFSample* seen[2] = {};
    for (int i = 0; i < 2; ++i) {  // warm up: the pool's first samples
        ComPtr<IMFSample> sample;
        ASSERT_EQ(camera_->NextFrame(0, &sample), S_OK);
        seen[i] = sample.Get();
    }
    EXPECT_EQ(seen[0], seen[1]);  // the first came back before the second was asked for
    // Taken after the warm-up, so the pool's first sample and buffer are already in these numbers
    // and any later growth is a failure.
    const FrameStats warm = camera_->GetFrameStats(0);
    const int64_t alive = hvx::MediaObjectsAlive();

    g_allocations = 0;
    // From here to the disarming no test macro may run, because the macros may allocate and would
    // be counted.
    g_counting = true;
    for (int i = 0; i < 200; ++i) {
        IMFSample* sample = nullptr;
        // A failure only leaves the loop. It is reported afterwards, when the frame count falls
        // short of the 200 expected.
        if (camera_->NextFrame(0, &sample) != S_OK) {
            break;
        }
        // The mark is set inside the counted span, so storing it on a recycled sample must not
        // allocate either.
        sample->SetUINT32(MFSampleExtension_Discontinuity, TRUE);  // a consumer's mark
        sample->Release();
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u);

    const FrameStats steady = camera_->GetFrameStats(0);
    EXPECT_EQ(steady.frames, warm.frames + 200);
    EXPECT_EQ(steady.samples_created, warm.samples_created);
    EXPECT_EQ(steady.buffers_created, warm.buffers_created);
    EXPECT_EQ(hvx::MediaObjectsAlive(), alive);

    // The recycled sample comes back without the consumer's mark.
    ComPtr<IMFSample> again;
    ASSERT_EQ(camera_->NextFrame(0, &again), S_OK);
    EXPECT_EQ(again->GetItem(MFSampleExtension_Discontinuity, nullptr), MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(SourceTest, PoolRunsOutWhenEveryBufferIsHeld) {
    BuildSource(TwoStreams());  // the custom stream has 2 buffers
    Run(5, 0);
    ComPtr<IMFSample> held[2];
    ASSERT_EQ(camera_->NextFrame(5, &held[0]), S_OK);
    ASSERT_EQ(camera_->NextFrame(5, &held[1]), S_OK);
    EXPECT_NE(held[0].Get(), held[1].Get());
    ComPtr<IMFSample> third;
    // With both buffers held the request fails at once instead of waiting for one to come back.
    EXPECT_EQ(camera_->NextFrame(5, &third), hvx::sim::kSampleAllocatorEmpty);
    EXPECT_EQ(third.Get(), nullptr);

    // A consumer stamped the untimed sample: it cannot be cleared, so a new one replaces it.
    IMFSample* stamped = held[0].Get();
    ASSERT_EQ(stamped->SetSampleTime(1234), S_OK);
    // Releasing the last reference gives the sample back, so one of the two buffers is free for
    // the next request.
    held[0].Reset();
    ASSERT_EQ(camera_->NextFrame(5, &third), S_OK);
    EXPECT_NE(third.Get(), held[1].Get());
    LONGLONG time = 0;
    EXPECT_EQ(third->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
    const FrameStats stats = camera_->GetFrameStats(5);
    // Two samples from the start plus the replacement make 3, while the buffer under the stamped
    // sample was used again, so buffers stay at 2.
    EXPECT_EQ(stats.samples_created, 3u);
    EXPECT_EQ(stats.buffers_created, 2u);
}

TEST_F(SourceTest, FrameFaultsFailTheChosenFrames) {
    BuildSource(TwoStreams());
    Run(0, 1);
    Run(5, 0);
    // The fault is set for frame requests only. As the expected list shows, it spares the first
    // frame of stream 0, fails the second and is used up by the third.
    camera_->InjectFault({hvx::sim::KindBit(hvx::sim::RequestKind::kFrame),
                          {},
                          {},
                          {},
                          0u,
                          2,
                          1,
                          MF_E_HW_STREAM_NOT_CONNECTED});
    const HRESULT expected[] = {S_OK, MF_E_HW_STREAM_NOT_CONNECTED, S_OK};
    // Stream 5 is asked in every round, also right after the failure, so a fault that counted or
    // hit frames of both streams would show.
    for (HRESULT hr : expected) {
        ComPtr<IMFSample> sample;
        EXPECT_EQ(camera_->NextFrame(0, &sample), hr);
        ComPtr<IMFSample> other;
        EXPECT_EQ(camera_->NextFrame(5, &other), S_OK);  // another stream is untouched
    }
}

}  // namespace
