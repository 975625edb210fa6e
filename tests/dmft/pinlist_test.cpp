// The transform's pin lists: finding and appending pins, the output-to-input map, the
// custom-pin test and the bridge between an input pin and its output pin.
#include <gtest/gtest.h>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "diag/multipinmftutils.h"
#include "dmft_test_support.h"
#include "transform_test_support.h"

namespace {

using dmft_test::kTestSubtypes;
using dmft_test::MakeInputPin;
using dmft_test::MakeOutputPin;
using dmft_test::MakeTransform;
using dmft_test::ModuleTest;
using dmft_test::TestTransform;
using Microsoft::WRL::ComPtr;

// Gives each test a new transform with empty pin lists. The pins are locals of the test bodies, so
// they let go of their references before TearDown runs.
class PinListTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        transform_ = MakeTransform();
    }
    void TearDown() override {
        // Released before the base class tears down, in the reverse of the order in SetUp, so that
        // the transform does not outlive the surroundings it was made in.
        transform_.Reset();
        ModuleTest::TearDown();
    }

    // Looks up the input id that the transform holds for an output id. The starting value 0xFFFF
    // is no id used in these tests, so a call that reported success without writing would still
    // fail the caller's comparison.
    DWORD MappedInput(DWORD outputId) {
        DWORD input = 0xFFFF;
        EXPECT_EQ(transform_->GetInputStreamIdForOutput(outputId, &input), S_OK);
        return input;
    }

    ComPtr<TestTransform> transform_;
};

// Appending does not check for duplicate ids: both input pins numbered 4 are stored and the search
// returns the earlier one. Inputs and outputs are separate lists, which is why id 4 can also name
// an output pin, and why 5 is found among the inputs but not among the outputs.
TEST_F(PinListTest, FindAnswersTheFirstPinWithTheId) {
    ComPtr<CInPin> first = MakeInputPin(transform_.Get(), 4, 0);
    ComPtr<CInPin> second = MakeInputPin(transform_.Get(), 4, 0);
    ComPtr<CInPin> other = MakeInputPin(transform_.Get(), 5, 0);
    ComPtr<COutPin> output = MakeOutputPin(transform_.Get(), 4);
    for (CInPin* pin : {first.Get(), second.Get(), other.Get()}) {
        ASSERT_EQ(transform_->AppendInputPin(pin), S_OK);
    }
    ASSERT_EQ(transform_->AppendOutputPin(output.Get()), S_OK);
    EXPECT_EQ(transform_->FindInputPin(4), first.Get());
    EXPECT_EQ(transform_->FindInputPin(5), other.Get());
    EXPECT_EQ(transform_->FindInputPin(6), nullptr);
    EXPECT_EQ(transform_->FindOutputPin(4), output.Get());
    EXPECT_EQ(transform_->FindOutputPin(5), nullptr);
    EXPECT_EQ(transform_->AppendInputPin(nullptr), E_INVALIDARG);
    EXPECT_EQ(transform_->AppendOutputPin(nullptr), E_INVALIDARG);
    // The refused null pins must not have taken a place, so the counts are still the three inputs
    // and the one output.
    EXPECT_EQ(transform_->InputPinCount(), 3u);
    EXPECT_EQ(transform_->OutputPinCount(), 1u);
}

TEST_F(PinListTest, AppendedPinIsHeldByTheTransform) {
    ComPtr<CInPin> pin = MakeInputPin(transform_.Get(), 1, 0);
    // Appending has to add a reference, or the list would point at a destroyed pin once the caller
    // let go of its own.
    ASSERT_EQ(transform_->AppendInputPin(pin.Get()), S_OK);
    EXPECT_EQ(pin->AddRef(), 3u);  // ours, the list's and this one
    EXPECT_EQ(pin->Release(), 2u);
}

