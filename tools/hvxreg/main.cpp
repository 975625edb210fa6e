// hvxreg: the registry from the command line, in the manner of the platform's reg tool.
//
//   hvxreg query KEY [/v NAME | /ve] [/s]
//   hvxreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   hvxreg delete KEY [/v NAME | /ve | /va] [/f]
//   hvxreg export KEY FILE [/y] [--utf8]
//   hvxreg import FILE
//   hvxreg regsvr MODULE [/u]
//
// Exit code 0 on success, 1 on any failure, with one line on stderr saying why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hvx/registry.h"
#include "hvx/text.h"
#include "regfile.h"
#include "registry_io.h"
#include "winreg.h"

#include "hvx/system.h"

namespace hvxreg {
namespace {

constexpr const char* kUsage =
    "usage: hvxreg query KEY [/v NAME | /ve] [/s]\n"
    "       hvxreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "       hvxreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "       hvxreg export KEY FILE [/y] [--utf8]\n"
    "       hvxreg import FILE\n"
    "       hvxreg regsvr MODULE [/u]\n"
    "KEY is ROOT\\SUBKEY; ROOT is HKLM, HKCU, HKCR, HKU or HKCC (or its long name,\n"
    "HKEY_LOCAL_MACHINE ...).\n"
    "TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY\n"
    "or REG_NONE.\n"
    "hvxreg COMMAND /? shows the help of one command.\n";

// Main puts this text in the place of the %s in a command's help. The help texts are therefore
// printf formats, and a percent sign meant literally in them has to be doubled.
constexpr const char* kKeyHelp =
    "  KEY       ROOT\\SUBKEY. ROOT is HKLM, HKCU, HKCR, HKU or HKCC, or its long name\n"
    "            (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS,\n"
    "            HKEY_CURRENT_CONFIG). HKCR shows HKCU\\Software\\Classes over\n"
    "            HKLM\\Software\\Classes, HKU holds .DEFAULT and the user's SID (HKCU),\n"
    "            HKCC is HKLM\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current.\n";

constexpr const char* kQueryHelp =
    "hvxreg query KEY [/v NAME | /ve] [/s]\n"
    "\n"
    "Shows a key's values and subkeys.\n"
    "\n"
    "%s"
    "  /v NAME   only the value NAME\n"
    "  /ve       only the default value (shown as (Default))\n"
    "  /s        every key below KEY with its values\n"
    "\n"
    "  hvxreg query \"HKCU\\SOFTWARE\\Halvex\\DMFT\" /v PrivacyMode\n";

constexpr const char* kAddHelp =
    "hvxreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "\n"
    "Creates a key, or sets one of its values.\n"
    "\n"
    "%s"
    "  /v NAME   the value to set\n"
    "  /ve       the default value\n"
    "  /t TYPE   REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
    "            REG_BINARY or REG_NONE\n"
    "  /s SEP    the separator of REG_MULTI_SZ items in DATA (default \\0)\n"
    "  /d DATA   the data: text; a number, decimal or 0x...; hex digit pairs for binary\n"
    "  /f        replace an existing value without asking\n"
    "\n"
    "  hvxreg add \"HKCU\\Software\\App\" /v Count /t REG_DWORD /d 0x10 /f\n";

constexpr const char* kDeleteHelp =
    "hvxreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "\n"
    "Deletes a key with everything below it, or values of it.\n"
    "\n"
    "%s"
    "  /v NAME   only the value NAME\n"
    "  /ve       only the default value\n"
    "  /va       every value of the key, keeping its subkeys\n"
    "  /f        delete without asking (otherwise only y or yes goes ahead)\n"
    "\n"
    "  hvxreg delete \"HKCU\\Software\\App\" /v Name /f\n";

constexpr const char* kExportHelp =
    "hvxreg export KEY FILE [/y] [--utf8]\n"
    "\n"
    "Writes the key and everything below it to FILE as reg writes .reg files: UTF-16LE with a\n"
    "byte-order mark, CRLF line ends, \"Windows Registry Editor Version 5.00\".\n"
    "\n"
    "%s"
    "  FILE      a regular file or a new one\n"
    "  /y        replace an existing FILE without asking\n"
    "  --utf8    write UTF-8 without BOM and LF line ends instead\n"
    "\n"
    "  hvxreg export \"HKLM\\Software\\Halvex\" halvex.reg /y\n";

constexpr const char* kImportHelp =
    "hvxreg import FILE\n"
    "\n"
    "Applies a .reg file: UTF-16LE with BOM, or UTF-8 with or without BOM; LF or CRLF line\n"
    "ends. The whole file is checked first, then written in one transaction per hive.\n"
    "\n"
    "  FILE      a regular file of at most 64 MiB\n"
    "\n"
    "  hvxreg import halvex.reg\n";

constexpr const char* kRegSvrHelp =
    "hvxreg regsvr MODULE [/u]\n"
    "\n"
    "Loads MODULE and calls its DllRegisterServer.\n"
    "\n"
    "  /u        call DllUnregisterServer instead\n";

constexpr const char* kDone = "The operation completed successfully.\n";

struct TypeName {
    DWORD type;
    const char* name;
};

// TypeText reads this table, and ParseType compares against TypeText, so the spelling query prints
// is the one add accepts. A type absent here is shown by number.
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

// The types `add` accepts.
constexpr DWORD kAddableTypes[] = {REG_SZ,    REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,
                                   REG_QWORD, REG_BINARY,    REG_NONE};

// Reports a failure as reg does: one line on stderr starting with "ERROR:", exit code 1.
int Fail(const std::string& message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return 1;
}

// reg's own words for a missing key or value; other statuses say what failed and why.
std::string StatusMessage(const std::string& what, LSTATUS status) {
    // The description in `what` is dropped for this status: a missing key reads the same whether
    // it was to be opened, read or deleted.
    if (status == ERROR_FILE_NOT_FOUND) {
        return "The system was unable to find the specified registry key or value.";
    }
    return what + ": " + StatusText(status);
}

std::string Utf8(std::wstring_view text) {
    return hvx::WideToUtf8(text);
}

std::string Upper(std::string text) {
    for (char& c : text) {
        // Only ASCII letters change, whatever the locale, so the bytes of a multi-byte UTF-8
        // character pass through untouched.
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return text;
}

// The command line after the command word.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // upper-cased name -> value ("" for flags)

    bool Has(const char* name) const { return options.count(name) != 0; }
    // None means the option was not given, while a flag that was given yields an empty string.
    // Callers dereference the result only after Has, or supply a default with value_or.
    std::optional<std::string> Value(const char* name) const {
        const auto it = options.find(name);
        return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// Each command has its own list, so one letter can differ between commands: S is a plain flag for
// query but takes the separator for add.
struct OptionSpec {
    const char* name;  // upper case, without the slash
    bool takes_value;
};

// What ParseArguments checks a command line against. The positional count is exact: neither fewer
// nor more arguments get through, which lets the commands index `positional` without checking its
// size.
struct CommandSpec {
    const char* name;
    const char* positional_help;  // what the positional arguments are, for messages
    size_t positional_count;
    std::vector<OptionSpec> options;
};

// Options start with '/' or '-'. A '/' word that names no option of the command is a
// positional argument (an absolute file path), a '-' word is refused.
bool ParseArguments(const CommandSpec& spec, int argc, char** argv, Arguments* args,
                    std::string* error) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const OptionSpec* option = nullptr;
        // A lone "/" or "-" is too short to be an option and stays positional. Otherwise the
        // prefix is cut and the rest upper-cased: "/v" gives V, "--utf8" gives UTF8, and
        // "/tmp/a.reg" gives TMP/A.REG, which matches no option and so is kept as a path.
        if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-')) {
            // "--utf8" as Linux programs spell options, beside reg's "/y".
            const std::string name = Upper(arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1));
            for (const OptionSpec& candidate : spec.options) {
                if (name == candidate.name) {
                    option = &candidate;
                }
            }
            if (option == nullptr && arg[0] == '-') {
                *error = "unknown option " + arg + " for " + spec.name;
                return false;
            }
        }
        if (option == nullptr) {
            args->positional.push_back(arg);
            continue;
        }
        // Repeats are found by the option's name, not its spelling, so "/v A -V B" is refused too.
        if (args->Has(option->name)) {
            *error = "option " + arg + " given twice";
            return false;
        }
        std::string value;
        if (option->takes_value) {
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, so "/d -5" passes "-5" as data and
            // "/d /f" passes "/f" without setting the F flag.
            value = argv[++i];
        }
        args->options.emplace(option->name, value);
    }
    // Too many is tested first because the message quotes the first surplus argument, which exists
    // only in this case.
    if (args->positional.size() > spec.positional_count) {
        *error = "unexpected argument " + args->positional[spec.positional_count] + " for " +
                 spec.name + " (" + spec.name + " takes " + spec.positional_help + ")";
        return false;
    }
    if (args->positional.size() < spec.positional_count) {
        *error = std::string(spec.name) + " needs " + spec.positional_help;
        return false;
    }
    return true;
}

