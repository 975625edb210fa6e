// Several processes sharing a hive: what one writes the other reads, concurrent writers lose
// nothing and never see a busy error, and a writer killed in the middle of its work leaves
// the hive whole with everything it committed.
#include <sqlite3.h>

#include "registry_fixture.h"
#include "subprocess.h"

namespace {

using hvx_test::BytesOf;
using hvx_test::Key;
using hvx_test::Subprocess;

// Starts helper processes on the same registry directory as the test process and checks, through
// the parent's own API calls, what they left in the hive. Spawn hands each child the fixture's
// directory, and most tests pace the child by the lines it prints, so that a kill or a shared
// start comes at a known stage of its work. After a kill the order is fixed: reap the child, run
// ExpectHiveIntact, then read or count values.
class RegistryProcessTest : public hvx_test::RegistryFixture {
  protected:
    std::unique_ptr<Subprocess> Spawn(std::vector<std::string> args,
                                      std::map<std::string, std::string> env = {}) {
        // The helper's path goes in front, so callers pass just the command and its arguments.
        args.insert(args.begin(), HVX_REGISTRY_HELPER);
        env["HVX_REGISTRY_DIR"] = registry_dir_;
        // The counter goes into the path, giving helper1.err, helper2.err and so on, so two
        // children alive at once do not share a file.
        auto child = std::make_unique<Subprocess>(
            args, env, std::vector<std::string>{"HVX_REGISTRY_READONLY"},
            root_ + "/helper" + std::to_string(++spawned_) + ".err");
        EXPECT_TRUE(child->started());
        return child;
    }

    // The hive file passes SQLite's own consistency check.
    void ExpectHiveIntact() {
        hvx::SetRegistryDirectory(registry_dir_);  // reopen after the crash
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(HiveFile("HKCU.sqlite").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }

    // A key that cannot be opened counts as 0, just like a key without values.
    // KilledTransactionIsWholeOrAbsent relies on this, as its key may not exist after the kill.
    DWORD ValueCount(const wchar_t* path) {
        Key key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
            return 0;
        }
        DWORD values = 0;
        EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        return values;
    }

    int spawned_ = 0;
};

TEST_F(RegistryProcessTest, ValuesCrossProcesses) {
    Key key = CreateKey(HKEY_CURRENT_USER, L"Shared");
    ASSERT_EQ(SetDword(key, L"FromParent", 5), ERROR_SUCCESS);
    std::string line;
    {
        // The name is stored as "FromParent" and asked for in lower case, so the lookup must also
        // ignore case in the other process.
        auto child = Spawn({"get", "Shared", "fromparent"});
        ASSERT_TRUE(child->ReadLine(&line));
        EXPECT_EQ(line, "value 5");
        EXPECT_EQ(child->Wait(), 0);
    }
    {
        auto child = Spawn({"set", "Shared", "FromChild", "7"});
        EXPECT_EQ(child->Wait(), 0);
    }
    // The parent's open connection and handle see the other process's commit.
    EXPECT_EQ(Query(key, L"FromChild").data, BytesOf(DWORD{7}));
}

TEST_F(RegistryProcessTest, ConcurrentWritersLoseNothing) {
    constexpr int kPerWriter = 1000;
    auto first = Spawn({"write-many", "Concurrent", "a", std::to_string(kPerWriter)});
    auto second = Spawn({"write-many", "Concurrent", "b", std::to_string(kPerWriter)});
    std::string line;
    ASSERT_TRUE(first->ReadLine(&line));
    ASSERT_EQ(line, "ready");
    ASSERT_TRUE(second->ReadLine(&line));
    ASSERT_EQ(line, "ready");
    // Neither writer gets its "go" before both have reported ready; otherwise the first could
    // finish while the second is still starting and nothing would compete.
    first->Write("go\n");
    second->Write("go\n");
    for (auto* child : {first.get(), second.get()}) {
        ASSERT_TRUE(child->ReadLine(&line));
        EXPECT_EQ(line, "done");  // any busy or other error would be reported instead
        EXPECT_EQ(child->Wait(), 0);
    }
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Concurrent", 0, KEY_READ, key.put()),
              ERROR_SUCCESS);
    // The prefixes keep the names apart, a0 to a999 and b0 to b999, so 2 * 1000 = 2000 values must
    // remain if no write was lost.
    EXPECT_EQ(ValueCount(L"Concurrent"), 2u * kPerWriter);
    for (int i = 0; i < kPerWriter; ++i) {
        for (const wchar_t* prefix : {L"a", L"b"}) {
            const std::wstring name = prefix + std::to_wstring(i);
            ASSERT_EQ(Query(key, name.c_str()).data, BytesOf(static_cast<DWORD>(i))) << i;
        }
    }
}

