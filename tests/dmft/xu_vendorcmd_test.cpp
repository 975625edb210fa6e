// The vendor command protocol against the simulated firmware: the status query's exact
// records, the restore write after a failed step, the dummy unit, and the mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "xu/vendorcmd.h"
#include "xu_test_support.h"

namespace {

using dmft_test::CameraTest;
using Bytes = std::vector<uint8_t>;

// The two query records differ only in byte 2, the offset: 0x00 for offset 0 and 0x0A for offset
// 10. Tests compare whole records, so a change in the record layout shows up here first.
const Bytes kOffset0Record = {0x00, 0xCD, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};
const Bytes kOffset10Record = {0x00, 0xCD, 0x0A, 0x00, 0x08, 0x00, 0x00, 0x00};
const Bytes kRestoreRecord = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

class VendorCommandTest : public CameraTest {
  protected:
    void SetUp() override {
        CameraTest::SetUp();
        // A name of this process's own: other test runs on the machine keep theirs.
        const std::wstring name = L"QvDMFT_Sync_ExtUnitCmd_test_" + std::to_wstring(getpid());
        // Created unowned (FALSE), so the first waiter gets it, whichever thread that is.
        mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(mutex_, nullptr);
    }
    void TearDown() override {
        // The unit was built on the raw pointer from ks_control_, so it goes before the base class
        // resets that interface and the camera and then expects no live simulator objects.
        unit_.reset();
        CloseHandle(mutex_);
        CameraTest::TearDown();
    }

    // Start() builds the camera from profile_, so a test must edit the profile before calling
    // this. The log and firmware counters are cleared after the unit is constructed, so exact
    // counts in the tests cover only their own exchanges.
    void StartWithVendorUnit() {
        Start();
        HRESULT status = E_UNEXPECTED;
        unit_ = std::make_unique<ExtUnitBase>(ks_control_.Get(), kVendorXuGuid, &status);
        ASSERT_EQ(status, S_OK);
        camera_->ClearLog();
        camera_->ResetFirmwareStats();
    }

    std::vector<Bytes> CommandWrites() const {
        return camera_->ControlWrites(kVendorXuGuid, XU_CMD_CONTROL);
    }

    // Whether another thread can take the mutex now (it is released).
    bool MutexFree() const {
        std::atomic<DWORD> wait{WAIT_FAILED};
        // A mutex can be taken again by the thread that owns it, so a wait on the test's own
        // thread would succeed even if the query had kept it. The zero timeout makes the probe
        // return at once, and an abandoned mutex counts as not free.
        std::thread other([&] {
            wait = WaitForSingleObject(mutex_, 0);
            if (wait == WAIT_OBJECT_0) {
                ReleaseMutex(mutex_);
            }
        });
        other.join();
        return wait == WAIT_OBJECT_0;
    }

    HANDLE mutex_ = nullptr;
    std::unique_ptr<ExtUnitBase> unit_;
};

TEST(VendorRecords, RecordBytes) {
    // The 32-bit address is split: its low half 0x000A lands in bytes 2-3 as 0A 00, the length 8
    // in bytes 4-5 as 08 00, and the high half 0x0102 in bytes 6-7 as 02 01.
    const VENDOR_CMD_RECORD record = MakeVendorCommand(CMD_DEV_STATUS, 0x0102000A, 8);
    const auto* bytes = reinterpret_cast<const BYTE*>(&record);
    EXPECT_EQ(Bytes(bytes, bytes + 8), (Bytes{0x00, 0xCD, 0x0A, 0x00, 0x08, 0x00, 0x02, 0x01}));
    const auto* restore = reinterpret_cast<const BYTE*>(&CMD_RESTORE);
    EXPECT_EQ(Bytes(restore, restore + 8), kRestoreRecord);
}

TEST_F(VendorCommandTest, StatusQueryWritesTwoRecordsAndDecodesTheAnswers) {
    StartWithVendorUnit();
    // Opened after the setup, so the single record expected below can only come from the query.
    dmft_test::TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
    DeviceStatusInfo info;
    EXPECT_EQ(QueryDeviceStatus(unit_.get(), mutex_, &info), S_OK);
    EXPECT_EQ(info.icVid, 0x1F3C);
    EXPECT_EQ(info.icPid, 0x7A31);
    EXPECT_EQ(info.fwRevision, 0x0215);
    EXPECT_EQ(info.fwRevision2, 0x0001);

    EXPECT_EQ(CommandWrites(), (std::vector<Bytes>{kOffset0Record, kOffset10Record}));
    const auto log = camera_->Log();
    ASSERT_EQ(log.size(), 4u);
    // Each record write to control 10 is followed by the read of its answer from control 11 before
    // the next record goes out.
    const uint32_t ids[] = {10, 11, 10, 11};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].id, ids[i]);
        EXPECT_EQ(log[i].node, 3u);
        EXPECT_EQ(log[i].data_length, 8u);
        EXPECT_EQ(log[i].status, S_OK);
    }
    // Answers are little-endian 16-bit words: 3C 1F decodes to icVid 0x1F3C and 31 7A to icPid
    // 0x7A31.
    EXPECT_EQ(log[1].data_out, (Bytes{0x3C, 0x1F, 0x31, 0x7A, 0, 0, 0, 0}));
    const auto stats = camera_->GetFirmwareStats();
    EXPECT_EQ(stats.commands, 2u);
    EXPECT_EQ(stats.reads, 2u);
    EXPECT_EQ(stats.interleaved, 0u);
    EXPECT_EQ(stats.restores, 0u);
    EXPECT_TRUE(MutexFree());

    const auto records = trace.Take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text,
              "<DMFT> GetFWInfo_VendorCmd : ICVid = 1f3c, ICPid=7a31, FW revsion is 0215, FW "
              "revsion2 is 0001");
}

