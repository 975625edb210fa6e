// The simulated camera's kernel-streaming filter, driven with hand-built requests: unit
// discovery, unit information, basic support, length queries, control reads and writes,
// camera controls, events, methods, the request log and fault rules.
#include <gtest/gtest.h>

#include "hvx/guids.h"
#include "hvx/kernel.h"
#include "sim_test_util.h"

namespace {

using namespace simtest;
using hvx::sim::CameraProfile;
using hvx::sim::DefaultCameraProfile;
using hvx::sim::ExtensionUnit;
using hvx::sim::kExtendedUnit;
using hvx::sim::kVendorCommandUnit;
using hvx::sim::RequestKind;

// The 0x8007 prefix is how an HRESULT carries a Win32 error code. The literals are unsigned
// because they exceed LONG's range, so the cast brings them to the signed HRESULT that the calls
// return and the comparisons use.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);
constexpr HRESULT kSetNotFound = static_cast<HRESULT>(0x80070492);
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x800700EA);
constexpr HRESULT kTooSmall = static_cast<HRESULT>(0x8007007A);
constexpr HRESULT kInvalidFunction = static_cast<HRESULT>(0x80070001);

// {7C1D5E20-3A84-4F6B-B912-6E0F8A4D2C57} as the descriptor carries it.
const Bytes kVendorGuidBytes = Hex({0x20, 0x5E, 0x1D, 0x7C, 0x84, 0x3A, 0x6B, 0x4F, 0xB9, 0x12,
                                    0x6E, 0x0F, 0x8A, 0x4D, 0x2C, 0x57});

class KsTest : public CameraFixture {
  protected:
    // The base fixture has to be set up before a camera can be built. Tests that need another
    // device call Build again, which replaces this default camera.
    void SetUp() override {
        CameraFixture::SetUp();
        Build(DefaultCameraProfile());
    }
};

// The probe uses property id 0 with the set-support flag, so it asks about the property set at a
// node and not about a control.
TEST_F(KsTest, SetSupportProbeAnswersOnlyAtTheUnitsNode) {
    // The default topology has 7 nodes: the vendor unit at 3, the extended unit at 4.
    struct Row {
        ULONG node;
        HRESULT expected;
    };
    // Two refusals are told apart. Nodes 0 to 6 exist, so a node that lacks the set answers
    // kSetNotFound, and node 4 does so although it carries a unit of its own. Nodes 7 and 11 lie
    // past the last of the 7 nodes and answer kNotFound.
    const Row rows[] = {
        {0, kSetNotFound}, {1, kSetNotFound}, {2, kSetNotFound}, {3, S_OK},       {4, kSetNotFound},
        {5, kSetNotFound}, {6, kSetNotFound}, {7, kNotFound},    {11, kNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.node);
        // The probe offers a 4-byte buffer even though the answer is the status alone, so the zero
        // byte count checked below shows that a successful probe also writes nothing.
        const Reply reply =
            Send(filter_.Get(),
                 NodeRequest(kVendorCommandUnit, 0, KSPROPERTY_TYPE_SETSUPPORT, row.node), 4);
        EXPECT_EQ(reply.hr, row.expected);
        EXPECT_EQ(reply.returned, 0u);
    }
}

TEST_F(KsTest, UnitInformationIsTheDescriptorFromItsGuidOn) {
    // The expected reply is 16 GUID bytes plus 7 more, 23 in all. Control id n sets bit n - 1 of
    // the bitmap: ids 1 and 2 give 0x03 in the first byte, ids 10 and 11 give bits 9 and 10, which
    // is 0x06 in the second.
    Bytes expected = kVendorGuidBytes;
    // 4 controls, 1 input pin (source 2), a 2-byte bitmap with ids 1, 2, 10, 11, iExtension.
    for (uint8_t b : Hex({0x04, 0x01, 0x02, 0x02, 0x03, 0x06, 0x00})) {
        expected.push_back(b);
    }
    // The 64-byte buffer is larger than the descriptor on purpose. The byte after the 23 returned
    // ones must still hold the 0xCC fill, which proves that the filter stops at the descriptor's
    // end.
    const Reply reply = NodeGet(filter_.Get(), kVendorCommandUnit, 0, 3, 64);
    ASSERT_EQ(reply.hr, S_OK);
    ASSERT_EQ(reply.returned, expected.size());
    EXPECT_EQ(Bytes(reply.data.begin(), reply.data.begin() + 23), expected);
    EXPECT_EQ(reply.data[23], 0xCC);  // nothing written past the descriptor

    // No buffer at all is a size query: it fails with kMoreData but reports the 23 bytes needed. A
    // buffer that exists but is one byte short is a different case and gets kTooSmall.
    const Reply size = NodeGet(filter_.Get(), kVendorCommandUnit, 0, 3, 0);
    EXPECT_EQ(size.hr, kMoreData);
    EXPECT_EQ(size.returned, 23u);
    EXPECT_EQ(NodeGet(filter_.Get(), kVendorCommandUnit, 0, 3, 22).hr, kTooSmall);
}

