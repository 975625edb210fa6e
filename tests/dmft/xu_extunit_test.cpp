// Extension units against the simulated camera: discovery, the control table, reads and
// writes with their checks, the dummy unit, and unit information a device cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "xu/extunit.h"
#include "xu_test_support.h"

namespace {

using dmft_test::CameraTest;
using dmft_test::kTestUnitGuid;
using dmft_test::kTestUnitNode;
using dmft_test::TestControl;
using hvx::sim::kAccessGet;
using hvx::sim::kAccessSet;

// This is the HRESULT form of ERROR_NOT_FOUND (0x490, or 1168). A unit answers it for a control it
// has no usable record of, or one that lacks the access asked for; a bad buffer gives E_FAIL
// instead.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);
// Discovery's bound: 12 probes, one information read, two requests per control.
constexpr size_t kDiscoveryRequestBound = 12 + 1 + 2 * 32;

class ExtUnitTest : public CameraTest {
  protected:
    // A constructor cannot return a result, so discovery reports through status. The object exists
    // even when discovery failed, and its calls then answer with errors. Start() has to come
    // first, as it does in each test that uses this.
    std::unique_ptr<ExtUnitBase> MakeUnit(const GUID& guid, HRESULT* status) {
        return std::make_unique<ExtUnitBase>(ks_control_.Get(), guid, status);
    }
};

TEST_F(ExtUnitTest, VendorUnitAtNodeThreeIsProbedInOrderAndAddressedThere) {
    Start();
    // The starting value differs from the expected one here and in the other tests, so a
    // constructor that never wrote its status would be noticed.
    HRESULT status = E_UNEXPECTED;
    auto unit = MakeUnit(kVendorXuGuid, &status);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(unit->NodeId(), 3u);

    const auto requests = UnitRequests(kVendorXuGuid);
    // Entries 0 to 4 are read below without further checks, so a shorter log has to end the test
    // here.
    ASSERT_GE(requests.size(), 5u);
    // Nodes are tried upwards from 0 and the search ends at the first that answers, so a unit at
    // node 3 costs four probes.
    for (uint32_t node = 0; node <= 3; ++node) {
        SCOPED_TRACE(node);
        // 0x10000100 is KSPROPERTY_TYPE_TOPOLOGY with KSPROPERTY_TYPE_SETSUPPORT: it asks whether
        // the node supports the set at all, which is why the property id is 0.
        EXPECT_EQ(requests[node].flags, 0x10000100u);
        EXPECT_EQ(requests[node].id, 0u);
        EXPECT_EQ(requests[node].node, node);
        EXPECT_EQ(requests[node].data_length, 4u);
    }
    // The same topology flag with KSPROPERTY_TYPE_GET. The descriptor's length is not asked for
    // first; a fixed buffer of 64 bytes is offered.
    EXPECT_EQ(requests[4].flags, 0x10000001u);  // the unit information
    EXPECT_EQ(requests[4].data_length, 64u);
    // From the information read on, requests go to the node that answered. One sent elsewhere
    // would reach another unit or none.
    for (size_t i = 4; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].node, 3u);
    }
    // 4 probes, the information, two requests for each of the 4 controls.
    EXPECT_EQ(requests.size(), 4u + 1u + 2u * 4u);
    // The bound is 77 requests, and this unit takes 13.
    EXPECT_LE(requests.size(), kDiscoveryRequestBound);

    // Two requests fill a record: basic support gives the access flags, and a length query gives
    // the length.
    EXPECT_EQ(unit->ControlRecord(10).accessFlags, kAccessGet | kAccessSet);
    EXPECT_EQ(unit->ControlRecord(10).length, 8u);
    EXPECT_EQ(unit->ControlRecord(11).accessFlags, kAccessGet);
    EXPECT_EQ(unit->ControlRecord(2).length, 4u);

    // Discovery's requests are dropped from the log, so the single entry expected below is the
    // read itself. The length is already on record and is not asked for again.
    camera_->ClearLog();
    BYTE value[4] = {};
    EXPECT_EQ(unit->ReadControl(2, value, sizeof(value)), S_OK);
    const auto reads = camera_->Log();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].node, 3u);
    EXPECT_EQ(reads[0].flags, 0x10000001u);
    EXPECT_EQ(std::vector<BYTE>(value, value + 4), (std::vector<BYTE>{1, 0, 0, 0}));
}

