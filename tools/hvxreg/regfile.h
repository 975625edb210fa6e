// The registry's text format (.reg files, "Windows Registry Editor Version 5.00"): a parser
// that turns outside bytes into a list of operations, and the writer that export uses. Pure
// text work: nothing here touches the registry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hvx/wintypes.h"

namespace hvxreg {

// The platform's root keys as reg names them. The tool hands each to the layer as it is
// (RootAvailable says whether the layer keeps it).
enum class Root {
    kLocalMachine,
    kCurrentUser,
    kClassesRoot,  // the merged classes view: HKCU\Software\Classes over HKLM's
    kUsers,
    kCurrentConfig,
};
constexpr Root kAllRoots[] = {Root::kLocalMachine, Root::kCurrentUser, Root::kClassesRoot,
                              Root::kUsers, Root::kCurrentConfig};

// "HKEY_CLASSES_ROOT" and so on.
std::wstring_view RootName(Root root);

struct KeyPath {
    Root root = Root::kCurrentUser;
    std::wstring subkey;  // names separated by single backslashes; empty for the hive's root

    // "HKEY_LOCAL_MACHINE\Software\..." (the long root name, as .reg files and query show it).
    std::wstring ToString() const;
};

// A value as the hive holds it: string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as UTF-16LE
// bytes, every other type byte for byte.
struct RegValue {
    std::wstring name;  // empty: the key's default value
    DWORD type = 0;
    std::string data;
};

struct RegOperation {
    enum class Kind {
        kCreateKey,    // [KEY]
        kDeleteKey,    // [-KEY]: the key and everything below it
        kSetValue,     // "name"=data
        kDeleteValue,  // "name"=-
    };
    Kind kind = Kind::kCreateKey;
    KeyPath key;
    RegValue value;  // the value set, or the name of the value deleted
    int line = 0;    // where the operation stands in the file (1-based)
};

struct ParseError {
    int line = 0;
    std::string reason;
};

// Parses a key written as "HKLM\Software\App" (roots HKEY_LOCAL_MACHINE / HKLM,
// HKEY_CURRENT_USER / HKCU, HKEY_CLASSES_ROOT / HKCR, HKEY_USERS / HKU and
// HKEY_CURRENT_CONFIG / HKCC, any case; one trailing backslash allowed). Fails with a reason for
// an unknown root, an empty or over-long (255 UTF-16 units) key name.
bool ParseKeyPath(std::wstring_view text, KeyPath* key, std::string* reason);

// Parses a whole .reg file: UTF-8 (with or without BOM) or UTF-16LE with BOM, lines ending in
// LF or CRLF, "\" continuing hex data on the next line, ";" comments, [-KEY] and "name"=-
// deletions. Refuses key and value names the writer could not write back (a CR, an unpaired
// surrogate). Never reads outside `bytes`. On failure nothing is returned but the first error.
bool ParseRegFile(std::string_view bytes, std::vector<RegOperation>* operations, ParseError* error);

enum class RegFileEncoding {
    kUtf16,  // UTF-16LE with a byte-order mark, CRLF line ends: what the platform's reg tool
             // writes, and the only form it reads as Unicode
    kUtf8,   // UTF-8 without BOM, LF line ends: for Linux tools
};

// Writes .reg text as the platform's reg tool lays it out: the header, a blank line, then each
// key's section and values in the order given, each followed by a blank line. Fails with a
// reason for names the format cannot carry (line breaks in key or value names).
class RegFileWriter {
  public:
    explicit RegFileWriter(RegFileEncoding encoding = RegFileEncoding::kUtf16);
    bool AddKey(const KeyPath& key, std::string* reason);
    bool AddValue(const RegValue& value, std::string* reason);
    // Ends the file with the blank line after the last key; nothing may be added after it.
    void Finish();
    const std::string& text() const { return text_; }
    // The text added since the last call, for a caller that writes it out as it goes.
    std::string TakeText() { return std::exchange(text_, std::string()); }

  private:
    // Adds UTF-8 text with LF line ends in the file's encoding.
    void Append(std::string_view text);

    RegFileEncoding encoding_;
    std::string text_;
    bool in_key_ = false;
};

// One value as a .reg line (without the line end), hex data wrapped at 80 columns.
std::string FormatValueLine(const RegValue& value);

}  // namespace hvxreg