TEST_F(KsTest, BitmapOfThreeBytesCarriesIdsOneFourAndSeventeen) {
    CameraProfile profile = DefaultCameraProfile();
    // The reference points into the local copy of the profile, so the change has to come before
    // Build. The rest of the vendor unit keeps its default values.
    ExtensionUnit& unit = profile.units[0];
    // The highest id decides the bitmap's size. Id 17 is bit 16 and needs a third byte (0x01), ids
    // 1 and 4 are bits 0 and 3 (0x09), and the byte for ids 9 to 16 stays 0. The reply is then 16
    // + 4 + 3 + 1 = 24 bytes.
    unit.controls = {{1, 2, 3, {}}, {4, 4, 1, {}}, {17, 8, 2, {}}};
    Build(profile);
    const Reply reply = NodeGet(filter_.Get(), kVendorCommandUnit, 0, 3, 64);
    ASSERT_EQ(reply.hr, S_OK);
    ASSERT_EQ(reply.returned, 24u);
    // bNumControls 3, one source (2), bControlSize 3, bmControls 09 00 01, iExtension.
    EXPECT_EQ(Bytes(reply.data.begin() + 16, reply.data.begin() + 24),
              Hex({0x03, 0x01, 0x02, 0x03, 0x09, 0x00, 0x01, 0x00}));
}

TEST_F(KsTest, BasicSupportReportsAccessFlags) {
    struct Row {
        ULONG id;
        HRESULT expected;
        ULONG access;
    };
    // Access 3 is the get flag (1) plus the set flag (2), and 1 is a control that can be read but
    // not written. Id 3 falls in a gap between the unit's controls and id 32 lies above them; both
    // are refused in the same way.
    const Row rows[] = {
        {1, S_OK, 3},  {2, S_OK, 1},      {10, S_OK, 3},
        {11, S_OK, 1}, {3, kNotFound, 0}, {32, kNotFound, 0},
    };
    // A 4-byte buffer has room for a single ULONG, so basic support answers with the access flags
    // alone, in little-endian order.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const Reply reply =
            Send(filter_.Get(),
                 NodeRequest(kVendorCommandUnit, row.id, KSPROPERTY_TYPE_BASICSUPPORT, 3), 4);
        EXPECT_EQ(reply.hr, row.expected);
        if (row.expected == S_OK) {
            EXPECT_EQ(reply.returned, 4u);
            EXPECT_EQ(reply.data, Hex({static_cast<int>(row.access), 0, 0, 0}));
        }
    }
    // A buffer for the whole description gets it; none asks for its size.
    const auto request = NodeRequest(kVendorCommandUnit, 10, KSPROPERTY_TYPE_BASICSUPPORT, 3);
    // With 40 bytes the reply is a whole KSPROPERTY_DESCRIPTION. Its first ULONG repeats the
    // access flags and its second gives the description's total size, here 40 because this control
    // reports no ranges or defaults after it.
    const Reply full = Send(filter_.Get(), request, 40);
    ASSERT_EQ(full.hr, S_OK);
    EXPECT_EQ(full.returned, 40u);
    EXPECT_EQ(Bytes(full.data.begin(), full.data.begin() + 8), Hex({3, 0, 0, 0, 40, 0, 0, 0}));
    const Reply size = Send(filter_.Get(), request, 0);
    EXPECT_EQ(size.hr, kMoreData);
    EXPECT_EQ(size.returned, 40u);
}