TEST_F(ExtUnitTest, MissingUnitProbesTwelveNodesAndFails) {
    Start();
    HRESULT status = S_OK;
    auto unit = MakeUnit(kTestUnitGuid, &status);
    EXPECT_EQ(status, E_FAIL);
    const auto requests = UnitRequests(kTestUnitGuid);
    // Nodes 0 to 11 are each tried once. No information read follows, because no node answered.
    ASSERT_EQ(requests.size(), 12u);
    for (uint32_t node = 0; node < 12; ++node) {
        EXPECT_EQ(requests[node].node, node);
    }
    BYTE buffer[8] = {};
    // With no unit found the control table stays empty, so the call fails on the lookup even
    // though the buffer is good.
    EXPECT_EQ(unit->ReadControl(1, buffer, sizeof(buffer)), kNotFound);
}

TEST_F(ExtUnitTest, BitmapEnumeratesDeclaredControlsOnly) {
    struct Row {
        const char* name;
        std::vector<uint8_t> bitmap;
        std::set<uint32_t> probed;
    };
    // Bit n of the bitmap, counted from the lowest bit of the first byte, declares control n + 1.
    // 0x09 sets bits 0 and 3, giving controls 1 and 4, and 0x01 in the third byte sets bit 16,
    // giving control 17.
    const Row rows[] = {
        {"09 00 01", {0x09, 0x00, 0x01}, {1, 4, 17}},
        // Control 18 is set too, but three controls were found before it.
        {"09 00 03", {0x09, 0x00, 0x03}, {1, 4, 17}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The profile is rebuilt for each row; otherwise the test unit of the row before would
        // still be in it. Changes have to be made before Start(), which builds the camera from it.
        profile_ = hvx::sim::DefaultCameraProfile();
        auto& unit_profile = AddTestUnit(
            {TestControl(1, 1), TestControl(4, 2), TestControl(17, 4), TestControl(18, 1)});
        unit_profile.controls_bitmap = row.bitmap;
        unit_profile.num_controls = 3;
        Start();
        HRESULT status = E_UNEXPECTED;
        auto unit = MakeUnit(kTestUnitGuid, &status);
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(unit->NodeId(), kTestUnitNode);
        std::set<uint32_t> probed;
        for (const auto& entry : UnitRequests(kTestUnitGuid)) {
            // The node probes and the information read use id 0, so any other id belongs to a
            // control. A set is used because each control is asked about twice.
            if (entry.id != 0) {
                probed.insert(entry.id);
            }
        }
        EXPECT_EQ(probed, row.probed);
        EXPECT_EQ(unit->ControlRecord(1).length, 1u);
        EXPECT_EQ(unit->ControlRecord(4).length, 2u);
        EXPECT_EQ(unit->ControlRecord(17).length, 4u);
        // The device does have control 18, but it was never probed, so its record stays empty.
        EXPECT_EQ(unit->ControlRecord(18).accessFlags, 0u);
        // The unit holds a reference to the filter interface, so it goes first, then the test's
        // own reference, and the camera behind both goes last.
        unit.reset();
        ks_control_.Reset();
        camera_.reset();
    }
}

TEST_F(ExtUnitTest, DeclaredControlTheUnitLacksIsAbsent) {
    auto& unit_profile = AddTestUnit({TestControl(1, 2)});
    unit_profile.controls_bitmap = std::vector<uint8_t>{0x03};  // declares 1 and 2
    unit_profile.num_controls = 2;
    Start();
    HRESULT status = E_UNEXPECTED;
    // The requests for control 2 fail because the device has no such control. That empties its
    // record only: construction succeeds and control 1 stays usable.
    auto unit = MakeUnit(kTestUnitGuid, &status);
    EXPECT_EQ(status, S_OK);
    BYTE buffer[8] = {};
    EXPECT_EQ(unit->ReadControl(2, buffer, sizeof(buffer)), kNotFound);
    EXPECT_EQ(unit->WriteControl(2, buffer, sizeof(buffer)), kNotFound);
    EXPECT_EQ(unit->ReadControl(1, buffer, sizeof(buffer)), S_OK);
}

TEST_F(ExtUnitTest, FailedPerControlRequestsOnlyRemoveThatControl) {
    struct Row {
        const char* name;
        hvx::sim::RequestKind kind;
    };
    const Row rows[] = {
        {"basic support fails", hvx::sim::RequestKind::kPropertyBasicSupport},
        {"length query fails", hvx::sim::RequestKind::kPropertyGet},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        profile_ = hvx::sim::DefaultCameraProfile();
        AddTestUnit({TestControl(1, 2), TestControl(2, 2)});
        hvx::sim::FaultRule rule;
        rule.kinds = hvx::sim::KindBit(row.kind);
        rule.set = kTestUnitGuid;
        // The rule is limited to control 1. Without this, the second row would also fail the
        // information read, which is a GET with id 0, and no control would be found at all.
        rule.id = 1;
        rule.status = E_FAIL;
        profile_.faults.push_back(rule);
        Start();
        HRESULT status = E_UNEXPECTED;
        auto unit = MakeUnit(kTestUnitGuid, &status);
        EXPECT_EQ(status, S_OK);
        // The flags are zero even when only the length query failed: a control known by half
        // counts as absent.
        EXPECT_EQ(unit->ControlRecord(1).accessFlags, 0u);
        BYTE buffer[2] = {};
        EXPECT_EQ(unit->ReadControl(1, buffer, sizeof(buffer)), kNotFound);
        EXPECT_EQ(unit->ReadControl(2, buffer, sizeof(buffer)), S_OK);
        unit.reset();
        ks_control_.Reset();
        camera_.reset();
    }
}

TEST_F(ExtUnitTest, UnusableBitmapSizeLeavesNoControl) {
    // The bitmap is kept in a ULONG, so at most four bytes fit. Zero and five bytes lie just
    // outside what can be used; the unit is still found, but with no controls.
    const std::vector<std::vector<uint8_t>> bitmaps = {{}, {0x01, 0x00, 0x00, 0x00, 0x00}};
    for (const auto& bitmap : bitmaps) {
        SCOPED_TRACE(bitmap.size());
        profile_ = hvx::sim::DefaultCameraProfile();
        auto& unit_profile = AddTestUnit({TestControl(1, 2)});
        unit_profile.controls_bitmap = bitmap;
        Start();
        HRESULT status = E_UNEXPECTED;
        auto unit = MakeUnit(kTestUnitGuid, &status);
        EXPECT_EQ(status, S_OK);
        BYTE buffer[8] = {};
        // Ids 1 and 32 are the ends of the control table, and 0 and 33 lie just beyond it, where
        // an unchecked index would leave the table.
        for (ULONG id : {0u, 1u, 2u, 32u, 33u}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(unit->ReadControl(id, buffer, sizeof(buffer)), kNotFound);
            EXPECT_EQ(unit->WriteControl(id, buffer, sizeof(buffer)), kNotFound);
            EXPECT_EQ(unit->SetControlValue(id, 1), kNotFound);
        }
        // Only the probes and the information read reached the device.
        EXPECT_EQ(UnitRequests(kTestUnitGuid).size(), kTestUnitNode + 2u);
        unit.reset();
        ks_control_.Reset();
        camera_.reset();
    }
}

TEST_F(ExtUnitTest, DescriptorLongerThanItsBufferFailsConstruction) {
    auto& unit_profile = AddTestUnit({TestControl(1, 2)});
    // This makes 81 bytes against the 64 on offer.
    unit_profile.source_ids.assign(60, 1);  // 16 + 2 + 60 + 2 + 1 bytes
    Start();
    HRESULT status = S_OK;
    auto unit = MakeUnit(kTestUnitGuid, &status);
    // This is ERROR_INSUFFICIENT_BUFFER (0x7A) as an HRESULT. The information read itself failed,
    // so its error becomes the status, unlike a descriptor that arrives but cannot be used.
    EXPECT_EQ(status, static_cast<HRESULT>(0x8007007A));
    BYTE buffer[2] = {};
    EXPECT_EQ(unit->ReadControl(1, buffer, sizeof(buffer)), kNotFound);
}

TEST_F(ExtUnitTest, ReadChecksTheBufferBeforeAnyRequest) {
    AddTestUnit({TestControl(1, 8), TestControl(2, 2, kAccessSet), TestControl(3, 2, kAccessGet)});
    Start();
    HRESULT status = E_UNEXPECTED;
    auto unit = MakeUnit(kTestUnitGuid, &status);
    ASSERT_EQ(status, S_OK);
    // The log is emptied after discovery, so the check for an empty log below covers just the five
    // refused calls.
    camera_->ClearLog();

    BYTE small[2] = {};
    EXPECT_EQ(unit->ReadControl(1, small, sizeof(small)), E_FAIL);
    EXPECT_EQ(unit->WriteControl(1, small, sizeof(small)), E_FAIL);
    // The length is right for control 1, so only the null pointer can be the reason for the
    // refusal.
    EXPECT_EQ(unit->ReadControl(1, nullptr, 8), E_FAIL);
    EXPECT_EQ(unit->ReadControl(2, small, sizeof(small)), kNotFound);   // write-only
    EXPECT_EQ(unit->WriteControl(3, small, sizeof(small)), kNotFound);  // read-only
    EXPECT_TRUE(camera_->Log().empty());

    BYTE large[16];
    // The filler shows which bytes the read changed: the control's eight become zero and the other
    // eight keep 0xAA.
    std::memset(large, 0xAA, sizeof(large));
    EXPECT_EQ(unit->ReadControl(1, large, sizeof(large)), S_OK);
    const auto log = camera_->Log();
    ASSERT_EQ(log.size(), 1u);
    // The request is sized by the control's own length and not by the caller's larger buffer.
    EXPECT_EQ(log[0].data_length, 8u);
    EXPECT_EQ(std::vector<BYTE>(large, large + 16),
              (std::vector<BYTE>{0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                 0xAA}));

    // The buffer may be longer than the control. Only the first eight bytes are sent, so the 9 and
    // 10 never reach the device.
    const BYTE written[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(unit->WriteControl(1, written, sizeof(written)), S_OK);
    EXPECT_EQ(camera_->ControlWrites(kTestUnitGuid, 1),
              (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4, 5, 6, 7, 8}}));
}