bool ParseKey(const std::string& text, KeyPath* key, std::string* error) {
    std::string reason;
    if (!ParseKeyPath(hvx::Utf8ToWide(text), key, &reason)) {
        *error = "Invalid key name " + text + ": " + reason;
        return false;
    }
    // The root is known only once the path has parsed, so this check comes second. It gives a
    // well-formed key under an unavailable root its own message instead of calling the name
    // invalid.
    if (!RootAvailable(key->root)) {
        *error = RootUnavailableText(key->root);
        return false;
    }
    return true;
}

// The value named by /v NAME or /ve; none when neither is given.
bool ValueNameOption(const Arguments& args, std::optional<std::wstring>* name, std::string* error) {
    // With neither option `name` is left untouched, which the commands read as "the key itself".
    // An empty string means the default value, so /v with an empty name selects the same value as
    // /ve.
    if (args.Has("V") && args.Has("VE")) {
        *error = "/v and /ve cannot be used together";
        return false;
    }
    if (args.Has("V")) {
        *name = hvx::Utf8ToWide(*args.Value("V"));
    } else if (args.Has("VE")) {
        *name = std::wstring();
    }
    return true;
}

// Asks on the terminal; anything but yes (including the end of input) cancels.
bool Confirm(const std::string& question) {
    std::printf("%s (Yes/No)? ", question.c_str());
    // The prompt ends without a newline, so it might otherwise stay in the buffer while the
    // program already waits for input.
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        // Ends the prompt's line, since no typed newline did.
        std::printf("\n");
        return false;
    }
    answer = Upper(answer);
    // A carriage return from piped CRLF input and trailing spaces are dropped, so "yes \r" counts
    // as YES. Leading spaces are kept, and " y" cancels.
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) {
        answer.pop_back();
    }
    return answer == "Y" || answer == "YES";
}