TEST_F(KsTest, LengthQueryWithoutBufferReportsTheControlsLength) {
    struct Row {
        ULONG id;
        ULONG length;
    };
    // Asking with a zero-length buffer is how a caller learns a control's length before it
    // allocates. The status is a failure code, yet the byte count is valid and must be used.
    for (const Row row : {Row{1, 2}, Row{2, 4}, Row{10, 8}, Row{11, 8}}) {
        SCOPED_TRACE(row.id);
        const Reply reply = NodeGet(filter_.Get(), kVendorCommandUnit, row.id, 3, 0);
        EXPECT_EQ(reply.hr, kMoreData);
        EXPECT_EQ(reply.returned, row.length);
    }
    // The extended unit at node 4 follows the same rule, with a control of 32 bytes.
    const Reply extended = NodeGet(filter_.Get(), kExtendedUnit, 30, 4, 0);
    EXPECT_EQ(extended.hr, kMoreData);
    EXPECT_EQ(extended.returned, 32u);
}

TEST_F(KsTest, ControlWritesAndReadsMoveExactlyTheControlsLength) {
    EXPECT_EQ(NodeSet(filter_.Get(), kVendorCommandUnit, 1, 3, Hex({0xAB, 0xCD})).hr, S_OK);
    // The buffer is longer than the 2-byte control. The read still succeeds, returns 2 bytes and
    // leaves the third at its 0xCC fill, so a read accepts a larger buffer where a write, below,
    // must match the length exactly.
    const Reply read = NodeGet(filter_.Get(), kVendorCommandUnit, 1, 3, 16);
    ASSERT_EQ(read.hr, S_OK);
    EXPECT_EQ(read.returned, 2u);
    EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + 3), Hex({0xAB, 0xCD, 0xCC}));

    // The value is also fetched from the camera object directly, so the test does not rely on the
    // filter's read path to confirm its write path.
    Bytes stored;
    ASSERT_EQ(camera_->GetUnitControl(kVendorCommandUnit, 1, &stored), S_OK);
    EXPECT_EQ(stored, Hex({0xAB, 0xCD}));

    // Refusals leave the stored value alone.
    struct Row {
        const char* what;
        Reply reply;
        HRESULT expected;
    };
    // The requests run while this array is initialized, in the order of the rows and before the
    // first check. The value comparison after the loop therefore covers all of the refused writes
    // together. The read-only row sends the full 4 bytes of control 2, so its length cannot be the
    // reason for the refusal.
    const Row rows[] = {
        {"short write", NodeSet(filter_.Get(), kVendorCommandUnit, 1, 3, Hex({0x11})), kTooSmall},
        {"long write", NodeSet(filter_.Get(), kVendorCommandUnit, 1, 3, Hex({1, 2, 3})),
         E_INVALIDARG},
        {"short read", NodeGet(filter_.Get(), kVendorCommandUnit, 1, 3, 1), kTooSmall},
        {"write of a read-only control",
         NodeSet(filter_.Get(), kVendorCommandUnit, 2, 3, Hex({1, 2, 3, 4})), kInvalidFunction},
        {"unknown control", NodeGet(filter_.Get(), kVendorCommandUnit, 3, 3, 8), kNotFound},
        {"wrong node", NodeGet(filter_.Get(), kVendorCommandUnit, 1, 4, 2), kSetNotFound},
        {"without the topology flag",
         Send(filter_.Get(), KSPROPERTY{kVendorCommandUnit, 1, KSPROPERTY_TYPE_GET}, 2),
         kSetNotFound},
        {"unit information written", NodeSet(filter_.Get(), kVendorCommandUnit, 0, 3, Hex({0})),
         kInvalidFunction},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.reply.hr, row.expected);
        // A refused request reports no bytes, unlike a size query, which fails with a byte count.
        EXPECT_EQ(row.reply.returned, 0u);
    }
    ASSERT_EQ(camera_->GetUnitControl(kVendorCommandUnit, 1, &stored), S_OK);
    EXPECT_EQ(stored, Hex({0xAB, 0xCD}));
}

