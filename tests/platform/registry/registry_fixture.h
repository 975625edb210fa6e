// Shared by the registry tests: a fresh registry folder per test, a fake DMI folder, key
// handles closed by scope, and a look at the bytes a hive file stores.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvx/registry.h"
#include "hvx/text.h"
#include "winreg.h"

namespace hvx_test {

// A key handle closed when the scope ends.
class Key {
  public:
    Key() = default;
    explicit Key(HKEY key) : key_(key) {}
    ~Key() { Reset(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // The source gives up its handle, so exactly one of the two objects closes it.
    Key(Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    Key& operator=(Key&& other) noexcept {
        // Without this check, moving a Key onto itself would close its handle and leave it empty.
        if (this != &other) {
            Reset();
            key_ = other.key_;
            other.key_ = nullptr;
        }
        return *this;
    }

    HKEY get() const { return key_; }
    operator HKEY() const { return key_; }
    // For the out parameter of RegOpenKeyExW / RegCreateKeyExW.
    HKEY* put() {
        // A handle already held is closed before the callee overwrites the slot, so one Key can be
        // reused for several opens without leaking.
        Reset();
        return &key_;
    }
    void Reset() {
        if (key_ != nullptr) {
            EXPECT_EQ(RegCloseKey(key_), ERROR_SUCCESS);
            key_ = nullptr;
        }
    }

  private:
    HKEY key_ = nullptr;
};

// An unset or empty TMPDIR falls back to /tmp, so the tag "hvxreg-test" gives
// "/tmp/hvxreg-test-XXXXXX". mkdtemp replaces the X's in place, which makes the pattern itself the
// returned path. On failure the test is marked failed and the result is empty.
inline std::string MakeTempDir(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return std::string();
    }
    return pattern;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes of a caller-side buffer.
template <class T>
std::string BytesOf(const T& value) {
    // Copies the object as it lies in memory, in host byte order: DWORD 1 becomes 01 00 00 00 on a
    // little-endian machine. This only makes sense for plain types without pointers or padding.
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}
inline std::string WideBytes(const std::wstring& text) {
    // The size counts characters times sizeof(WCHAR) and leaves out the terminator; a caller that
    // wants one stored must put it in the text, as SetString does.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
}

// `found` tells a missing value from one that is stored with empty data.
struct StoredValue {
    bool found = false;
    int64_t type = 0;
    std::string data;
};

// Reads a value straight from a hive file, by the UTF-16LE name it is stored under (any key).
inline StoredValue ReadStoredValue(const std::string& hive_file, const std::wstring& name) {
    StoredValue result;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(hive_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << hive_file;
        // SQLite usually hands out a connection even when opening fails, so it has to be closed
        // here too.
        sqlite3_close(db);
        return result;
    }
    sqlite3_stmt* stmt = nullptr;
    const std::string utf16 = hvx::WideToUtf16Bytes(name);
    if (sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE name = ?1", -1, &stmt, nullptr) ==
        SQLITE_OK) {
        // The name is bound as a blob because SQLite never treats a blob and a text value as
        // equal. SQLITE_STATIC means the bytes are not copied, so `utf16` must outlive the
        // statement.
        sqlite3_bind_blob(stmt, 1, utf16.data(), static_cast<int>(utf16.size()), SQLITE_STATIC);
        // Only the first matching row is read, so a test should use a name that occurs under one
        // key only.
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            result.found = true;
            result.type = sqlite3_column_int64(stmt, 0);
            const void* data = sqlite3_column_blob(stmt, 1);
            result.data.assign(static_cast<const char*>(data), sqlite3_column_bytes(stmt, 1));
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has one
    // open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}

// Each test gets its own registry folder (registry/) and an empty DMI folder (dmi/).
class RegistryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = MakeTempDir("hvxreg-test");
        registry_dir_ = root_ + "/registry";
        dmi_dir_ = root_ + "/dmi";
        std::filesystem::create_directories(dmi_dir_);
        setenv("HVX_DMI_DIR", dmi_dir_.c_str(), 1);
        hvx::SetRegistryDirectory(registry_dir_);
        // The read-only flags belong to the process, not to the folder or the fixture object, so
        // they are cleared both before and after a test that may have set them.
        hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, false);
        hvx::SetHiveReadOnly(hvx::RegistryHive::kCurrentUser, false);
        hvx::SetHiveReadOnly(hvx::RegistryHive::kUsersDefault, false);
    }
    void TearDown() override {
        hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, false);
        hvx::SetHiveReadOnly(hvx::RegistryHive::kCurrentUser, false);
        hvx::SetHiveReadOnly(hvx::RegistryHive::kUsersDefault, false);
        hvx::SetRegistryDirectory(std::string());
        unsetenv("HVX_DMI_DIR");
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing out of TearDown.
        std::filesystem::remove_all(root_, ignored);
    }

    std::string HiveFile(const char* name) const { return registry_dir_ + "/" + name; }

    // Creates (or opens) `path` under `root` with full access.
    static Key CreateKey(HKEY root, const wchar_t* path) {
        Key key;
        EXPECT_EQ(
            RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            ERROR_SUCCESS);
        // If creation failed, the test is already marked failed and continues with whatever handle
        // the call left, normally none.
        return key;
    }
    static LSTATUS SetValue(HKEY key, const wchar_t* name, DWORD type, const std::string& bytes) {
        // The status is returned unchecked so that tests can also expect refusals, such as
        // ERROR_ACCESS_DENIED on a read-only hive.
        return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<DWORD>(bytes.size()));
    }
    static LSTATUS SetString(HKEY key, const wchar_t* name, const std::wstring& text) {
        // The terminator is part of the stored data: L"ab" is written as three WCHARs.
        return SetValue(key, name, REG_SZ, WideBytes(text + L'\0'));
    }
    static LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD value) {
        return SetValue(key, name, REG_DWORD, BytesOf(value));
    }

