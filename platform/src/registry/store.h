// One hive in one SQLite database: the keys and values of HKEY_LOCAL_MACHINE or
// HKEY_CURRENT_USER, and the transactions that change them.
//
// Schema (user_version 1):
//   keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent, name, folded, class, volatile_boot,
//        last_write; UNIQUE(parent, folded))
//   vals(id INTEGER PRIMARY KEY, key, name, folded, type, data; UNIQUE(key, folded))
// Names are UTF-16LE blobs as first written; `folded` is the upper-cased UTF-16BE form that
// equality and the subkey order use. Key ids are never reused, so a handle whose key was
// deleted finds its id gone even when a key of the same name was created since. Values
// enumerate in rowid order: an overwritten value keeps its row and therefore its place.
//
// Every statement is prepared once per connection with bound parameters; names never become
// SQL text. A Hive is used under its mutex (the caller's job) and inside a Transaction. The
// mutex is held across calls (by a HiveLock for one operation, by a thread from BeginBatch to
// EndBatch), which the compile-time lock analysis cannot follow, so it carries no
// annotations: a Hive is only reached through a HiveLock or the thread's open batch.
#pragma once

#include <sqlite3.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hvx/wintypes.h"
#include "registry/names.h"

namespace hvx::registry {

inline constexpr int64_t kRootKeyId = 1;

struct ValueRecord {
    std::string name_utf16;
    DWORD type = 0;
    std::string data;
};

struct SubkeyRecord {
    std::string name_utf16;
    std::string class_utf16;
    int64_t last_write = 0;
};

// Counts and size bounds of a key, as RegQueryInfoKeyW reports them (lengths in UTF-16 units,
// value data in caller bytes with string data widened to WCHAR).
struct KeyStats {
    DWORD subkeys = 0;
    DWORD max_subkey_units = 0;
    DWORD max_class_units = 0;
    DWORD values = 0;
    DWORD max_value_name_units = 0;
    DWORD max_value_bytes = 0;
};

struct KeyRecord {
    std::string class_utf16;
    int64_t last_write = 0;
    bool is_volatile = false;
};

class Hive {
  public:
    // Opens the hive file at `path`. A writable hive creates the file (and its folder) when
    // missing; a read-only one opens an existing file without changing it, and answers as an
    // empty hive when the file is missing. An empty path opens an empty hive in memory.
    static LSTATUS Open(const std::string& path, bool writable, std::shared_ptr<Hive>* out);

    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    std::recursive_mutex& mutex() { return mutex_; }
    // Whether the hive stands in memory for a missing file (read-only hives only).
    bool in_memory() const { return in_memory_; }

    // Transactions of the registry's own API (BeginRegistryTransaction): the operations inside
    // become savepoints of it.
    LSTATUS BeginBatch();
    LSTATUS EndBatch(bool commit);
    int batch_depth() const { return batch_depth_; }

    LSTATUS KeyExists(int64_t key);  // ERROR_SUCCESS or ERROR_KEY_DELETED
    LSTATUS GetKey(int64_t key, KeyRecord* record);
    LSTATUS FindChild(int64_t parent, const std::string& folded, int64_t* child);
    // Levels between the hive's root (0) and `key`.
    LSTATUS KeyDepth(int64_t key, int* depth);
    LSTATUS CreateChild(int64_t parent, const StoredName& name, std::string_view class_utf16,
                        bool is_volatile, int64_t* child);
    LSTATUS CountChildrenBefore(int64_t key, const std::string& folded, DWORD* count);
    LSTATUS ChildAt(int64_t key, DWORD index, SubkeyRecord* record);  // ERROR_NO_MORE_ITEMS
    LSTATUS GetStats(int64_t key, KeyStats* stats);
    // Deletes the values and all subkeys of `key`, and the key too when `including_key`.
    LSTATUS DeleteSubtree(int64_t key, bool including_key);

    LSTATUS GetValue(int64_t key, const std::string& folded, DWORD* type, std::string* data);
    LSTATUS SetValue(int64_t key, const StoredName& name, DWORD type, std::string_view data);
    LSTATUS DeleteValue(int64_t key, const std::string& folded);
    LSTATUS ValueAt(int64_t key, DWORD index, ValueRecord* record);  // ERROR_NO_MORE_ITEMS

  private:
    friend class Transaction;
    enum Stmt : int;
    class Statement;

    explicit Hive(sqlite3* db, bool in_memory) : db_(db), in_memory_(in_memory) {}
    static LSTATUS OpenForReading(const std::string& path, std::shared_ptr<Hive>* out);
    LSTATUS Configure(bool writable);
    LSTATUS EnsureSchema(bool writable);
    LSTATUS PurgeStaleVolatileKeys();
    LSTATUS Exec(const char* sql);
    LSTATUS Run(Stmt id);  // a statement without parameters or rows
    LSTATUS Touch(int64_t key);
    sqlite3_stmt* Prepare(Stmt id, int* rc);

    std::recursive_mutex mutex_;
    sqlite3* db_;
    bool in_memory_;
    int batch_depth_ = 0;
    std::array<sqlite3_stmt*, 40> statements_{};
};

// One operation's transaction: BEGIN (IMMEDIATE for writes) ... COMMIT, or a savepoint inside
// a batch. Rolled back unless committed.
class Transaction {
  public:
    Transaction(Hive& hive, bool write);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    LSTATUS status() const { return status_; }
    LSTATUS Commit();

  private:
    Hive& hive_;
    LSTATUS status_;
    bool open_ = false;
};

// The status for an SQLite result code.
LSTATUS StatusFromSqlite(int rc);

}  // namespace hvx::registry