TEST_F(KsTest, ExtendedUnitControlTakesLittleEndianValue) {
    EXPECT_EQ(NodeSet(filter_.Get(), kExtendedUnit, 25, 4, Hex({3, 0, 0, 0})).hr, S_OK);
    Bytes stored;
    ASSERT_EQ(camera_->GetUnitControl(kExtendedUnit, 25, &stored), S_OK);
    EXPECT_EQ(stored, Hex({3, 0, 0, 0}));
    // The camera also keeps the payloads written to a control. The list has exactly one entry
    // here, so the single request was recorded once and with the bytes as sent.
    EXPECT_EQ(camera_->ControlWrites(kExtendedUnit, 25), std::vector<Bytes>{Hex({3, 0, 0, 0})});
}

// Builds a request for the camera control set. The same structure serves twice: it is the request
// header and, for a write, also the data, where Value is read from behind the embedded KSPROPERTY.
// Manual is the flag a write of Value needs to state how the value is to be used.
KSPROPERTY_CAMERACONTROL_S CameraControl(ULONG id, ULONG flags, LONG value = 0) {
    KSPROPERTY_CAMERACONTROL_S request{};
    request.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    request.Property.Id = id;
    request.Property.Flags = flags;
    request.Value = value;
    request.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    return request;
}

// Copies the whole structure, header and trailing padding included, because the data buffer of a
// camera control has the same 40-byte layout as the request.
Bytes AsBytes(const KSPROPERTY_CAMERACONTROL_S& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof(value));
}

TEST_F(KsTest, PrivacyControlReadsAndWrites) {
    const auto get = CameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, KSPROPERTY_TYPE_GET);
    Reply reply = Send(filter_.Get(), get, sizeof(KSPROPERTY_CAMERACONTROL_S));
    ASSERT_EQ(reply.hr, S_OK);
    // The 40 bytes are 24 for KSPROPERTY, 12 for the value, flags and capabilities, and 4 of
    // padding to an 8-byte boundary. The assertion also guards the memcpy below, which needs that
    // many bytes in the reply.
    ASSERT_EQ(reply.returned, 40u);
    KSPROPERTY_CAMERACONTROL_S answer;
    std::memcpy(&answer, reply.data.data(), sizeof(answer));
    EXPECT_EQ(answer.Value, 0);
    // Flag 2 is manual. The capabilities hold the same bit and no other, so the privacy control
    // offers no automatic mode.
    EXPECT_EQ(answer.Flags, 2u);
    EXPECT_EQ(answer.Capabilities, 2u);

    const auto set = CameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, KSPROPERTY_TYPE_SET, 1);
    EXPECT_EQ(Send(filter_.Get(), set, sizeof(set), AsBytes(set)).hr, S_OK);
    // The start value of -1 is outside the control's range, so a call that succeeded without
    // storing anything would be noticed.
    int32_t value = -1;
    ASSERT_EQ(camera_->GetCameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, &value), S_OK);
    EXPECT_EQ(value, 1);

    struct Row {
        const char* what;
        KSPROPERTY_CAMERACONTROL_S request;
        ULONG length;
        HRESULT expected;
    };
    // Ids 8 and 3 are privacy and zoom. Privacy accepts 0 and 1, so 2 is above its range. Zoom 105
    // is inside 100..400 but lies between the steps 100 and 110. The 20-byte row has a valid value
    // and fails for its length alone.
    const Row rows[] = {
        {"above the range", CameraControl(8, KSPROPERTY_TYPE_SET, 2), 40, E_INVALIDARG},
        {"off the zoom step", CameraControl(3, KSPROPERTY_TYPE_SET, 105), 40, E_INVALIDARG},
        {"short data", CameraControl(8, KSPROPERTY_TYPE_SET, 0), 20, kTooSmall},
        {"unknown id", CameraControl(7, KSPROPERTY_TYPE_GET), 40, kNotFound},
        {"size query", CameraControl(8, KSPROPERTY_TYPE_GET), 0, kMoreData},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Send(filter_.Get(), row.request, row.length, AsBytes(row.request)).hr,
                  row.expected);
    }
    // Two of the refused rows were writes to privacy, with the values 2 and 0. The value must
    // still be the 1 written before them.
    ASSERT_EQ(camera_->GetCameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, &value), S_OK);
    EXPECT_EQ(value, 1);
    // The extended unit's set belongs to a node. A plain KSPROPERTY carries no node, so the filter
    // itself does not know the set, even with an id that exists in the camera control set.
    KSPROPERTY unknown_set{kExtendedUnit, 8, KSPROPERTY_TYPE_GET};
    EXPECT_EQ(Send(filter_.Get(), unknown_set, 40).hr, kSetNotFound);
}

