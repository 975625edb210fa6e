// Threads of one process share one connection per hive: their writes, reads and enumerations
// interleave without losing anything.
#include <atomic>
#include <thread>

#include "blocking_call.h"
#include "registry_fixture.h"

namespace {

using hvx_test::BytesOf;
using hvx_test::Key;

// Runs several threads against one hive, first to show that overlapping writes and enumerations
// all succeed, then that an open transaction keeps other threads out. Worker threads record
// outcomes in atomics, and the main thread does the final checks after joining them. In the second
// test the transaction has to end before the join, because the other thread is waiting for it.
class RegistryThreadTest : public hvx_test::RegistryFixture {};

TEST_F(RegistryThreadTest, ThreadsWriteAndEnumerateTogether) {
    constexpr int kWriters = 4;
    constexpr int kValues = 100;
    Key shared = CreateKey(HKEY_CURRENT_USER, L"Shared");
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kValues; ++i) {
                // Each write through a handle of its own, opened and closed by this thread.
                HKEY key = nullptr;
                const std::wstring sub = L"Shared\\T" + std::to_wstring(t);
                if (RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                // The data encodes writer and index: writer 2 stores 2007 in v7. Since i stays
                // below 100, no two writers use the same number.
                const DWORD data = static_cast<DWORD>(t * 1000 + i);
                const std::wstring name = L"v" + std::to_wstring(i);
                // The first write goes to the thread's own subkey, the second to the key all
                // writers share, where they overwrite each other's names. The || counts at most
                // one failure for a round.
                if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&data), 4) != ERROR_SUCCESS ||
                    RegSetValueExW(shared, name.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&data), 4) != ERROR_SUCCESS) {
                    ++failures;
                }
                RegCloseKey(key);
            }
        });
    }
    std::thread reader([&] {
        while (writing.load()) {
            WCHAR name[64];
            for (DWORD i = 0;; ++i) {
                // Reset for each call, because the call replaces the buffer size with the length
                // of the name it returned.
                DWORD count = 64;
                const LSTATUS status =
                    RegEnumValueW(shared, i, name, &count, nullptr, nullptr, nullptr, nullptr);
                // Values may be added during the scan, so its length is not known beforehand;
                // running out of items is its normal end.
                if (status == ERROR_NO_MORE_ITEMS) {
                    break;
                }
                if (status != ERROR_SUCCESS) {
                    ++failures;
                    break;
                }
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    // Cleared after the writers are joined, so the reader keeps scanning for as long as they
    // write.
    writing = false;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    // The 400 writes to the shared key use the same 100 names, so 100 values remain.
    EXPECT_EQ(ValueNames(shared).size(), static_cast<size_t>(kValues));
    for (int t = 0; t < kWriters; ++t) {
        Key key;
        ASSERT_EQ(
            RegOpenKeyExW(shared, (L"T" + std::to_wstring(t)).c_str(), 0, KEY_READ, key.put()),
            ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(key).size(), static_cast<size_t>(kValues));
        EXPECT_EQ(Query(key, L"v7").data, BytesOf(static_cast<DWORD>(t * 1000 + 7)));
    }
}

TEST_F(RegistryThreadTest, OtherThreadsWaitForATransaction) {
    Key key = CreateKey(HKEY_CURRENT_USER, L"Batch");
    ASSERT_EQ(hvx::BeginRegistryTransaction(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, L"pending", 1), ERROR_SUCCESS);
    hvx_test::BlockingCall query;
    // -1 stands for "no answer yet" and differs from both statuses the query could give here,
    // success or not found.
    std::atomic<LSTATUS> seen{-1};
    // The threads share one connection: the other thread must wait for the hive until the
    // transaction ends instead of reading its uncommitted write.
    std::thread other([&] {
        query.Arrive();
        seen = Query(key, L"pending").status;
    });
    EXPECT_TRUE(query.WaitUntilBlocked([&] { return seen.load() != -1; }));
    EXPECT_EQ(seen.load(), -1) << "read the hive while another thread's transaction was open";
    // Passing false rolls the write back, so the waiting query must then find no value. Joining
    // before this call would deadlock.
    ASSERT_EQ(hvx::EndRegistryTransaction(HKEY_CURRENT_USER, false), ERROR_SUCCESS);
    other.join();
    EXPECT_EQ(seen.load(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
