// Samples and memory buffers: time codes, buffer lists, lengths and exact bytes.
#include <string>
#include <vector>

#include "media_test_support.h"

namespace hvx::media::testing {
namespace {

// A memory buffer holding `bytes` (current length = their count) in max_length bytes.
ComPtr<IMFMediaBuffer> BufferWith(const std::vector<BYTE>& bytes, DWORD max_length = 0) {
    ComPtr<IMFMediaBuffer> buffer;
    const DWORD size = static_cast<DWORD>(bytes.size());
    // A max_length of 0 means as large as the content. BufferWith({}, 4) gives 4 bytes of room
    // with a current length of 0, while BufferWith({6}) gives a full buffer of one byte.
    EXPECT_EQ(MFCreateMemoryBuffer(max_length != 0 ? max_length : size, buffer.GetAddressOf()),
              S_OK);
    BYTE* data = nullptr;
    EXPECT_EQ(buffer->Lock(&data, nullptr, nullptr), S_OK);
    // The copy has to sit between Lock and Unlock, because the pointer may be used only while the
    // buffer is locked.
    std::copy(bytes.begin(), bytes.end(), data);
    EXPECT_EQ(buffer->Unlock(), S_OK);
    // Writing through the pointer does not change the current length, which is 0 in a new buffer.
    // Without this call the sample totals and ContentOf would see no bytes.
    EXPECT_EQ(buffer->SetCurrentLength(size), S_OK);
    return buffer;
}

// Returns the bytes up to the current length, not the maximum, so spare room in a buffer does not
// show in comparisons. The vector is filled before Unlock because the pointer ends with the lock.
std::vector<BYTE> ContentOf(IMFMediaBuffer* buffer) {
    BYTE* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    std::vector<BYTE> bytes(data, data + length);
    EXPECT_EQ(buffer->Unlock(), S_OK);
    return bytes;
}

// Gives each test a new sample without buffers. The ASSERT in SetUp makes gtest skip the test body
// when creation fails, so the tests can use the sample without a null check.
class SampleTest : public MediaTest {
  protected:
    void SetUp() override { ASSERT_EQ(MFCreateSample(sample_.GetAddressOf()), S_OK); }