TEST_F(KsTest, RangedControlDescribesItsRangeAndDefault) {
    // Zoom: 100..400 in steps of 10, default 100.
    const auto basic = CameraControl(3, KSPROPERTY_TYPE_BASICSUPPORT);
    // A ranged control needs 72 bytes: the 40-byte description, a 16-byte members header and a
    // 16-byte stepping. The stepping holds the step 10, a reserved zero, the minimum 100 and the
    // maximum 0x0190, which is 400.
    Reply reply = Send(filter_.Get(), basic, 72);
    ASSERT_EQ(reply.hr, S_OK);
    ASSERT_EQ(reply.returned, 72u);
    const Bytes expected_tail = Hex({
        3, 0, 0, 0, 72, 0, 0, 0,  // access, description size
    });
    EXPECT_EQ(Bytes(reply.data.begin(), reply.data.begin() + 8), expected_tail);
    // Members header (stepped ranges, 16 bytes, one) and the stepping.
    EXPECT_EQ(Bytes(reply.data.begin() + 40, reply.data.end()),
              Hex({2,  0, 0, 0, 16, 0, 0, 0, 1,   0, 0, 0, 0,    0, 0, 0,  //
                   10, 0, 0, 0, 0,  0, 0, 0, 100, 0, 0, 0, 0x90, 1, 0, 0}));

    // The default value comes as a members list too: 40 bytes of description, a 16-byte header
    // that announces one 4-byte value marked as a default, and the value 100, which makes 60.
    const auto defaults = CameraControl(3, KSPROPERTY_TYPE_DEFAULTVALUES);
    reply = Send(filter_.Get(), defaults, 60);
    ASSERT_EQ(reply.hr, S_OK);
    ASSERT_EQ(reply.returned, 60u);
    EXPECT_EQ(Bytes(reply.data.begin() + 40, reply.data.end()),
              Hex({3, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0}));
}

// The structure borrows the handle, so the caller closes it. It also identifies the registration:
// the test disables the event by passing this same structure again, so it has to outlive the
// enabled event.
KSEVENTDATA EventData(HANDLE handle) {
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = handle;
    return data;
}