TEST_F(ExtUnitTest, SetControlValueWritesTheLowBytesOfItsLength) {
    AddTestUnit({TestControl(1, 1), TestControl(2, 2), TestControl(3, 3), TestControl(4, 4),
                 TestControl(5, 8), TestControl(6, 2, kAccessGet)});
    Start();
    HRESULT status = E_UNEXPECTED;
    auto unit = MakeUnit(kTestUnitGuid, &status);
    ASSERT_EQ(status, S_OK);
    struct Row {
        ULONG id;
        LONGLONG value;
        HRESULT expected;
        std::vector<uint8_t> bytes;  // empty: nothing written
    };
    // The value is sent in little-endian order, cut to the control's length: 0x11223344 goes out
    // as 44 33 22 11, and -1 in two bytes as FF FF. Lengths of 1, 2, 4 and 8 are written and 3 is
    // refused. Control 6 is read-only and control 7 does not exist.
    const Row rows[] = {
        {1, -1, S_OK, {0xFF}},
        {2, -1, S_OK, {0xFF, 0xFF}},
        {3, -1, E_FAIL, {}},
        {4, 0x11223344, S_OK, {0x44, 0x33, 0x22, 0x11}},
        {5, 0x0102030405060708, S_OK, {8, 7, 6, 5, 4, 3, 2, 1}},
        {6, 1, kNotFound, {}},
        {7, 1, kNotFound, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(unit->SetControlValue(row.id, row.value), row.expected);
        // Each row has its own control id, so the writes found here come from this row alone
        // although the log is not cleared between rows.
        const auto writes = camera_->ControlWrites(kTestUnitGuid, row.id);
        if (row.bytes.empty()) {
            EXPECT_TRUE(writes.empty());
        } else {
            EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{row.bytes}));
        }
    }
}