    // The fixture's own reference. A test may drop it early, as the one about releasing buffers
    // does.
    ComPtr<IMFSample> sample_;
};

TEST_F(SampleTest, TimeAndDurationAreAbsentUntilSet) {
    // Pins the numeric values of the constants. The cast is needed because HRESULT is signed and
    // the literal is unsigned.
    EXPECT_EQ(MF_E_NO_SAMPLE_TIMESTAMP, static_cast<HRESULT>(0xC00D36C8u));
    EXPECT_EQ(MF_E_NO_SAMPLE_DURATION, static_cast<HRESULT>(0xC00D36C9u));
    // A marker value: both refused getters must leave it at 77, not zero it.
    LONGLONG value = 77;
    EXPECT_EQ(sample_->GetSampleTime(&value), MF_E_NO_SAMPLE_TIMESTAMP);
    EXPECT_EQ(sample_->GetSampleDuration(&value), MF_E_NO_SAMPLE_DURATION);
    EXPECT_EQ(value, 77);

    // Negative times are valid and must come back with their sign.
    ASSERT_EQ(sample_->SetSampleTime(-5), S_OK);
    EXPECT_EQ(sample_->GetSampleTime(&value), S_OK);
    EXPECT_EQ(value, -5);
    EXPECT_EQ(sample_->GetSampleDuration(&value), MF_E_NO_SAMPLE_DURATION)
        << "a time is not a duration";
    ASSERT_EQ(sample_->SetSampleDuration(333333), S_OK);
    EXPECT_EQ(sample_->GetSampleDuration(&value), S_OK);
    EXPECT_EQ(value, 333333);
    EXPECT_EQ(sample_->GetSampleTime(nullptr), E_POINTER);
}

TEST_F(SampleTest, FlagsAndAttributes) {
    // Starts nonzero so that the 0 of a new sample must really be written by the call.
    DWORD flags = 9;
    EXPECT_EQ(sample_->GetSampleFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0u);
    // Zero is accepted; the table of refused calls further down covers a nonzero value.
    ASSERT_EQ(sample_->SetSampleFlags(0), S_OK);
    EXPECT_EQ(sample_->GetSampleFlags(nullptr), E_POINTER);
    ASSERT_EQ(sample_->SetUINT32(MFSampleExtension_Discontinuity, TRUE), S_OK);
    UINT32 discontinuity = 0;
    EXPECT_EQ(sample_->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity), S_OK);
    EXPECT_EQ(discontinuity, 1u);
    ComPtr<IMFAttributes> attributes;
    EXPECT_EQ(sample_->QueryInterface(__uuidof(IMFAttributes),
                                      reinterpret_cast<void**>(attributes.GetAddressOf())),
              S_OK);
}

TEST_F(SampleTest, BufferListOperations) {
    ComPtr<IMFMediaBuffer> first = BufferWith({1, 2, 3});
    // Two bytes used out of 16. The total below is 3 + 2 + 1 = 6; counting maximum lengths would
    // give 3 + 16 + 1 = 20.
    ComPtr<IMFMediaBuffer> second = BufferWith({4, 5}, 16);
    ComPtr<IMFMediaBuffer> third = BufferWith({6});
    for (auto* buffer : {first.Get(), second.Get(), third.Get()}) {
        ASSERT_EQ(sample_->AddBuffer(buffer), S_OK);
    }
    DWORD count = 0;
    EXPECT_EQ(sample_->GetBufferCount(&count), S_OK);
    EXPECT_EQ(count, 3u);
    DWORD total = 0;
    EXPECT_EQ(sample_->GetTotalLength(&total), S_OK);
    EXPECT_EQ(total, 6u) << "current lengths, not maximum lengths";

    ComPtr<IMFMediaBuffer> read;
    EXPECT_EQ(sample_->GetBufferByIndex(1, read.GetAddressOf()), S_OK);
    // The same object comes back, not a copy of its bytes.
    EXPECT_EQ(read.Get(), second.Get());
    // Starts as a non-null marker to prove that the failing call writes null. It is a raw pointer
    // because a ComPtr would try to release the marker if the call left it in place.
    IMFMediaBuffer* none = reinterpret_cast<IMFMediaBuffer*>(0x1);
    // Three buffers have indices 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(sample_->GetBufferByIndex(3, &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);

    ASSERT_EQ(sample_->RemoveBufferByIndex(0), S_OK);
    // After the removal the list is second, third, with indices 0 and 1. Index 2 was valid a
    // moment ago and must now be refused, and the total drops to 2 + 1 = 3.
    EXPECT_EQ(sample_->RemoveBufferByIndex(2), E_INVALIDARG);
    // The pointer still holds the reference from the earlier read; this form releases it first,
    // where GetAddressOf would overwrite and leak it.
    EXPECT_EQ(sample_->GetBufferByIndex(0, read.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(read.Get(), second.Get()) << "the later buffers move up";
    EXPECT_EQ(sample_->GetTotalLength(&total), S_OK);
    EXPECT_EQ(total, 3u);

    ASSERT_EQ(sample_->RemoveAllBuffers(), S_OK);
    EXPECT_EQ(sample_->GetBufferCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// Calls the documentation refuses, answered as it says, leaving the object as it was.
struct RefusedCall {
    const char* label;
    // A plain function pointer, so the lambdas in the table cannot capture anything: a case works
    // only on the sample and buffer passed to it.
    HRESULT (*call)(IMFSample* sample, IMFMediaBuffer* buffer);
    HRESULT expected;
    // What must hold afterwards.
    void (*check)(IMFSample* sample, IMFMediaBuffer* buffer);
};

// Used after a refused SetSampleFlags(0x5): neither the refused value nor the preset 9 may remain.
void ExpectFlagsZero(IMFSample* sample, IMFMediaBuffer*) {
    DWORD flags = 9;
    EXPECT_EQ(sample->GetSampleFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0u);
}

// A refused null buffer must not take up a place in the list.
void ExpectNoBuffer(IMFSample* sample, IMFMediaBuffer*) {
    DWORD count = 9;
    EXPECT_EQ(sample->GetBufferCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// One more Unlock shows that the refused one did not disturb the lock count, and a full Lock and
// Unlock pair then shows that the buffer still works.
void ExpectUnlocked(IMFSample*, IMFMediaBuffer* buffer) {
    EXPECT_EQ(buffer->Unlock(), MF_E_INVALIDREQUEST);  // still nothing to unlock
    BYTE* data = nullptr;
    EXPECT_EQ(buffer->Lock(&data, nullptr, nullptr), S_OK);
    EXPECT_EQ(buffer->Unlock(), S_OK);
}

// GetCount counts attributes, so this catches a refused SetItem that stored its key before it
// looked at the type.
void ExpectNoItems(IMFSample* sample, IMFMediaBuffer*) {
    UINT32 count = 9;
    EXPECT_EQ(sample->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(SampleTest, RefusedCallsAnswerAsDocumented) {
    EXPECT_EQ(MF_E_INVALIDREQUEST, static_cast<HRESULT>(0xC00D36B2u));
    const RefusedCall cases[] = {
        {"AddBuffer(NULL)", [](IMFSample* s, IMFMediaBuffer*) { return s->AddBuffer(nullptr); },
         E_INVALIDARG, ExpectNoBuffer},
        {"Unlock without Lock", [](IMFSample*, IMFMediaBuffer* b) { return b->Unlock(); },
         MF_E_INVALIDREQUEST, ExpectUnlocked},
        {"second Unlock after one Lock",
         [](IMFSample*, IMFMediaBuffer* b) {
             BYTE* data = nullptr;
             // The lock count goes from 0 to 1 and back to 0 here, so the last Unlock in this case
             // has nothing left to end.
             EXPECT_EQ(b->Lock(&data, nullptr, nullptr), S_OK);
             EXPECT_EQ(b->Unlock(), S_OK);
             return b->Unlock();
         },
         MF_E_INVALIDREQUEST, ExpectUnlocked},
        {"SetSampleFlags(nonzero), reserved",
         [](IMFSample* s, IMFMediaBuffer*) { return s->SetSampleFlags(0x5); }, E_INVALIDARG,
         ExpectFlagsZero},
        {"SetItem of an unsupported variant type",
         [](IMFSample* s, IMFMediaBuffer*) {
             PROPVARIANT value;
             PropVariantInit(&value);
             // Only the type tag is changed after the init. The refusal must therefore come from
             // the type: attribute stores take floating point as VT_R8, not VT_R4.
             value.vt = VT_R4;
             return s->SetItem(MFSampleExtension_Discontinuity, value);
         },
         MF_E_INVALIDTYPE, ExpectNoItems},
    };
    for (const RefusedCall& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own sample and buffer, so a lock or an entry left by one case cannot
        // change the result of the next. The fixture's sample is not used here.
        ComPtr<IMFSample> sample;
        ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
        ComPtr<IMFMediaBuffer> buffer;
        ASSERT_EQ(MFCreateMemoryBuffer(8, buffer.GetAddressOf()), S_OK);
        EXPECT_EQ(c.call(sample.Get(), buffer.Get()), c.expected);
        c.check(sample.Get(), buffer.Get());
    }
}

// Locks nest: each Lock is ended by one Unlock.
TEST_F(SampleTest, EachLockIsEndedByOneUnlock) {
    ComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(MFCreateMemoryBuffer(8, buffer.GetAddressOf()), S_OK);
    BYTE* first = nullptr;
    BYTE* second = nullptr;
    ASSERT_EQ(buffer->Lock(&first, nullptr, nullptr), S_OK);
    ASSERT_EQ(buffer->Lock(&second, nullptr, nullptr), S_OK);
    // A nested lock hands out the same address, not a second copy of the memory. The count is 2 at
    // this point, so two Unlocks succeed and the third is refused.
    EXPECT_EQ(first, second);
    EXPECT_EQ(buffer->Unlock(), S_OK);
    EXPECT_EQ(buffer->Unlock(), S_OK);
    EXPECT_EQ(buffer->Unlock(), MF_E_INVALIDREQUEST);
}

TEST_F(SampleTest, ConvertToContiguousBuffer) {
    ComPtr<IMFMediaBuffer> merged;
    // Without any buffer there is nothing to merge, and the call fails instead of returning an
    // empty buffer.
    EXPECT_EQ(sample_->ConvertToContiguousBuffer(merged.GetAddressOf()), E_UNEXPECTED);

    ComPtr<IMFMediaBuffer> only = BufferWith({9, 8});
    ASSERT_EQ(sample_->AddBuffer(only.Get()), S_OK);
    ASSERT_EQ(sample_->ConvertToContiguousBuffer(merged.GetAddressOf()), S_OK);
    EXPECT_EQ(merged.Get(), only.Get()) << "one buffer is already contiguous";

    ASSERT_EQ(sample_->AddBuffer(BufferWith({7, 6, 5}).Get()), S_OK);
    // An empty buffer with 4 bytes of room must add nothing: the merged content is 2 + 3 + 0 = 5
    // bytes.
    ASSERT_EQ(sample_->AddBuffer(BufferWith({}, 4).Get()), S_OK);
    // Releases the pointer to the first buffer before the new one is stored; the sample has its
    // own reference, so the bytes are still there to merge.
    ASSERT_EQ(sample_->ConvertToContiguousBuffer(merged.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(ContentOf(merged.Get()), (std::vector<BYTE>{9, 8, 7, 6, 5}));
    DWORD count = 0;
    EXPECT_EQ(sample_->GetBufferCount(&count), S_OK);
    // Merging changes the sample too: its three buffers are replaced by the one that was returned,
    // and the index lookup below checks that it is the same object.
    EXPECT_EQ(count, 1u);
    ComPtr<IMFMediaBuffer> held;
    EXPECT_EQ(sample_->GetBufferByIndex(0, held.GetAddressOf()), S_OK);
    EXPECT_EQ(held.Get(), merged.Get());
}

TEST_F(SampleTest, CopyToBuffer) {
    ASSERT_EQ(sample_->AddBuffer(BufferWith({1, 2}).Get()), S_OK);
    ASSERT_EQ(sample_->AddBuffer(BufferWith({3, 4, 5}).Get()), S_OK);
    struct Case {
        DWORD max_length;
        HRESULT hr;
    };
    // The sample holds 2 + 3 = 5 bytes, so 4 is one too few, 5 fits exactly and 64 leaves room.
    // With 64 the current length must still end at 5, which ContentOf would show.
    const Case cases[] = {{4, MF_E_BUFFERTOOSMALL}, {5, S_OK}, {64, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "max " << c.max_length);
        // Starts with one known byte and a current length of 1, so a refused copy can be seen to
        // have changed neither.
        ComPtr<IMFMediaBuffer> dest = BufferWith({0xEE}, c.max_length);
        EXPECT_EQ(sample_->CopyToBuffer(dest.Get()), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(ContentOf(dest.Get()), (std::vector<BYTE>{1, 2, 3, 4, 5}));
        } else {
            EXPECT_EQ(ContentOf(dest.Get()), (std::vector<BYTE>{0xEE})) << "left untouched";
        }
    }
    EXPECT_EQ(MF_E_BUFFERTOOSMALL, static_cast<HRESULT>(0xC00D36B1u));
}

TEST_F(SampleTest, ReleasingTheSampleReleasesItsBuffers) {
    ComPtr<IMFMediaBuffer> buffer = BufferWith({1});
    ASSERT_EQ(sample_->AddBuffer(buffer.Get()), S_OK);
    sample_.Reset();
    // The sample is gone by now and Detach gives up the ComPtr's ownership without releasing.
    // Release returns the count that is left, so 0 means that this was the last reference; a
    // reference leaked by the sample would give 1.
    IMFMediaBuffer* raw = buffer.Detach();
    EXPECT_EQ(raw->Release(), 0u) << "the sample held exactly one reference";
}

class BufferTest : public MediaTest {};

TEST_F(BufferTest, LengthsAndLock) {
    ComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(MFCreateMemoryBuffer(100, buffer.GetAddressOf()), S_OK);
    DWORD max_length = 0;
    // Starts at 99 so that the 0 of a new buffer must be written by the call.
    DWORD current = 99;
    EXPECT_EQ(buffer->GetMaxLength(&max_length), S_OK);
    EXPECT_EQ(max_length, 100u);
    EXPECT_EQ(buffer->GetCurrentLength(&current), S_OK);
    EXPECT_EQ(current, 0u);

    struct Case {
        DWORD length;
        HRESULT hr;
        DWORD current_after;
    };
    // The rows run in order on one buffer. 101 is above the maximum of 100 and is refused, so the
    // length stays at the 100 set by the row before; 0 is a valid length.
    const Case cases[] = {{50, S_OK, 50}, {100, S_OK, 100}, {101, E_INVALIDARG, 100}, {0, S_OK, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(buffer->SetCurrentLength(c.length), c.hr);
        EXPECT_EQ(buffer->GetCurrentLength(&current), S_OK);
        EXPECT_EQ(current, c.current_after);
    }
    BYTE* first = nullptr;
    BYTE* second = nullptr;
    ASSERT_EQ(buffer->Lock(&first, &max_length, &current), S_OK);
    EXPECT_EQ(max_length, 100u);
    // The current length is 0 here after the last row, yet the whole maximum length may be
    // written. Index 99 is the last byte.
    first[99] = 0x5A;
    ASSERT_EQ(buffer->Unlock(), S_OK);
    ASSERT_EQ(buffer->Lock(&second, nullptr, nullptr), S_OK);
    EXPECT_EQ(second, first) << "the memory stays put";
    EXPECT_EQ(second[99], 0x5A);
    ASSERT_EQ(buffer->Unlock(), S_OK);
    EXPECT_EQ(buffer->Lock(nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(BufferTest, Alignment) {
    struct Case {
        DWORD alignment;
        HRESULT hr;
        uintptr_t multiple;
    };
    // The alignment constants are masks, one less than the alignment: 64 bytes is 63. The plain
    // number 64 is therefore refused, and so is 5, which is not one less than a power of two. The
    // first row asks for 1 byte and still expects a multiple of 16, the least these buffers give.
    const Case cases[] = {
        {MF_1_BYTE_ALIGNMENT, S_OK, 16},
        {MF_16_BYTE_ALIGNMENT, S_OK, 16},
        {MF_64_BYTE_ALIGNMENT, S_OK, 64},
        {MF_4096_BYTE_ALIGNMENT, S_OK, 4096},
        {5, E_INVALIDARG, 0},
        {64, E_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alignment);
        ComPtr<IMFMediaBuffer> buffer;
        EXPECT_EQ(MFCreateAlignedMemoryBuffer(10, c.alignment, buffer.GetAddressOf()), c.hr);
        if (c.hr != S_OK) {
            EXPECT_EQ(buffer.Get(), nullptr);
            // Must come before the modulo below: the refused rows have a multiple of 0, and there
            // is no buffer to lock.
            continue;
        }
        BYTE* data = nullptr;
        ASSERT_EQ(buffer->Lock(&data, nullptr, nullptr), S_OK);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % c.multiple, 0u);
        buffer->Unlock();
    }
    ComPtr<IMFMediaBuffer> empty;
    ASSERT_EQ(MFCreateMemoryBuffer(0, empty.GetAddressOf()), S_OK);
    BYTE* data = nullptr;
    EXPECT_EQ(empty->Lock(&data, nullptr, nullptr), S_OK);
    // A buffer of zero bytes can still be locked and gives a non-null pointer.
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(MFCreateMemoryBuffer(1, nullptr), E_POINTER);
    EXPECT_EQ(MFCreateSample(nullptr), E_POINTER);
}

}  // namespace
}  // namespace hvx::media::testing