// Not a failure of the registry: reg says no ERROR here either.
int Cancelled() {
    std::fputs("hvxreg: operation cancelled\n", stderr);
    return 1;
}

// ---- value data as text ---------------------------------------------------------------

std::string Hex(const std::string& data) {
    std::string text;
    char digits[3];
    // Taking each char as unsigned keeps a byte from 0x80 up from being sign-extended; as a
    // negative int, 0x80 would format as FFFFFF80 and be cut to fit the buffer.
    for (unsigned char byte : data) {
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        text += digits;
    }
    return text;
}

std::string TypeText(DWORD type) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    char text[32];
    std::snprintf(text, sizeof(text), "REG_UNKNOWN(0x%X)", type);
    return text;
}

// Reads the first sizeof(T) bytes in host order, so the caller has to check the size first. It
// copies rather than casts because the string's bytes need not be aligned for T. The bytes 10 00
// 00 00 give "0x10".
template <class T>
std::string Number(const std::string& data) {
    T value = 0;
    std::memcpy(&value, data.data(), sizeof(T));
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Data as query shows it.
std::string DataText(const RegValue& value) {
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            // Stored strings normally end in a NUL, which is not shown, nor is anything after the
            // first one. Without a NUL, find returns npos and substr keeps the whole text, so an
            // unterminated value still prints.
            const std::wstring text = hvx::Utf16BytesToWide(value.data);
            return Utf8(std::wstring_view(text).substr(0, text.find(L'\0')));
        }
        case REG_MULTI_SZ: {
            std::wstring text = hvx::Utf16BytesToWide(value.data);
            // Removes the last item's NUL and the list's own, which would otherwise show as empty
            // items. The items a and b, stored as a NUL b NUL NUL, shrink to a NUL b and print as
            // a\0b, with the separator as two visible characters.
            while (!text.empty() && text.back() == L'\0') {
                text.pop_back();
            }
            std::string joined;
            size_t start = 0;
            for (size_t nul; (nul = text.find(L'\0', start)) != text.npos; start = nul + 1) {
                joined += Utf8(std::wstring_view(text).substr(start, nul - start)) + "\\0";
            }
            return joined + Utf8(std::wstring_view(text).substr(start));
        }
        case REG_DWORD:
            // A value can carry the type without having its size; one that is not four bytes long
            // is shown as raw hex instead of being read as a number.
            return value.data.size() == 4 ? Number<uint32_t>(value.data) : Hex(value.data);
        case REG_DWORD_BIG_ENDIAN:
            if (value.data.size() == 4) {
                // Reversing the bytes turns the value into the little-endian order Number reads:
                // 00 00 01 00 becomes 00 01 00 00 and prints as 0x100.
                const std::string swapped(value.data.rbegin(), value.data.rend());
                return Number<uint32_t>(swapped);
            }
            return Hex(value.data);
        case REG_QWORD:
            return value.data.size() == 8 ? Number<uint64_t>(value.data) : Hex(value.data);
        default:
            return Hex(value.data);
    }
}

std::string ValueLine(const RegValue& value) {
    // The default value is stored under an empty name, which would leave a gap in the line.
    const std::string name = value.name.empty() ? "(Default)" : Utf8(value.name);
    return "    " + name + "    " + TypeText(value.type) + "    " + DataText(value) + "\n";
}

// ---- value data from the command line --------------------------------------------------

// Decimal, or hex after 0x; the whole text; no sign; at most `max`.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    // A bare "0x" has no digits after the prefix, so it is not taken as hex; it then fails as
    // decimal at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) {
        return false;
    }
    const uint64_t base = hex ? 16 : 10;
    uint64_t result = 0;
    for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        // The overflow checks are needed beside the limit: with the 64-bit maximum no result can
        // exceed `max`, and a number that wrapped around would pass. "4294967296" against
        // 0xFFFFFFFF goes over the limit at its last digit.
        if (digit < 0 || __builtin_mul_overflow(result, base, &result) ||
            __builtin_add_overflow(result, static_cast<uint64_t>(digit), &result) || result > max) {
            return false;
        }
    }
    *value = result;
    return true;
}

bool ParseHexData(const std::string& text, std::string* data) {
    // Every byte takes two digits, so "0aFF" gives 0A FF and "ABC" is refused. Empty text gives
    // empty data. On a bad pair `data` may already hold the bytes before it, so it counts only
    // when the result is true.
    if (text.size() % 2 != 0) {
        return false;
    }
    data->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t byte = 0;
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !ParseUnsigned("0x" + text.substr(i, 2), 0xFF, &byte)) {
            return false;
        }
        data->push_back(static_cast<char>(byte));
    }
    return true;
}