TEST_F(RegistryProcessTest, KilledWriterKeepsEveryCommittedValue) {
    auto child = Spawn({"stream", "Stream"});
    std::string line;
    long last = -1;
    // The loop also ends when the child stops reporting early; the assertion after it then fails
    // instead of the test hanging.
    while (last < 300 && child->ReadLine(&line)) {
        last = std::stol(line);
    }
    ASSERT_GE(last, 300);
    child->Kill();
    // Without this drain, last would lag behind what the child had reported, and the upper bound
    // at the end could fail on values that were properly committed.
    while (child->ReadLine(&line)) {  // reports already written before the kill
        last = std::stol(line);
    }
    // 128 plus the signal number, 137 for SIGKILL, shows that the child died from the kill and did
    // not end by itself.
    EXPECT_EQ(child->Wait(), 128 + SIGKILL);
    ExpectHiveIntact();

    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Stream", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    for (long i = 0; i <= last; ++i) {
        const std::wstring name = L"v" + std::to_wstring(i);
        ASSERT_EQ(Query(key, name.c_str()).data, BytesOf(static_cast<DWORD>(i))) << i;
    }
    // At most the write in flight, committed but not yet reported, comes on top.
    const DWORD count = ValueCount(L"Stream");
    // With last = 305 the values v0 to v305 make 306, or 307 with the one in flight.
    EXPECT_GE(count, static_cast<DWORD>(last + 1));
    EXPECT_LE(count, static_cast<DWORD>(last + 2));
}

TEST_F(RegistryProcessTest, KilledTreeDeletionIsWholeOrAbsent) {
    constexpr int kKeys = 40;
    constexpr int kValuesPerKey = 100;
    {
        // All 40 keys and their 4000 values go in with one commit instead of one for each write.
        hvx::RegistryTransaction txn(HKEY_CURRENT_USER);
        ASSERT_EQ(txn.status(), ERROR_SUCCESS);
        for (int k = 0; k < kKeys; ++k) {
            Key key = CreateKey(HKEY_CURRENT_USER, (L"Big\\K" + std::to_wstring(k)).c_str());
            for (int v = 0; v < kValuesPerKey; ++v) {
                ASSERT_EQ(SetDword(key, (L"v" + std::to_wstring(v)).c_str(), v), ERROR_SUCCESS);
            }
        }
        ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
    }
    auto child = Spawn({"delete-tree", "Big"});
    std::string line;
    ASSERT_TRUE(child->ReadLine(&line));
    ASSERT_EQ(line, "start");
    // The kill races with the deletion, so both outcomes are accepted below: no key at all, or the
    // whole tree with 40 subkeys of 100 values each.
    child->Kill();
    child->Wait();
    ExpectHiveIntact();

    Key big;
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, L"Big", 0, KEY_READ, big.put());
    if (status == ERROR_FILE_NOT_FOUND) {
        return;  // the deletion committed before the kill
    }
    ASSERT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(big).size(), static_cast<size_t>(kKeys));
    for (int k = 0; k < kKeys; ++k) {
        EXPECT_EQ(ValueCount((L"Big\\K" + std::to_wstring(k)).c_str()),
                  static_cast<DWORD>(kValuesPerKey));
    }
}

TEST_F(RegistryProcessTest, KilledTransactionIsWholeOrAbsent) {
    constexpr int kValues = 4000;
    auto child = Spawn({"batch", "Batch", std::to_string(kValues)});
    std::string line;
    ASSERT_TRUE(child->ReadLine(&line));
    ASSERT_EQ(line, "half");
    child->Kill();
    child->Wait();
    ExpectHiveIntact();
    const DWORD count = ValueCount(L"Batch");
    // Anything between, such as 2000 of the 4000 values, would mean that part of a transaction
    // became visible.
    EXPECT_TRUE(count == 0 || count == kValues) << count;
}

TEST_F(RegistryProcessTest, ReadOnlyHivesFromTheEnvironment) {
    struct EnvCase {
        const char* value;
        int exit_code;
        const char* report;
    };
    // The second case covers a list, lower case and the long root name. Error 5 is
    // ERROR_ACCESS_DENIED; naming just HKLM leaves the user's hive writable.
    const EnvCase cases[] = {
        {"HKCU", 1, "error open 5"},
        {"hklm, hkey_current_user", 1, "error open 5"},
        {"HKLM", 0, ""},
        {"", 0, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The cases share one key, so each gets its own value name, v0 to v3; a value left by one
        // case cannot pass for the write of another.
        const std::string name = "v" + std::to_string(n++);
        auto child = Spawn({"set", "Env", name, "1"}, {{"HVX_REGISTRY_READONLY", c.value}});
        std::string line;
        // The result is not checked because a successful helper prints nothing: line then stays
        // empty and matches the empty report.
        child->ReadLine(&line, 60000);
        EXPECT_EQ(line, c.report);
        EXPECT_EQ(child->Wait(), c.exit_code);
        Key key;
        const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, L"Env", 0, KEY_READ, key.put());
        // The key may be missing when the write was refused; the && then skips the query on a
        // handle that was not opened.
        const bool written =
            status == ERROR_SUCCESS && Query(key, hvx::Utf8ToWide(name).c_str()).status == 0;
        EXPECT_EQ(written, c.exit_code == 0);
    }
}

}  // namespace
