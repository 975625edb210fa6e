// The controller firmware behind the vendor command unit, driven with hand-built requests:
// status queries, record edge cases, the restore record, interleaved exchanges, and the
// state shared through a file by several cameras and processes, and what those others may
// leave in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#include "firmware.h"
#include "hvx/guids.h"
#include "sim_test_util.h"

namespace {

using namespace simtest;
using hvx::sim::CameraProfile;
using hvx::sim::DefaultCameraProfile;
using hvx::sim::FirmwareStats;
using hvx::sim::kVendorCommandUnit;
using hvx::sim::ScopedRequester;

// Drives the simulated firmware as a host would: an eight-byte record is written to control 10 of
// the vendor command unit, and the answer is read from control 11. The firmware keeps one record
// at a time, and a read answers whatever record is kept, no matter who wrote it. Most checks
// follow from that: a refused or restore record leaves nothing to answer, and a read after someone
// else's write gets the wrong data and counts as interleaved. SharedFirmwareTest moves this state
// into a file, so that several cameras and processes act on the same record and counters.
constexpr HRESULT kStall = static_cast<HRESULT>(0x8007001F);
// As the rows further down show, byte 0 is a flag, byte 1 the opcode, bytes 2 and 3 the low
// address with the low byte first, byte 4 the length, and bytes 6 and 7 the high address. This one
// asks for 8 bytes at address 0, the next for 8 bytes at 0x0A = 10.
const Bytes kStatusAt0 = Hex({0x00, 0xCD, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00});
const Bytes kStatusAt10 = Hex({0x00, 0xCD, 0x0A, 0x00, 0x08, 0x00, 0x00, 0x00});
const Bytes kRestore = Hex({0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
// Only the first four bytes are identifiers. The rest is the fill of the status block, which is
// zero in the default profile; the same holds for the revision below.
const Bytes kIds = Hex({0x3C, 0x1F, 0x31, 0x7A, 0x00, 0x00, 0x00, 0x00});
const Bytes kRevision = Hex({0x15, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});

class FirmwareTest : public CameraFixture {
  protected:
    // Every test starts with the default camera. A test that needs another profile calls Build
    // again, and must do so before it sends its first command.
    void SetUp() override {
        CameraFixture::SetUp();
        Build(DefaultCameraProfile());
    }

    HRESULT Command(IKsControl* control, const Bytes& record) {
        return NodeSet(control, kVendorCommandUnit, 10, 3, record).hr;
    }
    // The last argument is the buffer size. The reply's data is compared as eight zero bytes even
    // after a refused read, so check hr as well to tell a refusal from an empty answer.
    Reply Data(IKsControl* control) { return NodeGet(control, kVendorCommandUnit, 11, 3, 8); }
    HRESULT Command(const Bytes& record) { return Command(filter_.Get(), record); }
    Reply Data() { return Data(filter_.Get()); }
};

TEST_F(FirmwareTest, StatusQueryAnswersChipIdsAndRevision) {
    ASSERT_EQ(Command(kStatusAt0), S_OK);
    Reply answer = Data();
    ASSERT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.returned, 8u);
    EXPECT_EQ(answer.data, kIds);
    ASSERT_EQ(Command(kStatusAt10), S_OK);
    answer = Data();
    ASSERT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.data, kRevision);

    const FirmwareStats stats = camera_->GetFirmwareStats();
    // The counters are taken before control 10 is read back below, so they cover just the two
    // exchanges.
    EXPECT_EQ(stats.commands, 2u);
    EXPECT_EQ(stats.reads, 2u);
    EXPECT_EQ(stats.interleaved, 0u);
    EXPECT_EQ(stats.stray_reads, 0u);
    // Reading the command control shows the last record kept.
    const Reply record = NodeGet(filter_.Get(), kVendorCommandUnit, 10, 3, 8);
    EXPECT_EQ(record.data, kStatusAt10);
}

TEST_F(FirmwareTest, RecordsAreParsedAsTheControllerDoes) {
    CameraProfile profile = DefaultCameraProfile();
    // A fill other than zero tells bytes that come from the status block apart from the zeros that
    // pad a short answer. The two-byte window at 2 gives 31 7A and then six zeros, not EE.
    profile.firmware.status_fill = 0xEE;
    Build(profile);
    struct Row {
        const char* what;
        Bytes record;
        HRESULT write;
        Bytes answer;  // the data read that follows
    };
    // A window must lie wholly in the 32-byte block and be 1 to 8 bytes long. Address 0x18 = 24
    // with length 8 ends at 32 and fits; 0x19 = 25 ends at 33 and is refused.
    const Row rows[] = {
        {"offset 0", kStatusAt0, S_OK, Hex({0x3C, 0x1F, 0x31, 0x7A, 0xEE, 0xEE, 0xEE, 0xEE})},
        {"offset 10", kStatusAt10, S_OK, Hex({0x15, 0x02, 0x01, 0x00, 0xEE, 0xEE, 0xEE, 0xEE})},
        {"two bytes at 2", Hex({0x00, 0xCD, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00}), S_OK,
         Hex({0x31, 0x7A, 0, 0, 0, 0, 0, 0})},
        {"the last window", Hex({0x00, 0xCD, 0x18, 0x00, 0x08, 0x00, 0x00, 0x00}), S_OK,
         Hex({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})},
        {"past the block", Hex({0x00, 0xCD, 0x19, 0x00, 0x08, 0x00, 0x00, 0x00}), kStall,
         Bytes(8, 0)},
        {"high address", Hex({0x00, 0xCD, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00}), kStall,
         Bytes(8, 0)},
        {"length 0", Hex({0x00, 0xCD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), kStall, Bytes(8, 0)},
        {"length 9", Hex({0x00, 0xCD, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}), kStall, Bytes(8, 0)},
        {"unknown opcode", Hex({0x00, 0xAB, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}), kStall,
         Bytes(8, 0)},
        {"unknown flag", Hex({0x01, 0xCD, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}), kStall,
         Bytes(8, 0)},
        {"restore", kRestore, S_OK, Bytes(8, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(Command(kStatusAt0), S_OK);  // a kept record that the row must replace
        EXPECT_EQ(Command(row.record), row.write);
        // The read succeeds even after a refused record, with zeros. Had the refusal left the
        // earlier record in place, the answer of offset 0 would appear here instead.
        const Reply answer = Data();
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(answer.data, row.answer) << ToHex(answer.data);
    }
    const FirmwareStats stats = camera_->GetFirmwareStats();
    // The six kStall rows: past the block, high address, length 0, length 9, unknown opcode and
    // unknown flag. With the restore row they make the seven reads that found no record.
    EXPECT_EQ(stats.rejected, 6u);
    EXPECT_EQ(stats.restores, 1u);
    EXPECT_EQ(stats.stray_reads, 7u);  // after each refusal and the restore
    EXPECT_EQ(stats.interleaved, 0u);
}

TEST_F(FirmwareTest, FailedDataReadIsFollowedByTheRestoreRecord) {
    // The status query as the transform runs it, with the second data read failing.
    camera_->InjectFault({hvx::sim::KindBit(hvx::sim::RequestKind::kPropertyGet),
                          kVendorCommandUnit,
                          11u,
                          3u,
                          {},
                          2,
                          1,
                          kStall});
    // Each step runs only if the one before it succeeded, so hr ends up with the first failure.
    // The restore record is sent afterwards whatever hr holds.
    HRESULT hr = Command(kStatusAt0);
    if (SUCCEEDED(hr)) {
        hr = Data().hr;
    }
    if (SUCCEEDED(hr)) {
        hr = Command(kStatusAt10);
    }
    if (SUCCEEDED(hr)) {
        hr = Data().hr;
    }
    EXPECT_EQ(hr, kStall);
    EXPECT_EQ(Command(kRestore), S_OK);
    // The list of writes shows that the second query did go out, so the failure came from the read
    // after it and not from the command.
    EXPECT_EQ(camera_->ControlWrites(kVendorCommandUnit, 10),
              (std::vector<Bytes>{kStatusAt0, kStatusAt10, kRestore}));
    // The failed read never reached the firmware; the restore ended the exchange.
    const FirmwareStats stats = camera_->GetFirmwareStats();
    EXPECT_EQ(stats.reads, 1u);
    EXPECT_EQ(stats.restores, 1u);
    // The fault is used up by now, so this read reaches the firmware. It finds no record because
    // the restore dropped the second query.
    EXPECT_EQ(Data().data, Bytes(8, 0));
}

TEST_F(FirmwareTest, InterleavedExchangesAreCounted) {
    {
        // Two whole exchanges one after the other: nothing interleaves.
        ScopedRequester a(1);
        // ScopedRequester decides in whose name the calls in its scope are made. The firmware
        // compares that with the writer of the kept record when data is read.
        ASSERT_EQ(Command(kStatusAt0), S_OK);
        EXPECT_EQ(Data().data, kIds);
    }
    {
        ScopedRequester b(2);
        ASSERT_EQ(Command(kStatusAt10), S_OK);
        EXPECT_EQ(Data().data, kRevision);
    }
    EXPECT_EQ(camera_->GetFirmwareStats().interleaved, 0u);

    // A writes, B writes, A reads B's answer, B reads its own.
    {
        ScopedRequester a(1);
        ASSERT_EQ(Command(kStatusAt0), S_OK);
    }
    {
        ScopedRequester b(2);
        ASSERT_EQ(Command(kStatusAt10), S_OK);
    }
    {
        ScopedRequester a(1);
        // Requester 1 asked for the ids but gets the revision, since the write of requester 2
        // replaced its record.
        EXPECT_EQ(Data().data, kRevision);
    }
    EXPECT_EQ(camera_->GetFirmwareStats().interleaved, 1u);
    {
        ScopedRequester b(2);
        EXPECT_EQ(Data().data, kRevision);
    }
    // Still 1: requester 2 reads the answer to its own command. Overwriting an unread record is
    // not counted by itself, only a read by someone other than the last writer.
    EXPECT_EQ(camera_->GetFirmwareStats().interleaved, 1u);

    camera_->ResetFirmwareStats();
    EXPECT_EQ(camera_->GetFirmwareStats().commands, 0u);
}

TEST_F(FirmwareTest, UnitWithLongerControlsAnswersPaddedData) {
    CameraProfile profile = DefaultCameraProfile();
    // Only the data control grows; records are still written as eight bytes. The index is the
    // position in the profile's list, not the control number, so it must follow any change in the
    // order of that list.
    profile.units[0].controls[3].length = 16;  // control 11
    Build(profile);
    ASSERT_EQ(Command(kStatusAt0), S_OK);
    const Reply answer = NodeGet(filter_.Get(), kVendorCommandUnit, 11, 3, 16);
    ASSERT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.returned, 16u);
    Bytes expected = kIds;
    expected.resize(16, 0);
    EXPECT_EQ(answer.data, expected);
    // A buffer shorter than the control is refused outright, not filled with the first eight
    // bytes.
    EXPECT_EQ(NodeGet(filter_.Get(), kVendorCommandUnit, 11, 3, 8).hr,
              static_cast<HRESULT>(0x8007007A));
}

// Cameras that name one state file share one firmware.
class SharedFirmwareTest : public FirmwareTest {
  protected:
    // Each test gets its own folder, so no state carries over between tests or parallel runs.
    // mkdtemp writes the final name into its argument, which is why folder is a writable array.
    // The state file does not exist yet; it appears when a camera with SharedProfile is built.
    void SetUp() override {
        FirmwareTest::SetUp();
        char folder[] = "/tmp/hvxsim-fw-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        state_ = folder_ + "/firmware.state";
    }
    // The cameras go first, so that none still uses the state file when it is removed. The file
    // must go before the folder, as rmdir takes only an empty one.
    void TearDown() override {
        other_filter_.Reset();
        other_.reset();
        FirmwareTest::TearDown();
        std::remove(state_.c_str());
        rmdir(folder_.c_str());
    }
    // Reads state_, so it is of use only after SetUp has filled it.
    CameraProfile SharedProfile() const {
        CameraProfile profile = DefaultCameraProfile();
        profile.firmware.shared_state = state_;
        return profile;
    }

    std::string folder_;
    std::string state_;
    std::unique_ptr<hvx::sim::Camera> other_;
    ComPtr<IKsControl> other_filter_;
};

TEST_F(SharedFirmwareTest, TwoCamerasSeeOneExchangeState) {
    Build(SharedProfile());
    ASSERT_EQ(hvx::sim::Camera::Create(SharedProfile(), &other_), S_OK);
    ASSERT_EQ(other_->GetSource(IID_IKsControl, &other_filter_), S_OK);
    {
        ScopedRequester a(1);
        ASSERT_EQ(Command(filter_.Get(), kStatusAt0), S_OK);
    }
    {
        ScopedRequester b(2);
        ASSERT_EQ(Command(other_filter_.Get(), kStatusAt10), S_OK);
    }
    {
        ScopedRequester a(1);
        EXPECT_EQ(Data(filter_.Get()).data, kRevision);  // the other camera's command
    }
    EXPECT_EQ(camera_->GetFirmwareStats().interleaved, 1u);
    EXPECT_EQ(other_->GetFirmwareStats().interleaved, 1u);
    // The counters are in the shared state as well: each camera took one command, yet either
    // reports both.
    EXPECT_EQ(other_->GetFirmwareStats().commands, 2u);
}

TEST_F(SharedFirmwareTest, AnotherProcessComesBetween) {
    Build(SharedProfile());
    ASSERT_EQ(Command(kStatusAt0), S_OK);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process writes its own command and leaves.
        std::unique_ptr<hvx::sim::Camera> camera;
        // The child opens a camera of its own on the same file, as an unrelated process would, and
        // leaves the forked copy of camera_ alone.
        ComPtr<IKsControl> control;
        int code = 1;
        if (hvx::sim::Camera::Create(SharedProfile(), &camera) == S_OK &&
            camera->GetSource(IID_IKsControl, &control) == S_OK &&
            Command(control.Get(), kStatusAt10) == S_OK) {
            code = 0;
        }
        // Leaves without running destructors or the rest of the test. A normal return would carry
        // the child into TearDown, where it would remove the folder the parent still needs. The
        // exit code is its only report.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Data().data, kRevision);
    // No requester is named in this test, so a count of 1 also shows that the two processes count
    // as different requesters by default.
    EXPECT_EQ(camera_->GetFirmwareStats().interleaved, 1u);
}

// The kept record is read back from the shared file, where other processes (whose status
// blocks may be larger) or a damaged file may have put any record. One that does not fit this
// camera's 32-byte block is refused as a bad command is, and forgotten; nothing outside the
// block is read.
TEST_F(SharedFirmwareTest, KeptRecordOutsideTheStatusBlockIsRefused) {
    // Puts `record` into the state file as the kept record of requester 2, the way another
    // process writing the file would.
    auto plant = [this](const Bytes& record) {
        // Opened without O_CREAT or O_TRUNC: the file must already exist from Build, and all
        // fields other than the three written below keep their values.
        const int fd = open(state_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const uint32_t kept = 1;
        const uint64_t writer = 2;
        EXPECT_EQ(
            pwrite(fd, record.data(), record.size(), offsetof(hvx::sim::FirmwareState, record)),
            static_cast<ssize_t>(record.size()));
        EXPECT_EQ(pwrite(fd, &kept, sizeof(kept), offsetof(hvx::sim::FirmwareState, has_record)),
                  static_cast<ssize_t>(sizeof(kept)));
        EXPECT_EQ(
            pwrite(fd, &writer, sizeof(writer), offsetof(hvx::sim::FirmwareState, last_writer)),
            static_cast<ssize_t>(sizeof(writer)));
        close(fd);
    };
    // A camera whose status block is larger, asking for what lies beyond ours.
    auto ask_from_larger_camera = [this](const Bytes& record) {
        CameraProfile larger = SharedProfile();
        // The record used with this camera asks for address 0x0F00 = 3840, length 8. That ends at
        // 3848, inside 4096, so the write is accepted here and the record is kept although it lies
        // far outside the other camera's 32 bytes.
        larger.firmware.status_block_size = 4096;
        std::unique_ptr<hvx::sim::Camera> camera;
        ComPtr<IKsControl> control;
        ASSERT_EQ(hvx::sim::Camera::Create(larger, &camera), S_OK);
        ASSERT_EQ(camera->GetSource(IID_IKsControl, &control), S_OK);
        ScopedRequester b(2);
        ASSERT_EQ(Command(control.Get(), record), S_OK);
    };
    struct Row {
        const char* what;
        Bytes record;
        bool from_larger_camera;  // else written straight into the file
    };
    // The window running past the end starts inside the block, at 0x1F = 31, but would end at 39.
    // A check of the start address alone would let it through.
    const Row rows[] = {
        {"a camera with a larger block", Hex({0x00, 0xCD, 0x00, 0x0F, 0x08, 0x00, 0x00, 0x00}),
         true},
        {"highest address and length", Hex({0x00, 0xCD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         false},
        {"window running past the end", Hex({0x00, 0xCD, 0x1F, 0x00, 0x08, 0x00, 0x00, 0x00}),
         false},
        {"address in the high word", Hex({0x00, 0xCD, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00}), false},
        {"length 0", Hex({0x00, 0xCD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), false},
        {"not a status query", Hex({0x00, 0xAB, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}), false},
    };
    Build(SharedProfile());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // One camera serves all rows, so the counters must start from zero for the exact counts
        // below to hold.
        camera_->ResetFirmwareStats();
        {
            ScopedRequester a(1);
            // Leaves a good record from requester 1 to be replaced. If the planted one did not
            // take effect, the read would return the ids and the row would fail.
            ASSERT_EQ(Command(kStatusAt0), S_OK);
        }
        if (row.from_larger_camera) {
            ask_from_larger_camera(row.record);
        } else {
            plant(row.record);
        }
        ScopedRequester a(1);
        const Reply refused = Data();
        // No write on this camera saw the record, so the refusal can only come at the read.
        EXPECT_EQ(refused.hr, kStall);
        EXPECT_EQ(refused.data, Bytes(8, 0)) << ToHex(refused.data);
        // Forgotten: the next read has no record to answer.
        const Reply after = Data();
        EXPECT_EQ(after.hr, S_OK);
        EXPECT_EQ(after.data, Bytes(8, 0)) << ToHex(after.data);
        const FirmwareStats stats = camera_->GetFirmwareStats();
        EXPECT_EQ(stats.rejected, 1u);
        // The refused read is counted as a read, but only the one after it is stray, because the
        // first did find a record. The first is also the interleaved one, as requester 2 is the
        // last writer.
        EXPECT_EQ(stats.reads, 2u);
        EXPECT_EQ(stats.stray_reads, 1u);
        EXPECT_EQ(stats.interleaved, 1u);
        // A good exchange works again.
        ASSERT_EQ(Command(kStatusAt0), S_OK);
        EXPECT_EQ(Data().data, kIds);
    }
}

TEST_F(SharedFirmwareTest, FileOfAnotherKindIsRefused) {
    {
        // The inner scope closes the stream, so the text is in the file before Create opens it.
        std::ofstream other(state_);
        other << "not a firmware state";
    }
    std::unique_ptr<hvx::sim::Camera> camera;
    EXPECT_EQ(hvx::sim::Camera::Create(SharedProfile(), &camera),
              HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
    EXPECT_EQ(camera, nullptr);
    CameraProfile profile = DefaultCameraProfile();
    profile.firmware.shared_state = folder_ + "/missing/firmware.state";
    // A missing state file is created, but a missing folder is not.
    EXPECT_EQ(hvx::sim::Camera::Create(profile, &camera), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

}  // namespace