std::string Utf16WithNul(const std::wstring& text) {
    // The two zero bytes are one UTF-16 NUL: "ab" becomes 61 00 62 00 00 00. The terminator is
    // part of the stored data.
    return hvx::WideToUtf16Bytes(text) + std::string(2, '\0');
}

// The hive form of /d DATA for `type`.
bool ParseData(DWORD type, const std::string& text, const std::string& separator, std::string* data,
               std::string* error) {
    const std::string type_name = TypeText(type);
    uint64_t number = 0;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            *data = Utf16WithNul(hvx::Utf8ToWide(text));
            return true;
        case REG_MULTI_SZ: {
            data->clear();
            size_t start = 0;
            // For "a;b" with ";" the items are cut at 0 to 1 and 2 to 3, and start then becomes 4,
            // past the size, which ends the loop. After a trailing separator, as in "a;", start
            // equals the size, so one more round runs and refuses the empty item. Empty text skips
            // the loop and stores only the list's terminator.
            while (!text.empty() && start <= text.size()) {
                size_t end = text.find(separator, start);
                if (end == text.npos) {
                    end = text.size();
                }
                // An empty item would be stored as a lone NUL, which is how the list's end is
                // marked, so readers would stop there and lose the items after it.
                if (end == start) {
                    *error = "REG_MULTI_SZ data cannot hold an empty string";
                    return false;
                }
                *data += Utf16WithNul(hvx::Utf8ToWide(text.substr(start, end - start)));
                start = end + separator.size();
            }
            *data += std::string(2, '\0');
            return true;
        }
        case REG_DWORD:
            if (!ParseUnsigned(text, 0xFFFFFFFFull, &number)) {
                *error = "REG_DWORD data must be a number from 0 to 4294967295 (or 0x...): \"" +
                         text + "\"";
                return false;
            }
            data->assign(reinterpret_cast<const char*>(&number), 4);  // little-endian host
            return true;
        case REG_QWORD:
            if (!ParseUnsigned(text, ~0ull, &number)) {
                *error =
                    "REG_QWORD data must be a number from 0 to 18446744073709551615 "
                    "(or 0x...): \"" +
                    text + "\"";
                return false;
            }
            data->assign(reinterpret_cast<const char*>(&number), 8);
            return true;
        default:
            // Among the types add accepts, REG_BINARY and REG_NONE come here.
            if (!ParseHexData(text, data)) {
                *error = type_name + " data must be pairs of hex digits: \"" + text + "\"";
                return false;
            }
            return true;
    }
}

bool ParseType(const std::string& text, DWORD* type) {
    const std::string upper = Upper(text);
    // Only the addable types are tried, so a name query can print, such as REG_LINK, is still
    // refused here. Upper-casing the input makes "reg_dword" work.
    for (DWORD candidate : kAddableTypes) {
        if (TypeText(candidate) == upper) {
            *type = candidate;
            return true;
        }
    }
    return false;
}

// ---- commands --------------------------------------------------------------------------