TEST_F(KsTest, PrivacyEventSignalsWhenTheSwitchMoves) {
    // An auto-reset event that starts unsignaled. A successful wait consumes the signal, so each
    // later timeout shows that no new one arrived.
    HANDLE signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(signal, nullptr);
    KSEVENT privacy{PROPSETID_VIDCAP_CAMERACONTROL, 8, KSEVENT_TYPE_ENABLE};
    KSEVENTDATA data = EventData(signal);
    ULONG returned = 0;
    ASSERT_EQ(filter_->KsEvent(&privacy, sizeof(privacy), &data, sizeof(data), &returned), S_OK);
    EXPECT_EQ(camera_->EnabledEventCount(), 1u);

    // A timeout of 0 polls without waiting. The signal must therefore already be set when
    // SetCameraControl returns.
    EXPECT_EQ(WaitForSingleObject(signal, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_EQ(camera_->SetCameraControl(8, 1), S_OK);
    EXPECT_EQ(WaitForSingleObject(signal, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_EQ(camera_->SetCameraControl(8, 1), S_OK);  // no change, no signal
    EXPECT_EQ(WaitForSingleObject(signal, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A null event request with the original data means disable. The second attempt finds no
    // registration and is refused, and the later change of the switch must not reach the handle
    // any more.
    EXPECT_EQ(filter_->KsEvent(nullptr, 0, &data, sizeof(data), &returned), S_OK);
    EXPECT_EQ(camera_->EnabledEventCount(), 0u);
    EXPECT_EQ(filter_->KsEvent(nullptr, 0, &data, sizeof(data), &returned), kNotFound);
    ASSERT_EQ(camera_->SetCameraControl(8, 0), S_OK);
    EXPECT_EQ(WaitForSingleObject(signal, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    struct Row {
        const char* what;
        KSEVENT event;
        HRESULT expected;
    };
    const Row rows[] = {
        {"zoom raises no event",
         {PROPSETID_VIDCAP_CAMERACONTROL, 3, KSEVENT_TYPE_ENABLE},
         kNotFound},
        {"unknown set", {kExtendedUnit, 8, KSEVENT_TYPE_ENABLE}, kSetNotFound},
        {"support query", {PROPSETID_VIDCAP_CAMERACONTROL, 8, KSEVENT_TYPE_BASICSUPPORT}, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // KsEvent takes a pointer to a mutable event and the rows are const, so each call gets its
        // own copy.
        KSEVENT event = row.event;
        EXPECT_EQ(filter_->KsEvent(&event, sizeof(event), &data, sizeof(data), &returned),
                  row.expected);
    }
    // The support query succeeded without enabling anything, and the refused rows left no
    // registration behind. The handle can be closed because no event refers to it.
    EXPECT_EQ(camera_->EnabledEventCount(), 0u);
    CloseHandle(signal);
}

TEST_F(KsTest, MethodsAreAnsweredAndLogged) {
    KSMETHOD method{kExtendedUnit, 5, KSMETHOD_TYPE_SEND};
    Bytes payload = Hex({1, 2, 3});
    // The start value of 7 shows that a refused method resets the byte count to 0 instead of
    // leaving it alone.
    ULONG returned = 7;
    EXPECT_EQ(filter_->KsMethod(&method, sizeof(method), payload.data(), 3, &returned),
              kSetNotFound);
    EXPECT_EQ(returned, 0u);

    CameraProfile profile = DefaultCameraProfile();
    profile.methods = {{kExtendedUnit, 5}};
    // Build makes a new camera with an empty log. The method sent before it is therefore not among
    // the two entries counted below.
    Build(profile);
    EXPECT_EQ(filter_->KsMethod(&method, sizeof(method), payload.data(), 3, &returned), S_OK);
    // The set is known now but the id is not, so the error changes from kSetNotFound to kNotFound.
    // The refused call is still logged, with the status the caller got.
    method.Id = 6;
    EXPECT_EQ(filter_->KsMethod(&method, sizeof(method), payload.data(), 3, &returned), kNotFound);

    const auto log = camera_->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, RequestKind::kMethod);
    EXPECT_EQ(log[0].id, 5u);
    EXPECT_EQ(log[0].data_in, payload);
    EXPECT_EQ(log[0].status, S_OK);
    EXPECT_EQ(log[1].status, kNotFound);
}

TEST_F(KsTest, LogRecordsEveryRequestWithItsBytes) {
    const KSP_NODE write = NodeRequest(kVendorCommandUnit, 1, KSPROPERTY_TYPE_SET, 3);
    ASSERT_EQ(Send(filter_.Get(), write, 2, Hex({0x12, 0x34})).hr, S_OK);
    ASSERT_EQ(NodeGet(filter_.Get(), kVendorCommandUnit, 1, 3, 2).hr, S_OK);
    // Node 5 has no vendor unit. The request is sent to show that failures are logged with the
    // node they asked for.
    ASSERT_EQ(NodeGet(filter_.Get(), kVendorCommandUnit, 1, 5, 2).hr, kSetNotFound);

    // A request through the stream's IKsControl names the stream.
    ComPtr<IMFDeviceTransform> source;
    ASSERT_EQ(camera_->GetSource(IID_IMFDeviceTransform, &source), S_OK);
    ComPtr<IMFAttributes> store;
    // The attribute store of output stream 0 also answers for IKsControl. Requests sent through it
    // reach the same unit, but the log marks them with stream 0, where the filter's own requests
    // carry -1.
    ASSERT_EQ(source->GetOutputStreamAttributes(0, &store), S_OK);
    ComPtr<IKsControl> pin;
    ASSERT_EQ(store.As(&pin), S_OK);
    ASSERT_EQ(NodeGet(pin.Get(), kVendorCommandUnit, 1, 3, 2).hr, S_OK);

    const auto log = camera_->Log();
    ASSERT_EQ(log.size(), 4u);
    // The log must hold the request structure byte for byte, so it is compared with the raw
    // KSP_NODE and not with its fields.
    const auto* raw = reinterpret_cast<const uint8_t*>(&write);
    EXPECT_EQ(log[0].sequence, 1u);
    EXPECT_EQ(log[0].kind, RequestKind::kPropertySet);
    EXPECT_EQ(log[0].request, Bytes(raw, raw + sizeof(write)));
    EXPECT_EQ(log[0].node, 3u);
    EXPECT_EQ(log[0].data_in, Hex({0x12, 0x34}));
    EXPECT_EQ(log[0].stream, -1);
    EXPECT_EQ(log[0].requester, hvx::sim::CurrentRequester());
    EXPECT_EQ(log[1].kind, RequestKind::kPropertyGet);
    EXPECT_EQ(log[1].data_out, Hex({0x12, 0x34}));
    EXPECT_EQ(log[1].bytes_returned, 2u);
    EXPECT_EQ(log[2].status, kSetNotFound);
    EXPECT_EQ(log[2].node, 5u);
    EXPECT_EQ(log[3].stream, 0);
    // Control 1 was read several times and written once. ControlWrites picks out the payloads of
    // the writes, so one entry is expected.
    EXPECT_EQ(camera_->ControlWrites(kVendorCommandUnit, 1), std::vector<Bytes>{Hex({0x12, 0x34})});

    camera_->ClearLog();
    EXPECT_TRUE(camera_->Log().empty());
}

TEST_F(KsTest, FaultRulesFailTheChosenRequests) {
    using hvx::sim::FaultRule;
    using hvx::sim::KindBit;
    constexpr HRESULT kStall = static_cast<HRESULT>(0x8007001F);
    struct Row {
        const char* what;
        FaultRule rule;
        std::vector<HRESULT> expected;  // five reads of vendor control 1 at node 3
    };
    // A rule's first member is a mask of request kinds, one bit for each kind, so one rule can
    // cover several kinds.
    const uint32_t get = KindBit(RequestKind::kPropertyGet);
    // The values after the mask are the set, id, node and stream to match, then the first matching
    // request to fail, how many to fail, and the status. An empty filter matches anything and a
    // count of 0 has no end: from 3 with count 0 fails reads 3, 4 and 5, while from 1 with count 2
    // fails reads 1 and 2.
    const Row rows[] = {
        {"second read",
         {get, kVendorCommandUnit, 1u, {}, {}, 2, 1, kStall},
         {S_OK, kStall, S_OK, S_OK, S_OK}},
        {"every read from the third",
         {get, {}, {}, {}, {}, 3, 0, kStall},
         {S_OK, S_OK, kStall, kStall, kStall}},
        {"two reads from the first",
         {get, {}, {}, 3u, {}, 1, 2, E_FAIL},
         {E_FAIL, E_FAIL, S_OK, S_OK, S_OK}},
        {"another node", {get, {}, {}, 4u, {}, 1, 0, kStall}, {S_OK, S_OK, S_OK, S_OK, S_OK}},
        {"another id", {get, {}, 2u, {}, {}, 1, 0, kStall}, {S_OK, S_OK, S_OK, S_OK, S_OK}},
        {"writes only",
         {KindBit(RequestKind::kPropertySet), {}, {}, {}, {}, 1, 0, kStall},
         {S_OK, S_OK, S_OK, S_OK, S_OK}},
        {"a stream's requests",
         {get, {}, {}, {}, 0u, 1, 0, kStall},
         {S_OK, S_OK, S_OK, S_OK, S_OK}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Without this the rules of earlier rows would stay active and fail reads that this row
        // expects to succeed.
        camera_->ClearFaults();
        camera_->InjectFault(row.rule);
        for (size_t i = 0; i < row.expected.size(); ++i) {
            SCOPED_TRACE(i);
            const Reply reply = NodeGet(filter_.Get(), kVendorCommandUnit, 1, 3, 2);
            EXPECT_EQ(reply.hr, row.expected[i]);
            // A request that a rule fails returns no bytes, although the control itself could have
            // delivered its 2.
            EXPECT_EQ(reply.returned, row.expected[i] == S_OK ? 2u : 0u);
        }
    }
    // The log shows the status the caller saw.
    EXPECT_EQ(camera_->Log()[1].status, kStall);
}

}  // namespace