    struct Queried {
        LSTATUS status = ERROR_SUCCESS;
        DWORD type = 0;
        std::string data;
    };
    // Queries size first, then the data, as callers do.
    static Queried Query(HKEY key, const wchar_t* name) {
        Queried q;
        DWORD size = 0;
        // With a null data pointer the call reports only the type and the size in bytes. A missing
        // value ends the query here, with empty data.
        q.status = RegQueryValueExW(key, name, nullptr, &q.type, nullptr, &size);
        if (q.status != ERROR_SUCCESS) {
            return q;
        }
        q.data.assign(size, '\0');
        q.status = RegQueryValueExW(key, name, nullptr, &q.type,
                                    reinterpret_cast<BYTE*>(q.data.data()), &size);
        // The second call rewrites `size` with the bytes it delivered, so the buffer is cut to
        // that.
        q.data.resize(size);
        return q;
    }
    static std::vector<std::wstring> SubkeyNames(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            // In and out parameter: capacity including the terminator going in, length without it
            // coming out. It must be reset on each pass, or a short name would shrink the room for
            // the next.
            DWORD count = 256;
            const LSTATUS status =
                RegEnumKeyExW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) {
                // Any failure ends the loop, but only running out of items is the expected one;
                // another status fails the test instead of passing as a short list.
                EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
                break;
            }
            names.emplace_back(name, count);
        }
        return names;
    }
    static std::vector<std::wstring> ValueNames(HKEY key) {
        std::vector<std::wstring> names;
        // Room for 16383 characters and a terminator, the longest value name Windows allows; kept
        // on the heap and reused for each name.
        std::vector<WCHAR> name(16384);
        for (DWORD i = 0;; ++i) {
            DWORD count = static_cast<DWORD>(name.size());
            const LSTATUS status =
                RegEnumValueW(key, i, name.data(), &count, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) {
                EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
                break;
            }
            names.emplace_back(name.data(), count);
        }
        return names;
    }

    std::string root_;
    std::string registry_dir_;
    std::string dmi_dir_;
};

}  // namespace hvx_test