TEST_F(ExtUnitTest, DummyAnswersNotImplementedForAnyId) {
    // The session is opened before the dummy is built, so that a message from its constructor is
    // captured too.
    dmft_test::TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
    ExtUnitDummy dummy(kVendorXuGuid);
    BYTE buffer[8] = {};
    for (ULONG id : {0u, 1u, 10u, 11u, 32u, 33u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(dummy.ReadControl(id, buffer, sizeof(buffer)), E_NOTIMPL);
        // A null buffer of length 0 gets the same answer as a good one: the dummy does not look at
        // its arguments.
        EXPECT_EQ(dummy.WriteControl(id, nullptr, 0), E_NOTIMPL);
        EXPECT_EQ(dummy.SetControlValue(id, -1), E_NOTIMPL);
    }
    EXPECT_TRUE(IsEqualGUID(dummy.UnitGuid(), kVendorXuGuid));
    EXPECT_EQ(dummy.NodeId(), 0u);
    const auto records = trace.Take();
    // There is one message for the construction and the 21 calls together, so the calls themselves
    // log nothing.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text,
              "{7C1D5E20-3A84-4F6B-B912-6E0F8A4D2C57} use a dummy implement of ExtUnit.");
}

TEST_F(ExtUnitTest, ExtendedUnitLogsItsControlsAndTheTimer) {
    Start();
    // The trace starts after Start(), so the messages counted below come from building the unit.
    dmft_test::TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
    HRESULT status = E_UNEXPECTED;
    auto unit = MakeUnit(kExtendedXuGuid, &status);
    EXPECT_EQ(status, S_OK);
    std::vector<std::string> texts;
    for (const auto& record : trace.Take()) {
        texts.push_back(record.text);
    }
    // Two lines about the search, one for each of the twelve controls, and the timer line at the
    // end.
    ASSERT_EQ(texts.size(), 2u + 12u + 1u);
    EXPECT_EQ(texts[0], "Num Nodes:12");
    EXPECT_EQ(texts[1], "Find match GUID unit, Num Nodes:4");
    // The number in brackets is the control id less one: control 1 is shown as 0, and control 30
    // as 29 further down.
    EXPECT_EQ(texts[2],
              "<DMFT> HVX EXTENSION_UNIT node 4, control HVX_EXT_ISP_SPECIAL_EFFECT_CTL(0), "
              "length 1");
    EXPECT_EQ(texts[9],
              "<DMFT> HVX EXTENSION_UNIT node 4, control "
              "HVX_EXT_IDEAEYE_SENSITIVITY_CTL(24), length 4");
    EXPECT_EQ(texts[13],
              "<DMFT> HVX EXTENSION_UNIT node 4, control HVX_EXT_IQ_PARAMETER_CTL(29), "
              "length 32");
    // The elapsed time differs between runs, so only the text before it and the unit after it are
    // compared. rfind with position 0 can match only at the start of the string.
    EXPECT_EQ(texts[14].rfind("<Timer> Enum HVX Ext Unit Control elapsed ", 0), 0u) << texts[14];
    EXPECT_EQ(texts[14].substr(texts[14].size() - 4), " ms.");
}