TEST_F(PinListTest, UnmappedOutputHasNoInput) {
    // An arbitrary value to show that a failed lookup leaves the caller's variable alone: it is
    // still 77 afterwards.
    DWORD input = 77;
    EXPECT_EQ(transform_->GetInputStreamIdForOutput(0, &input), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(input, 77u);
    EXPECT_EQ(transform_->GetInputStreamIdForOutput(0, nullptr), E_INVALIDARG);
}

// The successful bridge does four things, each checked in turn: the output pin gets the input's
// three types, it gets a queue, the input pin is connected to it, and output 0 is mapped to input
// 12. The failure tests below check which of these are left undone.
TEST_F(PinListTest, BridgeCopiesTypesCreatesTheQueueConnectsAndMaps) {
    ComPtr<CInPin> in = MakeInputPin(transform_.Get(), 12, 3);
    ComPtr<COutPin> out = MakeOutputPin(transform_.Get(), 0);
    ASSERT_EQ(transform_->BridgeInputPinOutputPin(in.Get(), out.Get()), S_OK);
    // Index by index, so the types have to arrive in the input's order and not just as a set.
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "type " << i);
        ComPtr<IMFMediaType> type;
        ASSERT_EQ(out->GetMediaTypeAt(i, &type), S_OK);
        GUID subtype = GUID_NULL;
        EXPECT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
        EXPECT_EQ(subtype, kTestSubtypes[i]);
    }
    ComPtr<IMFMediaType> past;
    // Three types occupy the indexes 0 to 2, so 3 is the first one past the end. This also shows
    // that no type was added twice.
    EXPECT_EQ(out->GetMediaTypeAt(3, &past), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(past, nullptr);
    EXPECT_TRUE(out->HasQueue());
    ComPtr<COutPin> connected;
    EXPECT_EQ(in->GetConnectedPin(&connected), S_OK);
    EXPECT_EQ(connected.Get(), out.Get());
    EXPECT_EQ(MappedInput(0), 12u);
}

// An input with no types is refused before anything lasting happens: there is no mapping, no queue
// and no connection afterwards.
TEST_F(PinListTest, InputWithoutTypesGetsNoOutput) {
    ComPtr<CInPin> in = MakeInputPin(transform_.Get(), 12, 0);
    ComPtr<COutPin> out = MakeOutputPin(transform_.Get(), 0);
    EXPECT_EQ(transform_->BridgeInputPinOutputPin(in.Get(), out.Get()), MF_E_INVALID_STREAM_DATA);
    DWORD input = 0;
    EXPECT_EQ(transform_->GetInputStreamIdForOutput(0, &input), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_FALSE(out->HasQueue());
    ComPtr<COutPin> connected;
    // Being unconnected is not an error: the call succeeds and hands back null, so callers have to
    // check the pointer as well as the result.
    EXPECT_EQ(in->GetConnectedPin(&connected), S_OK);
    EXPECT_EQ(connected, nullptr);
}

TEST_F(PinListTest, TypeWithoutSubtypeFailsTheBridge) {
    ComPtr<CInPin> in = MakeInputPin(transform_.Get(), 12, 1);
    ComPtr<IMFMediaType> bare;
    // This type has a major type but no subtype. It is appended behind a complete one, so the
    // bridge gets past the first type and fails on the second, with the status of the missing
    // attribute.
    ASSERT_EQ(MFCreateMediaType(&bare), S_OK);
    ASSERT_EQ(bare->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), S_OK);
    ASSERT_EQ(in->AddMediaType(nullptr, bare.Get()), S_OK);
    ComPtr<COutPin> out = MakeOutputPin(transform_.Get(), 0);
    EXPECT_EQ(transform_->BridgeInputPinOutputPin(in.Get(), out.Get()), MF_E_ATTRIBUTENOTFOUND);
    DWORD input = 0;
    // The mapping has to come after the types are copied, or output 0 would now lead to an input
    // whose bridge had failed.
    EXPECT_EQ(transform_->GetInputStreamIdForOutput(0, &input), MF_E_INVALIDSTREAMNUMBER);
}

// Two different output pins share id 3, so each can take its own queue and both bridges succeed.
// The map is keyed by the id, though, and keeps its first entry: output 3 goes on leading to input
// 21, never to 22.
TEST_F(PinListTest, SecondBridgeToAnOutputIdKeepsTheFirstMapping) {
    ComPtr<CInPin> first = MakeInputPin(transform_.Get(), 21, 1);
    ComPtr<CInPin> second = MakeInputPin(transform_.Get(), 22, 1);
    ComPtr<COutPin> out = MakeOutputPin(transform_.Get(), 3);
    ComPtr<COutPin> sameId = MakeOutputPin(transform_.Get(), 3);
    ASSERT_EQ(transform_->BridgeInputPinOutputPin(first.Get(), out.Get()), S_OK);
    ASSERT_EQ(transform_->BridgeInputPinOutputPin(second.Get(), sameId.Get()), S_OK);
    EXPECT_EQ(MappedInput(3), 21u);
}

