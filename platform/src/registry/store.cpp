/*
 * Stores a registry hive in a SQLite database: one table of keys linked by parent id and one of
 * values, both looked up by folded name. Open picks a writable file, a read-only file or an empty
 * in-memory database, and Configure then readies the schema before the hive is handed out.
 * Operations borrow a cached prepared statement through Statement, step it with busy retries and
 * turn SQLite codes into LSTATUS. Changes that need several statements are made atomic by a
 * Transaction, which becomes a savepoint when a batch is already running on the connection.
 * Connections are opened without SQLite's own mutex, so a hive must be used by one thread at a
 * time, which the lock taken with it provides.
 */
#include "registry/store.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <new>
#include <thread>
#include <tuple>

#include "hvx/fault.h"
#include "winerror.h"

namespace hvx::registry {

// Each enumerator is the index of its SQL text in kSql and of its cached statement in the hive.
// The two lists must stay in the same order: Prepare checks that their lengths agree, but two
// swapped entries would still compile and run the wrong SQL.
enum Hive::Stmt : int {
    kBegin,
    kBeginImmediate,
    kCommit,
    kRollback,
    kSavepointOp,
    kReleaseOp,
    kRollbackToOp,
    kSavepointBatch,
    kReleaseBatch,
    kRollbackToBatch,
    kUserVersion,
    kInsertRoot,
    kHasStaleVolatile,
    kPurgeVolatileValues,
    kPurgeVolatileKeys,
    kKeyExists,
    kGetKey,
    kFindChild,
    kInsertKey,
    kTouchKey,
    kCountChildrenBefore,
    kChildAt,
    kKeyStats,
    kValueStats,
    kDeleteTreeValues,
    kDeleteDescendants,
    kDeleteKey,
    kTouchParent,
    kGetValue,
    kSetValue,
    kDeleteValue,
    kValueAt,
    kKeyDepth,
    kStmtCount,
};

namespace {

// Parameter numbers here are the indexes passed to the Bind calls, so changing one means changing
// its caller. Both recursive deletes walk down from ?1, but the one for values starts with ?1
// itself while the one for keys starts with its children, so the key row survives it.
constexpr const char* kSql[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT hvx_op",
    "RELEASE hvx_op",
    "ROLLBACK TO hvx_op",
    "SAVEPOINT hvx_batch",
    "RELEASE hvx_batch",
    "ROLLBACK TO hvx_batch",
    "PRAGMA user_version",
    "INSERT INTO keys(id, parent, name, folded, last_write) VALUES (1, NULL, x'', x'', ?1)",
    "SELECT 1 FROM keys WHERE volatile_boot IS NOT NULL AND volatile_boot <> ?1 LIMIT 1",
    "DELETE FROM vals WHERE key IN "
    "(SELECT id FROM keys WHERE volatile_boot IS NOT NULL AND volatile_boot <> ?1)",
    "DELETE FROM keys WHERE volatile_boot IS NOT NULL AND volatile_boot <> ?1",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT class, last_write, volatile_boot IS NOT NULL FROM keys WHERE id = ?1",
    "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2",
    "INSERT INTO keys(parent, name, folded, class, volatile_boot, last_write) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    "UPDATE keys SET last_write = ?2 WHERE id = ?1",
    "SELECT count(*) FROM keys WHERE parent = ?1 AND folded < ?2",
    "SELECT name, class, last_write FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2",
    "SELECT count(*), coalesce(max(length(name)), 0) / 2, coalesce(max(length(class)), 0) / 2 "
    "FROM keys WHERE parent = ?1",
    "SELECT count(*), coalesce(max(length(name)), 0) / 2, "
    "coalesce(max(CASE WHEN type IN (1, 2, 7) THEN length(data) / 2 * ?2 ELSE length(data) END), "
    "0) "
    "FROM vals WHERE key = ?1",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM vals WHERE key IN (SELECT id FROM tree)",
    "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE parent = ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN (SELECT id FROM tree)",
    "DELETE FROM keys WHERE id = ?1",
    "UPDATE keys SET last_write = ?2 WHERE id = (SELECT parent FROM keys WHERE id = ?1)",
    "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2",
    "INSERT INTO vals(key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND folded = ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "WITH RECURSIVE up(id, parent) AS (SELECT id, parent FROM keys WHERE id = ?1 UNION ALL "
    "SELECT keys.id, keys.parent FROM keys JOIN up ON keys.id = up.parent) "
    "SELECT count(*) - 1 FROM up",
};

// AUTOINCREMENT keeps the id of a deleted key from being given to a later one, so an old id finds
// no row instead of somebody else's key. UNIQUE (parent, folded) allows one child per folded name,
// and the upsert of values depends on UNIQUE (key, folded). The version is set last and, like the
// tables, is undone if the surrounding transaction rolls back.
constexpr const char* kSchema =
    "CREATE TABLE keys ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " class BLOB,"
    " volatile_boot TEXT,"
    " last_write INTEGER NOT NULL,"
    " UNIQUE (parent, folded));"
    "CREATE INDEX keys_volatile ON keys(volatile_boot) WHERE volatile_boot IS NOT NULL;"
    "CREATE TABLE vals ("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE (key, folded));"
    "CREATE INDEX vals_by_key ON vals(key);"
    "PRAGMA user_version = 1;";

// Must equal the user_version that kSchema writes; if they differed, a file just created would be
// refused with ERROR_BADDB when next opened. SQLite reports 0 for a database where it was never
// set.
constexpr int kSchemaVersion = 1;
// SQLite's own busy handler waits this long per attempt; the retry loop covers the cases where
// SQLite does not call it (WAL recovery, opening) and gives up only after the hang guard.
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kBusyGiveUp = std::chrono::minutes(2);

// The low byte of a result is its primary code, so extended codes count too: 517
// (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY.
bool IsBusy(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Runs `attempt` until it answers something other than busy, backing off a little each time.
template <class F>
int RetryWhileBusy(F&& attempt) {
    const auto give_up = std::chrono::steady_clock::now() + kBusyGiveUp;
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        const int rc = attempt();
        // The deadline is tested after the attempt, so there is at least one try, and on giving up
        // the caller gets the busy code itself, which becomes ERROR_BUSY.
        if (!IsBusy(rc) || std::chrono::steady_clock::now() > give_up) {
            return rc;
        }
        std::this_thread::sleep_for(pause);
        // The pauses grow 500, 1000, 2000, 4000, 8000, 16000 and then stay at 20000 microseconds.
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

int64_t FileTimeNow() {
    // 100 ns units since 1601-01-01, as the platform's FILETIME.
    constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // One second and 500 ns after the Unix epoch gives 116444736000000000 + 10000000 + 5 =
    // 116444736010000005.
    return kUnixEpochAsFileTime + static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

// The id of this boot of the machine: volatile keys belong to it.
const std::string& BootId() {
    // Read once per process and kept until exit, so the pointer BindText hands to SQLite without a
    // copy stays valid.
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    return id;
}

// mkdir -p, private to the user as the XDG folders are.
bool CreateDirectories(const std::string& path) {
    // For "/a/b" this makes "/a" and then "/a/b"; starting at 1 skips the empty prefix before the
    // leading slash.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string prefix = path.substr(0, pos);
            if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    // EEXIST is also the answer when a plain file has the name, so the final path is checked to be
    // a folder.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a/b.db" gives "/a". A bare name or a file directly under the root gives an empty string, which
// Open takes as no folder to create.
std::string ParentFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// `path` for a file: URI, with the characters a URI gives a meaning to escaped.
std::string UriPath(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri;
    for (const char ch : path) {
        // Unsigned, because isalnum needs a non-negative value and the shift below must give 0 to
        // 15 for bytes above 0x7F as well. A '?' (0x3F) becomes "%3F" and so cannot start the
        // query part of the URI.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += ch;
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri;
}

// Copies the bytes out, since SQLite's pointer dies when the statement is stepped or reset. SQLite
// gives a null pointer for NULL and for a zero-length blob, so both read as an empty string.
std::string ColumnBlob(sqlite3_stmt* stmt, int col) {
    const void* data = sqlite3_column_blob(stmt, col);
    const int size = sqlite3_column_bytes(stmt, col);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

}  // namespace

// Works on the primary code, as IsBusy does. Codes without a case of their own, such as
// SQLITE_CONSTRAINT and SQLITE_ERROR, end up as ERROR_REGISTRY_IO_FAILED.
LSTATUS StatusFromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_TOOBIG:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

// A cached statement in use: reset and unbound when the scope ends.
class Hive::Statement {
  public:
    // Two live Statements with the same id would share one sqlite3_stmt, and the end of one would
    // reset the other, so an id must not be nested within itself. A failed prepare is not reported
    // here but by Step.
    Statement(Hive& hive, Stmt id) : stmt_(hive.Prepare(id, &prepare_rc_)) {}
    ~Statement() {
        if (stmt_ != nullptr) {
            // A reset ends the read or write the statement holds open, and clearing the bindings
            // drops pointers to caller memory that the cached statement would otherwise keep.
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_OK when the statement could be prepared.
    int prepare_rc() const { return prepare_rc_; }

    Statement& Bind(int index, int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    // The bytes must outlive the statement's use.
    Statement& BindBlob(int index, std::string_view bytes) {
        sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_STATIC);
        return *this;
    }
    Statement& BindText(int index, std::string_view text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& BindNull(int index) {
        sqlite3_bind_null(stmt_, index);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error; busy answers are retried.
    int Step() {
        if (stmt_ == nullptr) {
            return prepare_rc_;
        }
        return RetryWhileBusy([this] {
            const int rc = sqlite3_step(stmt_);
            if (IsBusy(rc)) {
                // Makes the next attempt start from the beginning; the bindings survive a reset,
                // so they need not be set again.
                sqlite3_reset(stmt_);
            }
            return rc;
        });
    }
    // Runs a statement that returns no rows.
    LSTATUS Run() {
        const int rc = Step();
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : StatusFromSqlite(rc);
    }

    int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string Blob(int col) const { return ColumnBlob(stmt_, col); }

  private:
    // Must be declared before stmt_: members are initialised in this order, and Prepare writes the
    // result here while stmt_ is being initialised. The other way round, SQLITE_OK would overwrite
    // an error.
    int prepare_rc_ = SQLITE_OK;
    sqlite3_stmt* stmt_;
};

// `out` is empty unless the call succeeds. An empty path means an in-memory hive, and a missing
// file opened for reading becomes one too, so reading creates nothing on disk.
LSTATUS Hive::Open(const std::string& path, bool writable, std::shared_ptr<Hive>* out) {
    out->reset();
    bool in_memory = path.empty();
    if (!in_memory && !writable && access(path.c_str(), F_OK) != 0) {
        in_memory = true;  // a read-only hive without its file reads as empty
    }
    if (!in_memory && writable) {
        const std::string folder = ParentFolder(path);
        if (!folder.empty() && !CreateDirectories(folder)) {
            // errno is still that of the mkdir that failed, which separates a lack of permission
            // from a path that cannot exist.
            return errno == EACCES || errno == EROFS || errno == EPERM ? ERROR_ACCESS_DENIED
                                                                       : ERROR_PATH_NOT_FOUND;
        }
    }
    if (!writable && !in_memory) {
        return OpenForReading(path, out);
    }
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(in_memory ? ":memory:" : path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a connection even when opening fails, and it has to be closed;
        // closing null does nothing.
        sqlite3_close_v2(db);
        return StatusFromSqlite(rc);
    }
    // Until an object holds it, the connection is ours to close on every way out.
    Hive* made = ShouldInjectFault(FaultKind::kObjectCreation) ? nullptr
                                                                : new (std::nothrow) Hive(db, in_memory);
    if (made == nullptr) {
        sqlite3_close_v2(db);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::shared_ptr<Hive> hive(made);  // should this throw, it deletes `made` first
    // True even for a caller who wants to read: what gets here without being writable is an
    // in-memory database, which needs its tables created before queries on it can work.
    const LSTATUS status = hive->Configure(true);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    *out = std::move(hive);
    return ERROR_SUCCESS;
}

LSTATUS Hive::OpenForReading(const std::string& path, std::shared_ptr<Hive>* out) {
    // Read-only, so a file and folder the user may not write still read. A hive in WAL mode
    // needs its shared-memory index (-shm) beside it: a live writer has made one, which a
    // read-only connection can use; where none exists and the folder does not let us make
    // it, nobody is writing, and the file is read as unchanging (`immutable`).
    LSTATUS status = ERROR_CANTOPEN;
    // The plain open comes first because an immutable one ignores locks and the WAL, and so would
    // miss what a live writer has committed there. Each round's hive is destroyed before the next
    // begins.
    for (const bool immutable : {false, true}) {
        const std::string name = immutable ? "file:" + UriPath(path) + "?immutable=1" : path;
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(
            name.c_str(), &db,
            SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (immutable ? SQLITE_OPEN_URI : 0),
            nullptr);
        // Only failures of the first read, met in Configure, lead to the second try. If the file
        // itself cannot be opened, the immutable form is not attempted.
        if (rc != SQLITE_OK) {
            sqlite3_close_v2(db);
            return StatusFromSqlite(rc);
        }
        Hive* made = ShouldInjectFault(FaultKind::kObjectCreation)
                         ? nullptr
                         : new (std::nothrow) Hive(db, false);
        if (made == nullptr) {
            sqlite3_close_v2(db);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::shared_ptr<Hive> hive(made);
        status = hive->Configure(false);
        // EnsureSchema answers this for version 0, when it may not create the tables. The empty
        // path makes Open choose memory, so the call cannot come back here.
        if (status == ERROR_FILE_NOT_FOUND) {
            // A file that holds no registry yet: empty, as a missing file.
            return Open(std::string(), false, out);
        }
        if (status == ERROR_SUCCESS) {
            *out = std::move(hive);
            return ERROR_SUCCESS;
        }
        if (status != ERROR_ACCESS_DENIED && status != ERROR_CANTOPEN) {
            break;  // not the missing index: reading as unchanging would not help
        }
    }
    return status;
}

// Statements go before the connection, which SQLite would otherwise keep alive until the last one
// is finalized. Slots that were not used are null, and finalizing null does nothing.
Hive::~Hive() {
    for (sqlite3_stmt* stmt : statements_) {
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db_);
}

LSTATUS Hive::Configure(bool writable) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (writable && !in_memory_) {
        // WAL: readers never wait for the writer, and a killed writer leaves a whole database.
        LSTATUS status = Exec("PRAGMA journal_mode=WAL");
        if (status == ERROR_SUCCESS) {
            status = Exec("PRAGMA synchronous=NORMAL");
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    LSTATUS status = EnsureSchema(writable);
    if (status == ERROR_SUCCESS && writable && !in_memory_) {
        status = PurgeStaleVolatileKeys();
    }
    return status;
}

// Version 0 is a fresh database, kSchemaVersion is ready for use, and others are refused. The
// early returns after the transaction has begun leave it uncommitted, so its destructor rolls back
// a half-made schema.
LSTATUS Hive::EnsureSchema(bool writable) {
    auto read_version = [this](int64_t* version) {
        Statement stmt(*this, kUserVersion);
        const int rc = stmt.Step();
        if (rc != SQLITE_ROW) {
            return StatusFromSqlite(rc);
        }
        *version = stmt.Int(0);
        return ERROR_SUCCESS;
    };
    int64_t version = 0;
    LSTATUS status = read_version(&version);
    if (status != ERROR_SUCCESS || version == kSchemaVersion) {
        return status;
    }
    if (version != 0) {
        return ERROR_BADDB;  // written by a newer layer
    }
    if (!writable) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Another process may be creating the same schema: decide under the write lock.
    Transaction txn(*this, true);
    if (txn.status() != ERROR_SUCCESS) {
        return txn.status();
    }
    // Another process may have finished the schema between the first look and getting the write
    // lock; creating the tables again would then fail.
    status = read_version(&version);
    if (status != ERROR_SUCCESS || version == kSchemaVersion) {
        return status == ERROR_SUCCESS ? txn.Commit() : status;
    }
    if (version != 0) {
        return ERROR_BADDB;
    }
    status = Exec(kSchema);
    if (status != ERROR_SUCCESS) {
        // A version 0 file that already has a table called "keys" makes CREATE TABLE fail with
        // SQLITE_ERROR, which maps to the I/O status. It is reported as a database that is not a
        // registry.
        return status == ERROR_REGISTRY_IO_FAILED ? ERROR_BADDB : status;
    }
    // The root gets id 1 and a NULL parent, which is where the upward walk of KeyDepth stops.
    status = Statement(*this, kInsertRoot).Bind(1, FileTimeNow()).Run();
    return status == ERROR_SUCCESS ? txn.Commit() : status;
}

// Removes volatile keys left from an earlier boot. The probe looks without the write lock, so
// opening a hive with nothing stale does not wait for a writer.
LSTATUS Hive::PurgeStaleVolatileKeys() {
    {
        // The enclosing scope resets the probe before the transaction starts, so its read snapshot
        // is not carried into the write.
        Statement probe(*this, kHasStaleVolatile);
        probe.BindText(1, BootId());
        const int rc = probe.Step();
        if (rc == SQLITE_DONE) {
            return ERROR_SUCCESS;
        }
        if (rc != SQLITE_ROW) {
            return StatusFromSqlite(rc);
        }
    }
    Transaction txn(*this, true);
    LSTATUS status = txn.status();
    if (status == ERROR_SUCCESS) {
        // Values go first because they are found through the rows of their keys; with the keys
        // gone, nothing would match and the values would be orphaned.
        status = Statement(*this, kPurgeVolatileValues).BindText(1, BootId()).Run();
    }
    if (status == ERROR_SUCCESS) {
        status = Statement(*this, kPurgeVolatileKeys).BindText(1, BootId()).Run();
    }
    return status == ERROR_SUCCESS ? txn.Commit() : status;
}

LSTATUS Hive::Exec(const char* sql) {
    const int rc =
        RetryWhileBusy([&] { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); });
    return StatusFromSqlite(rc);
}

LSTATUS Hive::Run(Stmt id) {
    return Statement(*this, id).Run();
}

// Prepares on first use and then reuses the statement until the hive closes. Waiting matters: SQL
// that names keys or vals cannot be prepared before EnsureSchema has created them. After a failure
// the slot stays null, so the next use tries again.
sqlite3_stmt* Hive::Prepare(Stmt id, int* rc) {
    static_assert(std::size(kSql) == kStmtCount);
    static_assert(std::tuple_size_v<decltype(statements_)> >= kStmtCount);
    sqlite3_stmt*& slot = statements_[id];
    *rc = SQLITE_OK;
    if (slot == nullptr) {
        *rc = RetryWhileBusy([&] {
            return sqlite3_prepare_v3(db_, kSql[id], -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
        });
    }
    return slot;
}

// The outermost batch is a real transaction that takes the write lock at once; deeper ones are
// savepoints. Begin, begin, end, end with commit runs BEGIN IMMEDIATE, SAVEPOINT, RELEASE, COMMIT.
// The depth rises only on success, so a failed begin must not be paired with EndBatch.
LSTATUS Hive::BeginBatch() {
    const LSTATUS status = Run(batch_depth_ == 0 ? kBeginImmediate : kSavepointBatch);
    if (status == ERROR_SUCCESS) {
        ++batch_depth_;
    }
    return status;
}

LSTATUS Hive::EndBatch(bool commit) {
    if (batch_depth_ == 0) {
        return ERROR_INVALID_FUNCTION;
    }
    --batch_depth_;
    LSTATUS status = ERROR_SUCCESS;
    if (batch_depth_ == 0) {
        status = Run(commit ? kCommit : kRollback);
        // Autocommit is off while a transaction is open, so 0 here means that COMMIT or ROLLBACK
        // did not end it. The caller still gets the first status.
        if (sqlite3_get_autocommit(db_) == 0) {
            Run(kRollback);  // a failed commit leaves nothing behind
        }
        return status;
    }
    if (commit) {
        status = Run(kReleaseBatch);
    }
    if (!commit || status != ERROR_SUCCESS) {
        // ROLLBACK TO undoes the changes but keeps the savepoint, so the release must follow.
        // Nested batches share one name and SQLite picks the newest, so a leftover would catch the
        // rollback meant for the outer batch.
        Run(kRollbackToBatch);
        Run(kReleaseBatch);
    }
    return status;
}

// Inside a batch this is a savepoint, as SQLite does not nest BEGIN. Otherwise `write` takes the
// write lock up front, so the work cannot fail halfway when turning a read into a write. The batch
// depth must not change while the object lives, because Commit and the destructor choose their
// statement by it.
Transaction::Transaction(Hive& hive, bool write) : hive_(hive) {
    const Hive::Stmt begin = hive.batch_depth_ > 0 ? Hive::kSavepointOp
                             : write               ? Hive::kBeginImmediate
                                                   : Hive::kBegin;
    status_ = hive_.Run(begin);
    open_ = status_ == ERROR_SUCCESS;
}

// Rolls back whatever was not committed, so callers can simply return on an error. Some errors
// make SQLite roll back by itself; the autocommit test then avoids a second ROLLBACK.
Transaction::~Transaction() {
    if (!open_) {
        return;
    }
    if (hive_.batch_depth_ > 0) {
        hive_.Run(Hive::kRollbackToOp);
        hive_.Run(Hive::kReleaseOp);
    } else if (sqlite3_get_autocommit(hive_.db_) == 0) {
        hive_.Run(Hive::kRollback);
    }
}

// If the begin failed, this returns its status. A failed commit leaves the object open, so the
// destructor still rolls back.
LSTATUS Transaction::Commit() {
    if (!open_) {
        return status_;
    }
    const LSTATUS status = hive_.Run(hive_.batch_depth_ > 0 ? Hive::kReleaseOp : Hive::kCommit);
    if (status == ERROR_SUCCESS) {
        open_ = false;
    }
    return status;
}

LSTATUS Hive::KeyExists(int64_t key) {
    Statement stmt(*this, kKeyExists);
    const int rc = stmt.Bind(1, key).Step();
    return rc == SQLITE_ROW    ? ERROR_SUCCESS
           : rc == SQLITE_DONE ? ERROR_KEY_DELETED
                               : StatusFromSqlite(rc);
}

LSTATUS Hive::GetKey(int64_t key, KeyRecord* record) {
    Statement stmt(*this, kGetKey);
    const int rc = stmt.Bind(1, key).Step();
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? ERROR_KEY_DELETED : StatusFromSqlite(rc);
    }
    record->class_utf16 = stmt.Blob(0);
    record->last_write = stmt.Int(1);
    record->is_volatile = stmt.Int(2) != 0;
    return ERROR_SUCCESS;
}

LSTATUS Hive::KeyDepth(int64_t key, int* depth) {
    Statement stmt(*this, kKeyDepth);
    const int rc = stmt.Bind(1, key).Step();
    if (rc != SQLITE_ROW) {
        return StatusFromSqlite(rc);
    }
    const int64_t levels = stmt.Int(0);
    // The query counts the rows from the key up to the root, less one: the root gives 1 - 1 = 0,
    // its child 2 - 1 = 1, and a missing key 0 - 1 = -1.
    if (levels < 0) {
        return ERROR_KEY_DELETED;
    }
    *depth = static_cast<int>(levels);
    return ERROR_SUCCESS;
}

// `folded` must be folded the same way as when the key was created, since the blobs are compared
// byte by byte.
LSTATUS Hive::FindChild(int64_t parent, const std::string& folded, int64_t* child) {
    Statement stmt(*this, kFindChild);
    const int rc = stmt.Bind(1, parent).BindBlob(2, folded).Step();
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : StatusFromSqlite(rc);
    }
    *child = stmt.Int(0);
    return ERROR_SUCCESS;
}

// The caller should have ruled out an existing child: a second one with the same folded name
// breaks the UNIQUE rule and comes back as ERROR_REGISTRY_IO_FAILED. The insert and the parent's
// new write time are separate statements, so they are atomic only within a Transaction or batch of
// the caller.
LSTATUS Hive::CreateChild(int64_t parent, const StoredName& name, std::string_view class_utf16,
                          bool is_volatile, int64_t* child) {
    Statement stmt(*this, kInsertKey);
    stmt.Bind(1, parent).BindBlob(2, name.utf16).BindBlob(3, name.folded);
    if (class_utf16.empty()) {
        stmt.BindNull(4);
    } else {
        stmt.BindBlob(4, class_utf16);
    }
    if (is_volatile) {
        stmt.BindText(5, BootId());
    } else {
        stmt.BindNull(5);
    }
    stmt.Bind(6, FileTimeNow());
    const LSTATUS status = stmt.Run();
    if (status != ERROR_SUCCESS) {
        return status;
    }
    *child = sqlite3_last_insert_rowid(db_);
    return Touch(parent);
}

LSTATUS Hive::Touch(int64_t key) {
    return Statement(*this, kTouchKey).Bind(1, key).Bind(2, FileTimeNow()).Run();
}

// Gives the index at which ChildAt returns the child with this folded name, as both use the same
// order. With children a, c and d, c has one before it and ChildAt(1) returns it.
LSTATUS Hive::CountChildrenBefore(int64_t key, const std::string& folded, DWORD* count) {
    Statement stmt(*this, kCountChildrenBefore);
    const int rc = stmt.Bind(1, key).BindBlob(2, folded).Step();
    if (rc != SQLITE_ROW) {
        return StatusFromSqlite(rc);
    }
    *count = static_cast<DWORD>(stmt.Int(0));
    return ERROR_SUCCESS;
}

// The index is a position in folded order, so adding or deleting a sibling between calls can shift
// later ones. Past the end the answer is ERROR_NO_MORE_ITEMS.
LSTATUS Hive::ChildAt(int64_t key, DWORD index, SubkeyRecord* record) {
    Statement stmt(*this, kChildAt);
    const int rc = stmt.Bind(1, key).Bind(2, index).Step();
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : StatusFromSqlite(rc);
    }
    record->name_utf16 = stmt.Blob(0);
    record->class_utf16 = stmt.Blob(1);
    record->last_write = stmt.Int(2);
    return ERROR_SUCCESS;
}

// Both queries are aggregates and give a row even when nothing matches, so a missing key yields
// zeros, not an error. Names are stored with two bytes per unit: a 6-byte name counts as 3.
LSTATUS Hive::GetStats(int64_t key, KeyStats* stats) {
    {
        Statement stmt(*this, kKeyStats);
        const int rc = stmt.Bind(1, key).Step();
        if (rc != SQLITE_ROW) {
            return StatusFromSqlite(rc);
        }
        stats->subkeys = static_cast<DWORD>(stmt.Int(0));
        stats->max_subkey_units = static_cast<DWORD>(stmt.Int(1));
        stats->max_class_units = static_cast<DWORD>(stmt.Int(2));
    }
    Statement stmt(*this, kValueStats);
    // Scales the size of the value types listed in the SQL from stored two-byte units to the
    // caller's WCHAR. With a 4-byte WCHAR, 6 stored bytes are reported as 6 / 2 * 4 = 12.
    const int rc = stmt.Bind(1, key).Bind(2, static_cast<int64_t>(sizeof(WCHAR))).Step();
    if (rc != SQLITE_ROW) {
        return StatusFromSqlite(rc);
    }
    stats->values = static_cast<DWORD>(stmt.Int(0));
    stats->max_value_name_units = static_cast<DWORD>(stmt.Int(1));
    stats->max_value_bytes = static_cast<DWORD>(stmt.Int(2));
    return ERROR_SUCCESS;
}

// Without `including_key` the key stays but loses its own values as well as its descendants.
// Values are deleted first because the walk that finds them needs the key rows. The steps are
// separate statements, so a caller who needs all or nothing wraps them in a Transaction.
LSTATUS Hive::DeleteSubtree(int64_t key, bool including_key) {
    LSTATUS status = Statement(*this, kDeleteTreeValues).Bind(1, key).Run();
    if (status == ERROR_SUCCESS) {
        status = Statement(*this, kDeleteDescendants).Bind(1, key).Run();
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (!including_key) {
        return Touch(key);
    }
    // Has to run before the key is deleted, as the parent is looked up through the key's own row.
    // The root's parent is NULL and matches nothing.
    status = Statement(*this, kTouchParent).Bind(1, key).Bind(2, FileTimeNow()).Run();
    return status == ERROR_SUCCESS ? Statement(*this, kDeleteKey).Bind(1, key).Run() : status;
}

LSTATUS Hive::GetValue(int64_t key, const std::string& folded, DWORD* type, std::string* data) {
    Statement stmt(*this, kGetValue);
    const int rc = stmt.Bind(1, key).BindBlob(2, folded).Step();
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : StatusFromSqlite(rc);
    }
    *type = static_cast<DWORD>(stmt.Int(0));
    *data = stmt.Blob(1);
    return ERROR_SUCCESS;
}

// Setting an existing value replaces its type and data but keeps its row, so its position in
// ValueAt and the spelling of its name stay as first stored.
LSTATUS Hive::SetValue(int64_t key, const StoredName& name, DWORD type, std::string_view data) {
    const LSTATUS status = Statement(*this, kSetValue)
                               .Bind(1, key)
                               .BindBlob(2, name.utf16)
                               .BindBlob(3, name.folded)
                               .Bind(4, type)
                               .BindBlob(5, data)
                               .Run();
    return status == ERROR_SUCCESS ? Touch(key) : status;
}

LSTATUS Hive::DeleteValue(int64_t key, const std::string& folded) {
    LSTATUS status = Statement(*this, kDeleteValue).Bind(1, key).BindBlob(2, folded).Run();
    // DELETE succeeds even when nothing matched, so the row count tells a missing value apart. It
    // must be read before Touch, whose UPDATE replaces the count.
    if (status == ERROR_SUCCESS && sqlite3_changes(db_) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    return status == ERROR_SUCCESS ? Touch(key) : status;
}

// Values are numbered by row id, unlike subkeys, which ChildAt sorts by folded name. Deleting a
// value moves the later ones down by one.
LSTATUS Hive::ValueAt(int64_t key, DWORD index, ValueRecord* record) {
    Statement stmt(*this, kValueAt);
    const int rc = stmt.Bind(1, key).Bind(2, index).Step();
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : StatusFromSqlite(rc);
    }
    record->name_utf16 = stmt.Blob(0);
    record->type = static_cast<DWORD>(stmt.Int(1));
    record->data = stmt.Blob(2);
    return ERROR_SUCCESS;
}

}  // namespace hvx::registry