TEST_F(VendorCommandTest, FailedStepIsFollowedByOneRestoreWrite) {
    struct Row {
        const char* name;
        hvx::sim::RequestKind kind;
        uint32_t id;
        uint64_t nth;
        std::vector<Bytes> writes;
        const char* message;
    };
    // A refused record write still counts in the expected writes, as the second row shows: offset
    // 0's record is listed, then the restore, and offset 10 is never tried. In the first row nth
    // is 2 because the first read of control 11 belongs to offset 0.
    const Row rows[] = {
        {"data read for offset 10",
         hvx::sim::RequestKind::kPropertyGet,
         11,
         2,
         {kOffset0Record, kOffset10Record, kRestoreRecord},
         "<DMFT> cmdDevStatus 0x0B fail, hr=0x80004005"},
        {"record write for offset 0",
         hvx::sim::RequestKind::kPropertySet,
         10,
         1,
         {kOffset0Record, kRestoreRecord},
         "<DMFT> cmdDevStatus 0x0A fail, hr=0x80004005"},
        {"record write for offset 10",
         hvx::sim::RequestKind::kPropertySet,
         10,
         2,
         {kOffset0Record, kOffset10Record, kRestoreRecord},
         "<DMFT> cmdDevStatus 0x0A fail, hr=0x80004005"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a new camera, so the log, the restore count and the fault rule of one row
        // cannot affect the next.
        profile_ = hvx::sim::DefaultCameraProfile();
        StartWithVendorUnit();
        hvx::sim::FaultRule rule;
        rule.kinds = hvx::sim::KindBit(row.kind);
        rule.set = kVendorXuGuid;
        rule.id = row.id;
        rule.nth = row.nth;
        rule.status = E_FAIL;
        camera_->InjectFault(rule);
        dmft_test::TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
        DeviceStatusInfo info;
        // Values that neither a default nor the camera would give, so any write to the caller's
        // struct on failure is noticed.
        info.icVid = 0x1111;
        info.icPid = 0x2222;
        EXPECT_EQ(QueryDeviceStatus(unit_.get(), mutex_, &info), E_FAIL);
        EXPECT_EQ(info.icVid, 0x1111);  // the first answer is discarded
        EXPECT_EQ(info.icPid, 0x2222);
        EXPECT_EQ(CommandWrites(), row.writes);
        EXPECT_EQ(camera_->GetFirmwareStats().restores, 1u);
        EXPECT_TRUE(MutexFree());
        const auto records = trace.Take();
        // One record means that the failure is traced once and the success line with the ids is
        // not.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, row.message);
        unit_.reset();
        ks_control_.Reset();
        camera_.reset();
    }
}

TEST_F(VendorCommandTest, ExchangeAnswersAreZeroedOnFailure) {
    StartWithVendorUnit();
    hvx::sim::FaultRule rule;
    rule.kinds = hvx::sim::KindBit(hvx::sim::RequestKind::kPropertyGet);
    rule.set = kVendorXuGuid;
    rule.id = XU_DATA_CONTROL;
    rule.nth = 2;
    // A code other than E_FAIL shows that the failing step's own status reaches the caller.
    rule.status = static_cast<HRESULT>(0x8007001F);
    camera_->InjectFault(rule);
    const VENDOR_CMD_RECORD records[] = {MakeVendorCommand(CMD_DEV_STATUS, 0, 8),
                                         MakeVendorCommand(CMD_DEV_STATUS, 10, 8)};
    BYTE answers[2][kVendorAnswerBytes];
    // The first read succeeds and only the second fails, yet all 16 bytes (2 answers of 8) must
    // end as zero. The 0x55 fill proves that the call cleared them.
    std::memset(answers, 0x55, sizeof(answers));
    EXPECT_EQ(RunVendorExchange(unit_.get(), mutex_, records, answers, 2),
              static_cast<HRESULT>(0x8007001F));
    EXPECT_EQ(Bytes(&answers[0][0], &answers[0][0] + sizeof(answers)), Bytes(16, 0));
}

// No camera is started, since neither call needs one. A null unit gives the same result as the
// dummy, and the mutex is left free on both paths.
TEST_F(VendorCommandTest, DummyUnitFailsWithNotImplemented) {
    ExtUnitDummy dummy(kVendorXuGuid);
    DeviceStatusInfo info;
    EXPECT_EQ(QueryDeviceStatus(&dummy, mutex_, &info), E_NOTIMPL);
    EXPECT_EQ(info.icVid, 0);
    EXPECT_EQ(QueryDeviceStatus(nullptr, mutex_, &info), E_NOTIMPL);
    EXPECT_TRUE(MutexFree());
}

TEST_F(VendorCommandTest, LongCommandControlFailsEveryExchange) {
    for (auto& unit : profile_.units) {
        if (IsEqualGUID(unit.guid, kVendorXuGuid)) {
            for (auto& control : unit.controls) {
                if (control.id == XU_CMD_CONTROL) {
                    // The record is 8 bytes, so a 16-byte control no longer matches it. The value
                    // is resized along with the length to keep the two consistent.
                    control.length = 16;
                    control.value.assign(16, 0);
                }
            }
        }
    }
    StartWithVendorUnit();
    DeviceStatusInfo info;
    EXPECT_EQ(QueryDeviceStatus(unit_.get(), mutex_, &info), E_FAIL);
    EXPECT_TRUE(camera_->Log().empty());  // not even the restore fits the control
}

TEST_F(VendorCommandTest, FailedWaitSendsNothing) {
    StartWithVendorUnit();
    DeviceStatusInfo info;
    // Waiting on a null handle fails, and the Win32 error comes back as an HRESULT. Without the
    // mutex no request may go out, not even a restore.
    EXPECT_EQ(QueryDeviceStatus(unit_.get(), nullptr, &info),
              HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(camera_->Log().empty());
}

TEST_F(VendorCommandTest, AbandonedMutexIsTakenOver) {
    StartWithVendorUnit();
    // A thread that ends while owning a mutex abandons it: the next wait returns WAIT_ABANDONED
    // but still grants ownership. The query has to accept that as acquired and release it
    // afterwards, or MutexFree() fails.
    std::thread holder([&] { ASSERT_EQ(WaitForSingleObject(mutex_, INFINITE), WAIT_OBJECT_0); });
    holder.join();  // ended without releasing
    DeviceStatusInfo info;
    EXPECT_EQ(QueryDeviceStatus(unit_.get(), mutex_, &info), S_OK);
    EXPECT_EQ(info.icVid, 0x1F3C);
    EXPECT_TRUE(MutexFree());
}

TEST_F(VendorCommandTest, WaitingExchangeStartsWhenTheHolderReleases) {
    StartWithVendorUnit();
    ASSERT_EQ(WaitForSingleObject(mutex_, INFINITE), WAIT_OBJECT_0);
    // A marker different from the S_OK expected at the end, so an unfinished query can be told
    // from a finished one.
    constexpr HRESULT kNotDone = static_cast<HRESULT>(0x8000000A);
    std::atomic<HRESULT> result{kNotDone};
    DeviceStatusInfo info;
    // The query needs its own thread because this one owns the mutex and could simply take it
    // again.
    std::thread sender([&] { result = QueryDeviceStatus(unit_.get(), mutex_, &info); });
    // While held, nothing reaches the device; the sender cannot finish.
    EXPECT_EQ(result.load(), kNotDone);
    EXPECT_TRUE(camera_->Log().empty());
    // Must come before the join: the sender waits for the mutex, so joining first would never
    // return.
    ASSERT_TRUE(ReleaseMutex(mutex_));
    sender.join();
    EXPECT_EQ(result.load(), S_OK);
    EXPECT_EQ(camera_->GetFirmwareStats().commands, 2u);
}

}  // namespace