TEST(ExtUnitNames, TableEndsAtThirtyAndUnknownIdsShareOneName) {
    EXPECT_STREQ(ExtendedXuControlName(1), L"HVX_EXT_ISP_SPECIAL_EFFECT_CTL");
    EXPECT_STREQ(ExtendedXuControlName(15), L"HVX_EXT_not_used_0x0F");
    EXPECT_STREQ(ExtendedXuControlName(30), L"HVX_EXT_IQ_PARAMETER_CTL");
    // 0 and 31 are the nearest ids on either side of the named range, 1 to 30.
    for (ULONG id : {0u, 31u, 32u, 1000u}) {
        EXPECT_STREQ(ExtendedXuControlName(id), L"Unk_HvyExt_PropId");
    }
}

// Descriptors a device may return, checked against their own length.
TEST(ExtUnitInfoParser, OffsetsStayInsideTheReturnedBytes) {
    // Lays out a descriptor: 16 bytes of filler where the GUID stands, the control count, the pin
    // count, the pins, and then the tail. The tail's first byte is the bitmap size, found at
    // offset 18 plus the number of pins.
    auto descriptor = [](uint8_t controls, std::vector<uint8_t> pins, std::vector<uint8_t> tail) {
        std::vector<BYTE> bytes(16, 0xEE);
        bytes.push_back(controls);
        bytes.push_back(static_cast<BYTE>(pins.size()));
        bytes.insert(bytes.end(), pins.begin(), pins.end());
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    struct Row {
        const char* name;
        std::vector<BYTE> bytes;
        bool usable;
        ULONG bitmap;
    };
    // The bitmap bytes are joined lowest first: 09 00 01 gives 0x010009, and the spare zero after
    // them is ignored. In "pins past the end" a pin count of 255 would put the size byte at offset
    // 273 of an 18-byte buffer. The fixed part is 18 bytes, so 17 are too few to hold even the pin
    // count.
    const Row rows[] = {
        {"three bytes", descriptor(3, {2}, {3, 0x09, 0x00, 0x01, 0}), true, 0x010009},
        {"four bytes", descriptor(1, {}, {4, 1, 2, 3, 0x80}), true, 0x80030201},
        {"size zero", descriptor(1, {2}, {0}), false, 0},
        {"size five", descriptor(1, {2}, {5, 1, 1, 1, 1, 1}), false, 0},
        {"bitmap cut short", descriptor(1, {2}, {3, 0x09, 0x00}), false, 0},
        {"no size byte", descriptor(1, {2, 3}, {}), false, 0},
        {"pins past the end", std::vector<BYTE>(18, 0xFF), false, 0},
        {"shorter than the header", std::vector<BYTE>(17, 0x01), false, 0},
        {"empty", {}, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An exact-size heap copy, so that a read past the end is caught by the sanitizer.
        std::unique_ptr<BYTE[]> exact(new BYTE[row.bytes.empty() ? 1 : row.bytes.size()]);
        if (!row.bytes.empty()) {
            std::memcpy(exact.get(), row.bytes.data(), row.bytes.size());
        }
        ExtUnitInfo info;
        EXPECT_EQ(ParseExtUnitInfo(exact.get(), static_cast<ULONG>(row.bytes.size()), &info),
                  row.usable);
        // A refused descriptor has to leave the bitmap at zero, so that no control is taken as
        // declared.
        EXPECT_EQ(info.bitmap, row.bitmap);
    }
}

// A filter that answers the probe and returns a chosen unit information, to show what a
// device that returns fewer bytes than its descriptor declares leads to.
class ShortInfoFilter : public IKsControl {
  public:
    // The length reported to the caller is given apart from the bytes, so it can fall short of the
    // descriptor or exceed the buffer.
    explicit ShortInfoFilter(std::vector<BYTE> info, ULONG claimed)
        : info_(std::move(info)), claimed_(claimed) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IKsControl)) {
            *out = static_cast<IKsControl*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The count never deletes the object, which lives on the test's stack. It is kept only so that
    // the test can compare it.
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG, LPVOID data, ULONG length,
                                         ULONG* returned) override {
        ++requests_;
        *returned = 0;
        // The node number is not looked at, so the first node probed already answers.
        if (property->Flags == (KSPROPERTY_TYPE_SETSUPPORT | KSPROPERTY_TYPE_TOPOLOGY)) {
            return S_OK;
        }
        if (property->Id == 0 &&
            property->Flags == (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY)) {
            // The copy is limited by the caller's buffer, but the length reported is the claimed
            // one whatever was copied.
            std::memcpy(data, info_.data(), std::min<size_t>(info_.size(), length));
            *returned = claimed_;
            return S_OK;
        }
        // Whatever is neither the probe nor the information read counts as a request about a
        // control and fails.
        ++control_requests_;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) override {
        return E_NOTIMPL;
    }
    ULONG refs_ = 1;
    int requests_ = 0;
    int control_requests_ = 0;

  private:
    std::vector<BYTE> info_;
    ULONG claimed_;
};