// A key opened for the length of a command.
class OpenKey {
  public:
    // Call this at most once per object: a second call would overwrite the handle of the first
    // without closing it.
    LSTATUS Open(const KeyPath& path, REGSAM access) {
        return RegOpenKeyExW(RootKey(path.root), path.subkey.c_str(), 0, access, &key_);
    }
    // The handle starts as null, so an object that was never opened has nothing to close. Every
    // early return in the commands relies on this destructor.
    ~OpenKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

int CannotOpen(const KeyPath& path, LSTATUS status) {
    return Fail(StatusMessage("cannot open " + Utf8(path.ToString()), status));
}

int Query(const Arguments& args) {
    std::string error;
    KeyPath path;
    std::optional<std::wstring> name;
    if (!ParseKey(args.positional[0], &path, &error) || !ValueNameOption(args, &name, &error)) {
        return Fail(error);
    }
    // The key is opened before the output form is chosen, so a missing or unreadable key gets the
    // same message in all three, and the recursive walk prints nothing first.
    OpenKey key;
    LSTATUS status = key.Open(path, KEY_READ);
    if (status != ERROR_SUCCESS) {
        return CannotOpen(path, status);
    }
    std::string out;
    if (name) {
        RegValue value;
        status = ReadValue(key.get(), *name, &value);
        if (status != ERROR_SUCCESS) {
            return Fail(StatusMessage(
                "cannot read value \"" + Utf8(*name) + "\" of " + Utf8(path.ToString()), status));
        }
        out = "\n" + Utf8(path.ToString()) + "\n" + ValueLine(value) + "\n";
    } else if (args.Has("S")) {
        // Each key's lines go out as the walk reaches it: a tree may be far larger than memory.
        const bool ok = WalkTree(
            path,
            [&](const KeyVisit& visit, std::string* reason) {
                std::string lines = "\n" + Utf8(visit.path.ToString()) + "\n";
                for (const RegValue& value : visit.values) {
                    lines += ValueLine(value);
                }
                // A short write, for example to a full disk, stops the walk by returning false;
                // WalkTree hands the reason back through `error`.
                if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size()) {
                    *reason = std::string("cannot write the output: ") + std::strerror(errno);
                    return false;
                }
                return true;
            },
            &error);
        if (!ok) {
            return Fail(error);
        }
    } else {
        // Values and subkey names are both read before a line is built, so a failure in either
        // leaves stdout empty.
        std::vector<RegValue> values;
        std::vector<std::wstring> subkeys;
        status = ReadValues(key.get(), &values);
        if (status == ERROR_SUCCESS) {
            status = ReadSubkeyNames(key.get(), &subkeys);
        }
        if (status != ERROR_SUCCESS) {
            return Fail(StatusMessage("cannot read " + Utf8(path.ToString()), status));
        }
        out = "\n" + Utf8(path.ToString()) + "\n";
        for (const RegValue& value : values) {
            out += ValueLine(value);
        }
        // The blank line separates values from subkeys and is left out when there are no subkeys.
        out += subkeys.empty() ? "" : "\n";
        for (const std::wstring& subkey : subkeys) {
            out += Utf8(path.ToString()) + "\\" + Utf8(subkey) + "\n";
        }
    }
    // After a recursive query `out` is empty, because the walk has already written its lines, and
    // this writes nothing.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int Add(const Arguments& args) {
    std::string error;
    KeyPath path;
    std::optional<std::wstring> name;
    if (!ParseKey(args.positional[0], &path, &error) || !ValueNameOption(args, &name, &error)) {
        return Fail(error);
    }
    // Type, separator and data are all checked before the registry is written, so a mistake on the
    // command line changes nothing there.
    DWORD type = REG_SZ;
    if (args.Has("T") && !ParseType(*args.Value("T"), &type)) {
        return Fail("unknown type " + *args.Value("T") +
                    " (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, "
                    "REG_NONE)");
    }
    // Without a value name the command only creates the key, so a type or data would have nowhere
    // to go.
    if (!name && (args.Has("T") || args.Has("D"))) {
        return Fail("/t and /d need a value: /v NAME or /ve");
    }
    // The default is the two characters backslash and zero as typed on the command line, not a NUL
    // byte: /d "a\0b" gives the items a and b.
    const std::string separator = args.Value("S").value_or("\\0");
    if (separator.empty()) {
        return Fail("the /s separator cannot be empty");
    }
    RegValue value{name.value_or(L""), type, {}};
    // Without /d the data is parsed as empty text. That is an empty string for REG_SZ, an empty
    // list for REG_MULTI_SZ and no bytes for REG_BINARY, while REG_DWORD and REG_QWORD refuse it
    // because a number needs a digit.
    if (name && !ParseData(type, args.Value("D").value_or(""), separator, &value.data, &error)) {
        return Fail(error);
    }
    // The question is asked only when the value can be read now; a key or value that is missing
    // counts as nothing to overwrite. It comes before the transaction starts, so none is held open
    // while the user thinks.
    if (name && !args.Has("F")) {
        OpenKey existing;
        RegValue old;
        if (existing.Open(path, KEY_READ) == ERROR_SUCCESS &&
            ReadValue(existing.get(), *name, &old) == ERROR_SUCCESS &&
            !Confirm("Value " + (name->empty() ? std::string("(Default)") : Utf8(*name)) +
                     " exists, overwrite")) {
            return Cancelled();
        }
    }
    // The key and its value appear together or not at all.
    hvx::RegistryTransaction txn(RootKey(path.root));
    // From here on each step runs only while the status is still success, so the first failure
    // skips the rest, Commit included, and is the one reported.
    LSTATUS status = txn.status();
    HKEY key = nullptr;
    if (status == ERROR_SUCCESS) {
        // Opens the key when it exists and otherwise creates it, along with any missing keys above
        // it.
        status = RegCreateKeyExW(RootKey(path.root), path.subkey.c_str(), 0, nullptr, 0,
                                 KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    }
    if (status == ERROR_SUCCESS && name) {
        status = WriteValue(key, value);
    }
    // The handle is closed whether or not the value was written, and before the commit.
    if (key != nullptr) {
        RegCloseKey(key);
    }
    if (status == ERROR_SUCCESS) {
        status = txn.Commit();
    }
    if (status != ERROR_SUCCESS) {
        return Fail("cannot write " + Utf8(path.ToString()) + ": " + StatusText(status));
    }
    std::fputs(kDone, stdout);
    return 0;
}

// Returns a registry status, not an exit code; Delete turns it into the message. Reading, deleting
// and committing happen in one transaction, and a failure at any value returns without Commit.
int DeleteAllValues(const KeyPath& path) {
    hvx::RegistryTransaction txn(RootKey(path.root));
    LSTATUS status = txn.status();
    OpenKey key;
    if (status == ERROR_SUCCESS) {
        status = key.Open(path, KEY_READ | KEY_SET_VALUE);
    }
    std::vector<RegValue> values;
    if (status == ERROR_SUCCESS) {
        // All values are read before the first is deleted: deleting during an enumeration by index
        // would shift the remaining ones and skip some.
        status = ReadValues(key.get(), &values);
    }
    for (size_t i = 0; status == ERROR_SUCCESS && i < values.size(); ++i) {
        status = RegDeleteValueW(key.get(), values[i].name.c_str());
    }
    if (status == ERROR_SUCCESS) {
        status = txn.Commit();
    }
    return status;
}

int Delete(const Arguments& args) {
    std::string error;
    KeyPath path;
    std::optional<std::wstring> name;
    if (!ParseKey(args.positional[0], &path, &error) || !ValueNameOption(args, &name, &error)) {
        return Fail(error);
    }
    if (args.Has("VA") && name) {
        return Fail("/va cannot be used with /v or /ve");
    }
    const bool force = args.Has("F");
    OpenKey key;
    // Opened for reading only, and before any question, so that the user is not asked to confirm
    // the deletion of a key that is not there.
    LSTATUS status = key.Open(path, KEY_READ);
    if (status != ERROR_SUCCESS) {
        return CannotOpen(path, status);
    }
    const std::string key_text = Utf8(path.ToString());
    if (name) {
        const std::string shown = name->empty() ? "(Default)" : Utf8(*name);
        RegValue old;
        // The value is read only to learn that it exists; its data is not used.
        status = ReadValue(key.get(), *name, &old);
        if (status != ERROR_SUCCESS) {
            return Fail(StatusMessage("cannot delete value " + shown + " of " + key_text, status));
        }
        if (!force && !Confirm("Delete the registry value " + shown)) {
            return Cancelled();
        }
        // A second handle with the right to set values is opened only once the deletion is
        // confirmed; checking and asking need no write access.
        OpenKey writable;
        status = writable.Open(path, KEY_SET_VALUE);
        if (status == ERROR_SUCCESS) {
            status = RegDeleteValueW(writable.get(), name->c_str());
        }
    } else if (args.Has("VA")) {
        if (!force && !Confirm("Delete all values under the registry key " + key_text)) {
            return Cancelled();
        }
        status = DeleteAllValues(path);
    } else {
        // An empty subkey names the root itself. It is refused even with /f; deleting values
        // directly under a root is handled by the branches above.
        if (path.subkey.empty()) {
            return Fail("a root key cannot be deleted");
        }
        if (!force && !Confirm("Permanently delete the registry key " + key_text)) {
            return Cancelled();
        }
        // Removes the key together with its values and everything below it.
        status = RegDeleteTreeW(RootKey(path.root), path.subkey.c_str());
    }
    if (status != ERROR_SUCCESS) {
        return Fail(StatusMessage("cannot delete from " + key_text, status));
    }
    std::fputs(kDone, stdout);
    return 0;
}

const char* KindOfNode(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    // Only CheckExportTarget can meet a link, because it uses lstat. ReadRegFile looks at an
    // opened file, where a link has already been followed, so import does read through a link to a
    // regular file.
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Export replaces its file by a rename, which would put a regular file in the place of a
// device, a FIFO or a link (not write through it): only a regular file or a new one is
// written. `exists` says which.
bool CheckExportTarget(const std::string& file, bool* exists, std::string* error) {
    struct stat st = {};
    // lstat looks at the link itself; stat would follow it and report the regular file behind it,
    // and the later rename would then replace the link.
    if (lstat(file.c_str(), &st) != 0) {
        // A missing folder gives ENOENT as well and passes here as a new file; creating the
        // temporary file then fails and reports it.
        if (errno == ENOENT) {
            *exists = false;
            return true;
        }
        *error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "cannot write " + file + ": it is " + KindOfNode(st.st_mode) +
                 "; export writes only to a regular file or a new one";
        return false;
    }
    *exists = true;
    return true;
}

// The export's file, written as the walk goes into a temporary file beside it, which replaces
// the file by a rename once whole: a failure leaves no half-written file behind.
class ExportFile {
  public:
    // The order of use is Open, then Write as often as needed, then Commit. Without a successful
    // Commit the destructor removes the temporary file and the target keeps its old content.
    explicit ExportFile(const std::string& file) : file_(file) {}
    ~ExportFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!temp_.empty()) {
            unlink(temp_.c_str());
        }
    }
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    bool Open(std::string* error) {
        // A short name of its own in the file's folder: a name made by appending to the
        // file's would be too long for a file name the file system still takes.
        const size_t slash = file_.rfind('/');
        // For "/out/a.reg" this gives "/out/.hvxreg.tmp-XXXXXX", and for a name without a slash a
        // file in the current folder. Staying in the target's folder matters because rename cannot
        // move a file to another file system.
        std::string temp =
            (slash == std::string::npos ? std::string() : file_.substr(0, slash + 1)) +
            ".hvxreg.tmp-XXXXXX";
        // mkstemp replaces the six X in place and creates the file, so `temp` holds the real name
        // afterwards.
        fd_ = mkstemp(temp.data());
        if (fd_ < 0) {
            return Failed(errno, error);
        }
        // Set only after the file was created; otherwise the destructor would try to remove a file
        // this object does not own.
        temp_ = std::move(temp);
        return true;
    }
    bool Write(std::string_view text, std::string* error) {
        // write may take only part of the text, so the loop drops what was accepted and goes on
        // with the rest. A signal that interrupts it before any byte is written only causes a
        // retry.
        while (!text.empty()) {
            const ssize_t n = write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A result of 0 sets no errno and would make the loop spin, so it is treated as an
            // input/output error.
            if (n <= 0) {
                return Failed(n < 0 ? errno : EIO, error);
            }
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool Commit(std::string* error) {
        // The data goes to disk before the rename, so that a crash soon after it does not leave
        // the final name on a file whose content was never stored.
        if (fsync(fd_) != 0) {
            return Failed(errno, error);
        }
        // fd_ is given up before close is called, because the destructor would otherwise close the
        // same number again after a failure, by which time it might belong to another file.
        const int fd = std::exchange(fd_, -1);
        if (close(fd) != 0) {
            return Failed(errno, error);
        }
        // Once more just before the rename: something else may have appeared there meanwhile.
        bool exists = false;
        if (!CheckExportTarget(file_, &exists, error)) {
            return false;
        }
        if (rename(temp_.c_str(), file_.c_str()) != 0) {
            return Failed(errno, error);
        }
        // The temporary name no longer exists after the rename; clearing it keeps the destructor
        // from removing whatever might carry that name.
        temp_.clear();
        return true;
    }

  private:
    bool Failed(int code, std::string* error) const {
        *error = "cannot write " + file_ + ": " + std::strerror(code);
        return false;
    }

    std::string file_;
    std::string temp_;  // removed unless renamed into place
    int fd_ = -1;
};

int Export(const Arguments& args) {
    std::string error;
    KeyPath path;
    if (!ParseKey(args.positional[0], &path, &error)) {
        return Fail(error);
    }
    const std::string& file = args.positional[1];
    OpenKey key;
    const LSTATUS status = key.Open(path, KEY_READ);
    if (status != ERROR_SUCCESS) {
        return CannotOpen(path, status);
    }
    bool exists = false;
    if (!CheckExportTarget(file, &exists, &error)) {
        return Fail(error);
    }
    // Confirm stands last in the condition, so the user is asked only when the file exists and /y
    // was not given.
    if (!args.Has("Y") && exists && !Confirm("File " + file + " already exists. Overwrite")) {
        return Cancelled();
    }
    ExportFile out(file);
    if (!out.Open(&error)) {
        return Fail(error);
    }
    // Each key's text goes to the file as the walk reaches it: a tree may be far larger than
    // memory.
    RegFileWriter writer(args.Has("UTF8") ? RegFileEncoding::kUtf8 : RegFileEncoding::kUtf16);
    // Tells the two kinds of failure apart after the walk: a message from ExportFile already
    // begins "cannot write FILE", while one from the walk or the formatter still needs "cannot
    // export: " before it.
    bool write_failed = false;
    const bool ok = WalkTree(
        path,
        [&](const KeyVisit& visit, std::string* reason) {
            bool added = writer.AddKey(visit.path, reason);
            for (size_t i = 0; added && i < visit.values.size(); ++i) {
                added = writer.AddValue(visit.values[i], reason);
            }
            if (!added) {
                *reason = Utf8(visit.path.ToString()) + ": " + *reason;
                return false;
            }
            // TakeText is called after each key and hands its text to the file, so the writer does
            // not have to gather the whole tree.
            write_failed = !out.Write(writer.TakeText(), reason);
            return !write_failed;
        },
        &error);
    if (!ok) {
        return Fail(write_failed ? error : "cannot export: " + error);
    }
    // Finish may leave closing text in the writer, so it is taken and written once more before
    // Commit puts the file in place.
    writer.Finish();
    if (!out.Write(writer.TakeText(), &error) || !out.Commit(&error)) {
        return Fail(error);
    }
    std::fputs(kDone, stdout);
    return 0;
}

// The most import reads: far above any real export (a whole camera configuration is a few
// kilobytes), and it bounds what the parser holds in memory (about six times the file).
constexpr off_t kMaxRegFileBytes = off_t{64} << 20;
constexpr const char* kTooLarge = "larger than 64 MiB, the most import reads";

// Reads a whole .reg file. Only a regular file is read: a directory has no text, and a device
// such as /dev/zero or a FIFO may have no end. Opened without blocking, so that a FIFO with
// no writer is refused rather than waited on.
bool ReadRegFile(const std::string& file, std::string* bytes, std::string* error) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st = {};
    // The open descriptor is examined, not the path, so the file that is checked is the one that
    // is read, even if the name is pointed elsewhere meanwhile.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *error = "cannot read " + file + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        ok = false;
        *error = "cannot read " + file + ": it is " + KindOfNode(st.st_mode) +
                 "; import reads only a regular file";
    } else if (st.st_size > kMaxRegFileBytes) {
        ok = false;
        *error = "cannot read " + file + ": " + kTooLarge;
    }
    bytes->clear();
    char buffer[65536];
    // A failed check above skips the loop, and reaching the end of the file is the only way out
    // that keeps `ok` true. Each path then arrives at the single close below. After a failure
    // `bytes` may hold part of the file.
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            *error = "cannot read " + file + ": " + std::strerror(errno);
        } else if (n == 0) {
            break;
        } else if (bytes->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxRegFileBytes)) {
            ok = false;  // it grew while being read
            *error = "cannot read " + file + ": " + kTooLarge;
        } else {
            bytes->append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

int Import(const Arguments& args) {
    const std::string& file = args.positional[0];
    std::string bytes;
    std::string error;
    if (!ReadRegFile(file, &bytes, &error)) {
        return Fail(error);
    }
    std::vector<RegOperation> operations;
    ParseError parse_error;
    // Parsing finishes before the first operation is applied, so a syntax error on the last line
    // leaves the registry as it was.
    if (!ParseRegFile(bytes, &operations, &parse_error)) {
        std::fprintf(stderr, "ERROR: %s:%d: %s\n", file.c_str(), parse_error.line,
                     parse_error.reason.c_str());
        return 1;
    }
    // ApplyOperations sets this to the line of the .reg file that it failed on, so that its errors
    // read like the parser's: FILE:LINE: reason.
    int line = 0;
    std::string reason;
    if (!ApplyOperations(operations, &line, &reason)) {
        std::fprintf(stderr, "ERROR: %s:%d: %s\n", file.c_str(), line, reason.c_str());
        return 1;
    }
    std::fputs(kDone, stdout);
    return 0;
}

int RegSvr(const Arguments& args) {
    const std::string& module = args.positional[0];
    const char* entry = args.Has("U") ? "DllUnregisterServer" : "DllRegisterServer";
    const HMODULE library = LoadLibraryW(hvx::Utf8ToWide(module).c_str());
    if (library == nullptr) {
        return Fail("cannot load " + module + " (error " + std::to_string(GetLastError()) + ")");
    }
    const FARPROC proc = GetProcAddress(library, entry);
    // The library is released on each path once it has loaded, here as well as after the call.
    if (proc == nullptr) {
        FreeLibrary(library);
        return Fail(module + " has no " + entry);
    }
    using EntryPoint = HRESULT(STDAPICALLTYPE*)();
    // The entry point's code lives in the library, so the call has to finish before FreeLibrary.
    // Only the status number is used after that.
    const HRESULT hr = reinterpret_cast<EntryPoint>(proc)();
    FreeLibrary(library);
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(hr));
    // FAILED tests the sign bit, so a success code other than zero, such as S_FALSE (0x00000001),
    // is reported as success with its number.
    if (FAILED(hr)) {
        return Fail(std::string(entry) + " in " + module + " failed: " + text);
    }
    std::printf("%s in %s succeeded (%s).\n", entry, module.c_str(), text);
    return 0;
}