// Here the same output pin is bridged twice. The second attempt fails because the pin already has
// a queue, and it changes neither that queue nor the mapping made for input 21.
TEST_F(PinListTest, OutputPinTakesOneQueueOnly) {
    ComPtr<CInPin> first = MakeInputPin(transform_.Get(), 21, 1);
    ComPtr<CInPin> second = MakeInputPin(transform_.Get(), 22, 1);
    ComPtr<COutPin> out = MakeOutputPin(transform_.Get(), 3);
    ASSERT_EQ(transform_->BridgeInputPinOutputPin(first.Get(), out.Get()), S_OK);
    EXPECT_EQ(transform_->BridgeInputPinOutputPin(second.Get(), out.Get()), E_UNEXPECTED);
    EXPECT_EQ(MappedInput(3), 21u);
    EXPECT_TRUE(out->HasQueue());
}

TEST_F(PinListTest, BridgeRefusesMissingPins) {
    ComPtr<CInPin> in = MakeInputPin(transform_.Get(), 1, 1);
    ComPtr<COutPin> out = MakeOutputPin(transform_.Get(), 0);
    EXPECT_EQ(transform_->BridgeInputPinOutputPin(nullptr, out.Get()), E_INVALIDARG);
    EXPECT_EQ(transform_->BridgeInputPinOutputPin(in.Get(), nullptr), E_INVALIDARG);
    // The refusal for the missing input pin must come before the valid output pin is touched.
    EXPECT_FALSE(out->HasQueue());
}

// A pin counts as custom for either of two reasons: it was built as a CCustomPin, whatever its
// category, or its stream category is the custom one. The first two rows have one reason each, the
// other three have neither.
TEST_F(PinListTest, CustomInputPins) {
    ComPtr<IMFAttributes> plain;
    ASSERT_EQ(MFCreateAttributes(&plain, 0), S_OK);
    ComPtr<IMFAttributes> custom;
    ASSERT_EQ(MFCreateAttributes(&custom, 1), S_OK);
    ASSERT_EQ(custom->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, CUSTOM_STREAM_CATEGORY), S_OK);
    ComPtr<IMFAttributes> wrongType;
    ASSERT_EQ(MFCreateAttributes(&wrongType, 1), S_OK);
    // Stores a number under the key that should hold a GUID. Reading it as a GUID fails, and the
    // test expects that failure to mean "not custom" with S_OK, not an error.
    ASSERT_EQ(wrongType->SetUINT32(MF_DEVICESTREAM_STREAM_CATEGORY, 1), S_OK);

    struct Case {
        const char* name;
        ComPtr<CInPin> pin;
        BOOL expected;
    };
    Case cases[] = {
        {"custom pin of another category",
         ComPtr<CInPin>(new CCustomPin(plain.Get(), 1, transform_.Get())), TRUE},
        {"input pin of the custom category",
         ComPtr<CInPin>(new CInPin(custom.Get(), 2, transform_.Get())), TRUE},
        {"capture category", MakeInputPin(transform_.Get(), 3, 0), FALSE},
        {"no category", ComPtr<CInPin>(new CInPin(plain.Get(), 4, transform_.Get())), FALSE},
        {"category of another type",
         ComPtr<CInPin>(new CInPin(wrongType.Get(), 5, transform_.Get())), FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither TRUE nor FALSE, so an answer that was never written cannot pass for one of them.
        // After the refused call below it must still be 7.
        BOOL isCustom = 7;
        EXPECT_EQ(IsCustomInputPin(c.pin.Get(), &isCustom), S_OK);
        EXPECT_EQ(isCustom, c.expected);
    }
    BOOL isCustom = 7;
    EXPECT_EQ(IsCustomInputPin(nullptr, &isCustom), E_INVALIDARG);
    EXPECT_EQ(isCustom, 7);
    EXPECT_EQ(IsCustomInputPin(cases[0].pin.Get(), nullptr), E_INVALIDARG);
}

}  // namespace