TEST(ExtUnitShortInfo, CutDescriptorIsAUnitWithoutControls) {
    std::vector<BYTE> info(16, 0);
    // After 16 zero bytes come a control count of 1, no pins, a bitmap size of 4 and four full
    // bytes: 23 in all, with every bit set.
    info.insert(info.end(), {1, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF});
    struct Row {
        const char* name;
        ULONG claimed;
        int control_requests;
    };
    // A length of 21 leaves two of the four bitmap bytes, and 18 ends just before the size byte.
    // The control count of 1 does not end the probing, because only controls that were found count
    // towards it. Each of the 32 is asked once, since its first request already fails.
    const Row rows[] = {
        {"whole descriptor", 23, 32},  // each set bit is probed: none is found
        {"bitmap cut", 21, 0},
        {"size byte missing", 18, 0},
        {"more than the buffer", 200, 32},  // taken at the buffer's 64 bytes
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShortInfoFilter filter(info, row.claimed);
        {
            HRESULT status = E_UNEXPECTED;
            // The inner scope destroys the unit before the reference count is compared; inside it
            // the unit would still hold its own reference.
            ExtUnitBase unit(&filter, kTestUnitGuid, &status);
            EXPECT_EQ(status, S_OK);
            EXPECT_EQ(filter.control_requests_, row.control_requests);
            BYTE buffer[4] = {};
            EXPECT_EQ(unit.ReadControl(1, buffer, sizeof(buffer)), kNotFound);
        }
        EXPECT_EQ(filter.refs_, 1u);  // the unit gave its reference back
    }
}

TEST(ExtUnitNullFilter, NullInterfaceIsRefused) {
    HRESULT status = S_OK;
    ExtUnitBase unit(nullptr, kVendorXuGuid, &status);
    EXPECT_EQ(status, E_POINTER);
    BYTE buffer[8] = {};
    // The answer is E_FAIL and not kNotFound, so the missing interface is noticed before the
    // control is looked up.
    EXPECT_EQ(unit.ReadControl(10, buffer, sizeof(buffer)), E_FAIL);
    EXPECT_EQ(unit.SetControlValue(10, 1), E_FAIL);
}

}  // namespace