// Ties a command's syntax to its function and help. ParseArguments has checked the arguments
// against `spec` before `run` is called, so a command can rely on its positional arguments being
// there.
struct Command {
    CommandSpec spec;
    int (*run)(const Arguments&);
    const char* help;  // printf format; %s takes kKeyHelp
};

bool IsHelpWord(const std::string& word) {
    return word == "/?" || word == "-?" || word == "--help" || word == "-h";
}

// Main finds commands and their options through this table, which is built on the first call.
// kUsage, the help texts and the list in Main's "unknown command" message are written by hand and
// have to be kept in step with it.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {{"query", "KEY", 1, {{"V", true}, {"VE", false}, {"S", false}}}, Query, kQueryHelp},
        {{"add",
          "KEY",
          1,
          {{"V", true}, {"VE", false}, {"T", true}, {"S", true}, {"D", true}, {"F", false}}},
         Add,
         kAddHelp},
        {{"delete", "KEY", 1, {{"V", true}, {"VE", false}, {"VA", false}, {"F", false}}},
         Delete,
         kDeleteHelp},
        {{"export", "KEY FILE", 2, {{"Y", false}, {"UTF8", false}}}, Export, kExportHelp},
        {{"import", "FILE", 1, {}}, Import, kImportHelp},
        {{"regsvr", "MODULE", 1, {{"U", false}}}, RegSvr, kRegSvrHelp},
    };
    return commands;
}

int Main(int argc, char** argv) {
    if (argc < 2) {
        // A call without a command is an error, so the usage goes to stderr with exit code 1; when
        // asked for, it goes to stdout with 0.
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string word = argv[1];
    if (IsHelpWord(word)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (const Command& command : Commands()) {
        if (Upper(word) == Upper(command.spec.name)) {
            // The help word counts only as the sole argument after the command. In "query KEY /?"
            // it matches no option and is refused as a surplus positional argument.
            if (argc == 3 && IsHelpWord(argv[2])) {
                // The help of import and regsvr has no %s; printf ignores the extra argument
                // there.
                std::printf(command.help, kKeyHelp);
                return 0;
            }
            Arguments args;
            std::string error;
            // Skips the program name and the command word.
            if (!ParseArguments(command.spec, argc - 2, argv + 2, &args, &error)) {
                return Fail(error);
            }
            // What the libraries throw (out of memory, mostly) ends in one line as well.
            try {
                // An exception unwinds through the command before it is caught here, so open keys
                // are closed and an unfinished export's temporary file is removed.
                return command.run(args);
            } catch (const std::bad_alloc&) {
                return Fail(std::string(command.spec.name) + ": out of memory");
            } catch (const std::exception& e) {
                return Fail(std::string(command.spec.name) + ": " + e.what());
            }
        }
    }
    return Fail("unknown command " + word + " (query, add, delete, export, import, regsvr)");
}

}  // namespace
}  // namespace hvxreg

int main(int argc, char** argv) {
    return hvxreg::Main(argc, argv);
}
