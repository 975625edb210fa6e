/*
 * Turns registry text into a list of key and value operations, and writes keys and values back as
 * text of the same form. For reading, ParseRegFile decodes the bytes, splits them into lines and
 * runs a parser that appends one operation for each section or value; any error empties the list
 * and reports a line and a reason. For writing, RegFileWriter puts down the header when
 * constructed, then expects AddKey, that key's AddValue calls and at last Finish. Both directions
 * share the root name table and keep to matching rules on names, escapes and string terminators,
 * so that exported text can be imported again with the same result.
 */
#include "regfile.h"

#include <cstdio>
#include <cstring>

#include "hvx/text.h"
#include "winreg.h"

namespace hvxreg {
namespace {

constexpr std::wstring_view kHeader = L"Windows Registry Editor Version 5.00";
// Applies to each name between backslashes, not to the whole path; like the value name limit
// below, it counts UTF-16 units.
constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;
constexpr size_t kWrapColumn = 78;  // hex data lines end before this, then ",\"
constexpr size_t kMaxEchoed = 40;   // characters of bad input quoted in a reason

struct RootSpelling {
    std::wstring_view name;
    Root root;
};

// Order matters: RootName returns the first entry that matches a root, so each long name must
// stand before its abbreviation. ParseKeyPath accepts either spelling.
constexpr RootSpelling kRootNames[] = {
    {L"HKEY_LOCAL_MACHINE", Root::kLocalMachine},
    {L"HKLM", Root::kLocalMachine},
    {L"HKEY_CURRENT_USER", Root::kCurrentUser},
    {L"HKCU", Root::kCurrentUser},
    {L"HKEY_CLASSES_ROOT", Root::kClassesRoot},
    {L"HKCR", Root::kClassesRoot},
    {L"HKEY_USERS", Root::kUsers},
    {L"HKU", Root::kUsers},
    {L"HKEY_CURRENT_CONFIG", Root::kCurrentConfig},
    {L"HKCC", Root::kCurrentConfig},
};

// Folds a to z alone. That is enough for the root names and the "dword:" and "hex" prefixes, which
// are all ASCII; other letters must match exactly.
wchar_t UpperAscii(wchar_t c) {
    return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c;
}

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool StartsWithIgnoringAsciiCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Where wchar_t is 32 bits wide, a character from U+10000 up is one wchar_t but two UTF-16 units,
// so U+1F600 counts as 2 and "a" as 1.
size_t Utf16Units(std::wstring_view text) {
    size_t units = 0;
    for (wchar_t c : text) {
        units += static_cast<uint32_t>(c) >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

std::wstring_view TrimLeft(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

std::wstring_view TrimRight(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A piece of bad input for an error message: UTF-8, shortened.
std::string Echo(std::wstring_view text) {
    if (text.size() > kMaxEchoed) {
        return hvx::WideToUtf8(text.substr(0, kMaxEchoed)) + "...";
    }
    return hvx::WideToUtf8(text);
}

// Gives 0 to 15, or -1 for anything that is not a hex digit; callers test the sign to find where
// digits end.
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// 1 to `max_digits` hex digits, the whole of `text`.
bool ParseHexNumber(std::wstring_view text, size_t max_digits, uint32_t* value) {
    // With at most 8 digits the shifts below cannot push a digit out of the 32 bits. On failure
    // *value keeps its old content.
    if (text.empty() || text.size() > max_digits) {
        return false;
    }
    uint32_t result = 0;
    for (wchar_t c : text) {
        const int digit = HexValue(c);
        if (digit < 0) {
            return false;
        }
        // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 0x1f, which is 31.
        result = (result << 4) | static_cast<uint32_t>(digit);
    }
    *value = result;
    return true;
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

bool HasLineBreak(std::wstring_view text) {
    return text.find_first_of(L"\r\n") != text.npos;
}

// Does not look for a partner unit, so a hit means "unpaired" only where wchar_t holds a whole
// code point and a valid pair has already become one character.
bool HasSurrogate(std::wstring_view text) {
    for (wchar_t c : text) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// A name that export could not write back: import refuses it, so that whatever import
// accepts survives an export and another import unchanged. Lines end at LF, so only a CR can
// stand inside a name; an unpaired surrogate comes from UTF-16 text.
bool ImportableName(std::wstring_view name, const char* what, std::string* reason) {
    if (name.find(L'\r') != name.npos) {
        *reason = std::string(what) + " with a carriage return (export could not write it back)";
        return false;
    }
    if (HasSurrogate(name)) {
        *reason =
            std::string(what) + " with an unpaired surrogate (export could not write it back)";
        return false;
    }
    return true;
}

// The lines of the file's text and the parser's place in them.
class Lines {
  public:
    // The lines are views into `text`, so the string behind it must outlive this object.
    explicit Lines(std::wstring_view text) {
        size_t start = 0;
        // Empty lines in the middle are kept, so that index + 1 is the line number in the file. A
        // final LF adds no extra line: "a\nb\n" gives two lines, and empty text gives none.
        while (start < text.size()) {
            size_t end = text.find(L'\n', start);
            if (end == text.npos) {
                end = text.size();
            }
            std::wstring_view line = text.substr(start, end - start);
            // Takes off a single CR, which makes CRLF and LF files read alike. Any further CR
            // stays in the line, where ImportableName can find it.
            if (!line.empty() && line.back() == L'\r') {
                line.remove_suffix(1);
            }
            lines_.push_back(line);
            start = end + 1;
        }
    }
    size_t size() const { return lines_.size(); }
    std::wstring_view operator[](size_t i) const { return lines_[i]; }

  private:
    std::vector<std::wstring_view> lines_;
};

// Meant for one run over one file: the position and the current section live in the fields, and
// `lines` and `out` must stay alive until Run returns.
class Parser {
  public:
    Parser(const Lines& lines, std::vector<RegOperation>* out) : lines_(lines), out_(out) {}

    bool Run(ParseError* error) {
        // The header must match in case and start in the first column; blanks after it are
        // tolerated.
        if (lines_.size() == 0 || TrimRight(lines_[0]) != kHeader) {
            const bool old = lines_.size() > 0 && TrimRight(lines_[0]) == L"REGEDIT4";
            return Fail(error, 1,
                        old ? "REGEDIT4 files are not supported"
                            : "missing header \"Windows Registry Editor Version 5.00\"");
        }
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            const std::wstring_view line = TrimLeft(lines_[index_]);
            // Set before the line is parsed and left alone by Hex, so an error in continued hex
            // data is reported at the line where the value begins.
            line_number_ = static_cast<int>(index_) + 1;
            std::string reason;
            bool ok = true;
            // The emptiness test comes first because front() needs a character. A semicolon starts
            // a comment only here, at the beginning of a line; after a value it is an error.
            if (TrimRight(line).empty() || line.front() == L';') {
                continue;
            }
            if (line.front() == L'[') {
                // Trailing blanks go first because Section expects the closing bracket as the last
                // character. Value takes the line untrimmed, as its data parsers deal with
                // trailing blanks themselves.
                ok = Section(TrimRight(line), &reason);
            } else if (line.front() == L'"' || line.front() == L'@') {
                ok = Value(line, &reason);
            } else {
                ok = false;
                reason = "unexpected text \"" + Echo(line) + "\"";
            }
            if (!ok) {
                return Fail(error, line_number_, reason);
            }
        }
        return true;
    }

  private:
    bool Fail(ParseError* error, int line, std::string reason) {
        // Operations already collected are dropped, so a caller cannot apply the first half of a
        // bad file.
        out_->clear();
        error->line = line;
        error->reason = std::move(reason);
        return false;
    }

    bool Section(std::wstring_view line, std::string* reason) {
        // Only the last character is taken as the closing bracket, so a key name may contain one:
        // [HKLM\a]b] names the subkey a]b.
        if (line.size() < 2 || line.back() != L']') {
            *reason = "key section without closing ]";
            return false;
        }
        std::wstring_view content = line.substr(1, line.size() - 2);
        // A minus right after the bracket marks deletion, as in [-HKCU\Foo]; the rest is parsed
        // like any other path.
        const bool deleting = !content.empty() && content.front() == L'-';
        if (deleting) {
            content.remove_prefix(1);
        }
        KeyPath key;
        if (!ParseKeyPath(content, &key, reason) ||
            !ImportableName(key.subkey, "key name", reason)) {
            return false;
        }
        // A bare root is still accepted in a section that does not delete, so values can be set
        // directly under it.
        if (deleting && key.subkey.empty()) {
            *reason = "a root key cannot be deleted";
            return false;
        }
        // Copied before `key` is moved into the operation below; the values that follow take their
        // key from this copy.
        section_ = key;
        in_section_ = true;
        section_deleted_ = deleting;
        RegOperation op;
        op.kind = deleting ? RegOperation::Kind::kDeleteKey : RegOperation::Kind::kCreateKey;
        op.key = std::move(key);
        op.line = line_number_;
        out_->push_back(std::move(op));
        return true;
    }

    // A quoted text starting at line[*pos] == '"'; \\ and \" are the only escapes.
    static bool Quoted(std::wstring_view line, size_t* pos, std::wstring* text,
                       std::string* reason) {
        text->clear();
        // On success *pos ends just after the closing quote, where the caller goes on reading; on
        // failure it is unchanged.
        for (size_t i = *pos + 1; i < line.size(); ++i) {
            const wchar_t c = line[i];
            if (c == L'"') {
                *pos = i + 1;
                return true;
            }
            if (c == L'\\') {
                if (i + 1 >= line.size() || (line[i + 1] != L'\\' && line[i + 1] != L'"')) {
                    *reason = "unknown escape in quoted text (only \\\\ and \\\" are allowed)";
                    return false;
                }
                // Steps over the backslash so that the escaped character is stored and cannot be
                // taken for the closing quote: "a\"b" yields a"b.
                ++i;
            }
            text->push_back(line[i]);
        }
        *reason = "missing closing quote";
        return false;
    }

    bool Value(std::wstring_view line, std::string* reason) {
        if (!in_section_) {
            *reason = "value outside a key section";
            return false;
        }
        if (section_deleted_) {
            *reason = "value under a key section that deletes the key";
            return false;
        }
        RegOperation op;
        op.key = section_;
        op.line = line_number_;
        // For @ the name stays empty, which stands for the key's default value. A quoted empty
        // name gives the same result, and FormatValueLine writes both as @.
        size_t pos = 1;  // after '@'
        if (line.front() == L'"') {
            pos = 0;
            if (!Quoted(line, &pos, &op.value.name, reason)) {
                return false;
            }
        }
        if (!ImportableName(op.value.name, "value name", reason)) {
            return false;
        }
        if (Utf16Units(op.value.name) > kMaxValueNameUnits) {
            *reason = "value name longer than 16383 characters";
            return false;
        }
        std::wstring_view rest = TrimLeft(line.substr(pos));
        if (rest.empty() || rest.front() != L'=') {
            *reason = "expected = after the value name";
            return false;
        }
        rest = TrimLeft(rest.substr(1));
        if (!Data(rest, &op, reason)) {
            return false;
        }
        // Added only once name and data have both been accepted. By then Hex may have moved index_
        // past the continuation lines.
        out_->push_back(std::move(op));
        return true;
    }

    // Chooses the form by how `rest` begins; the caller has already removed leading blanks. On
    // success the kind is set, and for a set value the type and bytes too.
    bool Data(std::wstring_view rest, RegOperation* op, std::string* reason) {
        op->kind = RegOperation::Kind::kSetValue;
        if (!rest.empty() && rest.front() == L'-') {
            op->kind = RegOperation::Kind::kDeleteValue;
            return Nothing(rest.substr(1), reason);
        }
        if (!rest.empty() && rest.front() == L'"') {
            size_t pos = 0;
            std::wstring text;
            if (!Quoted(rest, &pos, &text, reason) || !Nothing(rest.substr(pos), reason)) {
                return false;
            }
            op->value.type = REG_SZ;
            // The quoted form has no terminator in the text, so two zero bytes are added: "a"
            // becomes 61 00 00 00. AsPlainString removes them again on export.
            op->value.data = hvx::WideToUtf16Bytes(text) + std::string(2, '\0');
            return true;
        }
        if (StartsWithIgnoringAsciiCase(rest, L"dword:")) {
            uint32_t number = 0;
            // 6 is the length of "dword:". Only trailing blanks are cut, so "dword:1" is accepted
            // and "dword: 1" is refused.
            if (!ParseHexNumber(TrimRight(rest.substr(6)), 8, &number)) {
                *reason = "bad dword data (1 to 8 hex digits expected)";
                return false;
            }
            op->value.type = REG_DWORD;
            // Copies the number in the machine's own byte order, and FormatValueLine reads it back
            // the same way. On a little-endian machine dword:00000001 is stored as 01 00 00 00.
            op->value.data.assign(reinterpret_cast<const char*>(&number), 4);
            return true;
        }
        if (StartsWithIgnoringAsciiCase(rest, L"hex")) {
            return Hex(rest.substr(3), op, reason);
        }
        *reason = "unknown value data \"" + Echo(rest) + "\"";
        return false;
    }

    static bool Nothing(std::wstring_view rest, std::string* reason) {
        if (!TrimRight(rest).empty()) {
            *reason = "unexpected text after the value \"" + Echo(TrimRight(rest)) + "\"";
            return false;
        }
        return true;
    }

    // After "hex": an optional "(type)", ':', then bytes, continued on following lines by "\".
    bool Hex(std::wstring_view rest, RegOperation* op, std::string* reason) {
        // Plain "hex:" means binary. A number in parentheses replaces it and is kept as given,
        // even if it is no known type.
        uint32_t type = REG_BINARY;
        if (!rest.empty() && rest.front() == L'(') {
            // For "(2):" the bracket is at 2, so one character from position 1 is read as the
            // type. "()" leaves no digits and is refused.
            const size_t close = rest.find(L')');
            if (close == rest.npos || !ParseHexNumber(rest.substr(1, close - 1), 8, &type)) {
                *reason = "bad hex(type): 1 to 8 hex digits expected";
                return false;
            }
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != L':') {
            *reason = "expected : after hex";
            return false;
        }
        // An owned copy, because continuation lines are joined to it.
        std::wstring bytes_text(rest.substr(1));
        for (;;) {
            // A view into bytes_text, which the changes below make stale; it is therefore taken
            // anew on each pass.
            const std::wstring_view trimmed = TrimRight(bytes_text);
            if (trimmed.empty() || trimmed.back() != L'\\') {
                break;
            }
            // Cuts the backslash and any blanks after it, so "01,\" followed by "  02" joins to
            // "01,02".
            bytes_text.resize(trimmed.size() - 1);
            // Moves the index that Run uses too, so Run does not parse the continuation line a
            // second time as an entry of its own.
            if (++index_ >= lines_.size()) {
                *reason = "hex data continued past the end of the file";
                return false;
            }
            bytes_text += TrimLeft(lines_[index_]);
        }
        op->value.type = type;
        if (!HexBytes(bytes_text, &op->value.data, reason)) {
            return false;
        }
        // Checks only for whole units, not for a terminator: hex(1):61 is refused, while
        // hex(1):61,00 is accepted as it is.
        if (IsStringType(type) && op->value.data.size() % 2 != 0) {
            *reason = "string data must be whole UTF-16 units (an even number of bytes)";
            return false;
        }
        return true;
    }

    // "xx,xx,..." with blanks around the bytes; a trailing comma is allowed.
    static bool HexBytes(std::wstring_view text, std::string* data, std::string* reason) {
        // Text with no bytes is valid and gives empty data, so "hex:" sets a value of length zero.
        data->clear();
        size_t i = 0;
        auto skip_blanks = [&] {
            while (i < text.size() && IsBlank(text[i])) {
                ++i;
            }
        };
        skip_blanks();
        while (i < text.size()) {
            size_t digits = 0;
            // Counts up to three digits, one more than allowed, so that "123" is refused instead
            // of being read as 12 followed by stray text.
            while (i + digits < text.size() && digits < 3 && HexValue(text[i + digits]) >= 0) {
                ++digits;
            }
            if (digits == 0 || digits > 2) {
                *reason = "bad hex data: bytes are one or two hex digits separated by commas";
                return false;
            }
            uint32_t byte = 0;
            // The result needs no check: the loop above has made sure of one or two hex digits.
            ParseHexNumber(text.substr(i, digits), 2, &byte);
            data->push_back(static_cast<char>(byte));
            i += digits;
            skip_blanks();
            if (i < text.size()) {
                if (text[i] != L',') {
                    *reason = "bad hex data: expected a comma";
                    return false;
                }
                ++i;
                // If the text ends after the comma, the outer loop stops, which is what permits a
                // trailing comma. In "01,,02" the next pass finds no digit and fails.
                skip_blanks();
            }
        }
        return true;
    }

    const Lines& lines_;
    std::vector<RegOperation>* out_;
    size_t index_ = 0;
    int line_number_ = 0;
    KeyPath section_;
    bool in_section_ = false;
    bool section_deleted_ = false;
};

// The file's bytes as text: UTF-16LE after its BOM, else UTF-8 (BOM optional), which must be
// valid; NUL characters are refused.
bool Decode(std::string_view bytes, std::wstring* text, ParseError* error) {
    // Lines count from 1, one more for each LF before the offset.
    auto line_at = [](std::string_view body, size_t offset) {
        int line = 1;
        for (size_t i = 0; i < offset && i < body.size(); ++i) {
            line += body[i] == '\n' ? 1 : 0;
        }
        return line;
    };
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        const std::string_view body = bytes.substr(2);
        if (body.size() % 2 != 0) {
            error->line = 1;
            error->reason = "UTF-16 text with an odd number of bytes";
            return false;
        }
        *text = hvx::Utf16BytesToWide(body);
    } else {
        std::string_view body = bytes;
        if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") {
            body.remove_prefix(3);
        }
        *text = hvx::Utf8ToWide(body);
        // Validity is tested by a round trip: bytes that do not come back the same from the
        // conversion were not proper UTF-8. The first differing byte then gives the line for the
        // error.
        const std::string again = hvx::WideToUtf8(*text);
        if (again != body) {
            size_t first_difference = 0;
            while (first_difference < again.size() && first_difference < body.size() &&
                   again[first_difference] == body[first_difference]) {
                ++first_difference;
            }
            error->line = line_at(body, first_difference);
            error->reason = "text is neither UTF-8 nor UTF-16LE with BOM";
            return false;
        }
    }
    // Runs for both encodings. The position is in characters of the decoded text, not in bytes, so
    // the line is counted here instead of with line_at.
    const size_t nul = text->find(L'\0');
    if (nul != text->npos) {
        int line = 1;
        for (size_t i = 0; i < nul; ++i) {
            line += (*text)[i] == L'\n' ? 1 : 0;
        }
        error->line = line;
        error->reason = "NUL character in the text";
        return false;
    }
    return true;
}

// The inverse of Quoted: a backslash goes before each backslash and quote, so a\b is written as
// a\\b.
std::string Escaped(std::wstring_view text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"') {
            escaped.push_back(L'\\');
        }
        escaped.push_back(c);
    }
    return hvx::WideToUtf8(escaped);
}

// REG_SZ data that a quoted string carries exactly: one terminator at the end, no other NUL,
// no line break, no unpaired surrogate.
bool AsPlainString(const std::string& data, std::wstring* text) {
    // Data that is too short, odd in length or without a final zero unit is turned down here, and
    // FormatValueLine then writes it as hex(1) bytes.
    if (data.size() < 2 || data.size() % 2 != 0 || data[data.size() - 1] != '\0' ||
        data[data.size() - 2] != '\0') {
        return false;
    }
    *text = hvx::Utf16BytesToWide(std::string_view(data).substr(0, data.size() - 2));
    // The last comparison converts the text back and demands the very same bytes, so the readable
    // form is used only if import would restore the data exactly.
    return text->find(L'\0') == text->npos && !HasLineBreak(*text) && !HasSurrogate(*text) &&
           hvx::WideToUtf16Bytes(*text) + std::string(2, '\0') == data;
}

// `line` already holds the name and the "hex:" tag; its size in bytes is the starting column, so a
// long name leaves less room on the first line.
std::string WrappedHex(std::string line, const std::string& data) {
    size_t column = line.size();
    for (size_t i = 0; i < data.size(); ++i) {
        char piece[4];
        // The buffer fits two digits, a comma and the terminator. Without the cast through uint8_t
        // a byte such as 0xff could be sign-extended and print as more than two digits.
        std::snprintf(piece, sizeof(piece), i + 1 < data.size() ? "%02x," : "%02x",
                      static_cast<unsigned>(static_cast<uint8_t>(data[i])));
        const size_t length = i + 1 < data.size() ? 3 : 2;
        // The first byte stays on the name's line however long that is. Later lines start at
        // column 2 and take 25 bytes: 2 + 25 * 3 = 77, and one more would pass 78.
        if (i > 0 && column + length > kWrapColumn) {
            line += "\\\n  ";
            column = 2;
        }
        line += piece;
        column += length;
    }
    return line;
}

// Refuses LF as well as CR, unlike ImportableName: names to be written need not come from a line
// of text, and either character would break the line apart.
bool CheckName(std::wstring_view name, const char* what, std::string* reason) {
    if (HasLineBreak(name)) {
        *reason = std::string(what) + " with a line break cannot be written to a .reg file";
        return false;
    }
    if (HasSurrogate(name)) {
        *reason = std::string(what) + " with an unpaired surrogate cannot be written as UTF-8";
        return false;
    }
    return true;
}

}  // namespace

std::wstring_view RootName(Root root) {
    for (const RootSpelling& spelling : kRootNames) {
        if (spelling.root == root) {
            return spelling.name;  // the long name comes first
        }
    }
    // Reached only for a root that has no entry in the table.
    return {};
}

// Uses the long root name, a form that ParseKeyPath reads back; a bare root gets no trailing
// backslash.
std::wstring KeyPath::ToString() const {
    std::wstring text(RootName(root));
    if (!subkey.empty()) {
        text += L'\\';
        text += subkey;
    }
    return text;
}

// *key is written only after every check has passed, so on failure it keeps its old content.
bool ParseKeyPath(std::wstring_view text, KeyPath* key, std::string* reason) {
    // Without a backslash this is npos, and substr then takes the whole text as the root name.
    const size_t slash = text.find(L'\\');
    const std::wstring_view root_name = text.substr(0, slash);
    const RootSpelling* root = nullptr;
    for (const RootSpelling& candidate : kRootNames) {
        if (EqualsIgnoringAsciiCase(root_name, candidate.name)) {
            root = &candidate;
        }
    }
    if (root == nullptr) {
        *reason = "unknown root key \"" + Echo(root_name) +
                  "\" (HKLM, HKCU, HKCR, HKU, HKCC or their long names)";
        return false;
    }
    std::wstring_view rest = slash == text.npos ? std::wstring_view() : text.substr(slash + 1);
    if (!rest.empty() && rest.back() == L'\\') {
        rest.remove_suffix(1);
    }
    size_t start = 0;
    while (!rest.empty() && start <= rest.size()) {
        size_t end = rest.find(L'\\', start);
        if (end == rest.npos) {
            end = rest.size();
        }
        const std::wstring_view name = rest.substr(start, end - start);
        if (name.empty()) {
            *reason = "empty key name in \"" + Echo(text) + "\"";
            return false;
        }
        if (Utf16Units(name) > kMaxKeyNameUnits) {
            *reason = "key name longer than 255 characters";
            return false;
        }
        start = end + 1;
    }
    key->root = root->root;
    key->subkey.assign(rest);
    return true;
}

bool ParseRegFile(std::string_view bytes, std::vector<RegOperation>* operations,
                  ParseError* error) {
    // Cleared first, so the list is empty after a decoding error too.
    operations->clear();
    std::wstring text;
    if (!Decode(bytes, &text, error)) {
        return false;
    }
    // Holds views into `text`, which therefore has to stay unchanged until Run has finished.
    const Lines lines(text);
    return Parser(lines, operations).Run(error);
}

RegFileWriter::RegFileWriter(RegFileEncoding encoding) : encoding_(encoding) {
    if (encoding_ == RegFileEncoding::kUtf16) {
        // The byte order mark goes in as raw bytes, not through Append, which would convert it.
        // Decode looks for it to recognise UTF-16; the UTF-8 form is written without one.
        text_ = "\xFF\xFE";
    }
    Append(hvx::WideToUtf8(kHeader) + "\n");
}

// Takes UTF-8 with LF line ends. The UTF-8 form keeps them as they are, while the UTF-16 form gets
// CRLF.
void RegFileWriter::Append(std::string_view text) {
    if (encoding_ == RegFileEncoding::kUtf8) {
        text_ += text;
        return;
    }
    // Names and quoted strings carry no line break (CheckName, AsPlainString): every LF here
    // ends a line.
    std::wstring crlf;
    for (wchar_t c : hvx::Utf8ToWide(text)) {
        if (c == L'\n') {
            crlf.push_back(L'\r');
        }
        crlf.push_back(c);
    }
    text_ += hvx::WideToUtf16Bytes(crlf);
}

// The name is checked before anything is appended, so a refused key leaves the text as it was. The
// caller must then leave out its values too, or they would fall under the previous section.
bool RegFileWriter::AddKey(const KeyPath& key, std::string* reason) {
    if (!CheckName(key.subkey, "a key name", reason)) {
        return false;
    }
    Append("\n[" + hvx::WideToUtf8(key.ToString()) + "]\n");
    in_key_ = true;
    return true;
}

// The line belongs to the section written last, so AddKey has to come first; import refuses a
// value that stands before any section.
bool RegFileWriter::AddValue(const RegValue& value, std::string* reason) {
    if (!CheckName(value.name, "a value name", reason)) {
        return false;
    }
    Append(FormatValueLine(value) + "\n");
    return true;
}

// Adds the closing blank line only if a key was written, and clearing the flag makes a second call
// do nothing.
void RegFileWriter::Finish() {
    if (in_key_) {
        Append("\n");
        in_key_ = false;
    }
}

// Picks the most readable form that still carries the data exactly, and falls back to hex bytes
// with the type number.
std::string FormatValueLine(const RegValue& value) {
    std::string line = value.name.empty() ? "@=" : "\"" + Escaped(value.name) + "\"=";
    std::wstring text;
    if (value.type == REG_SZ && AsPlainString(value.data, &text)) {
        return line + "\"" + Escaped(text) + "\"";
    }
    // DWORD data of any other length cannot be shown as one number, so it falls through to the
    // tagged hex form, which keeps each byte.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        uint32_t number = 0;
        std::memcpy(&number, value.data.data(), 4);
        char digits[16];
        std::snprintf(digits, sizeof(digits), "dword:%08x", number);
        return line + digits;
    }
    if (value.type == REG_BINARY) {
        return WrappedHex(line + "hex:", value.data);
    }
    char tag[24];
    // The type is printed in hex because Hex reads it that way; REG_EXPAND_SZ, for example, gives
    // hex(2):.
    std::snprintf(tag, sizeof(tag), "hex(%x):", value.type);
    return WrappedHex(line + tag, value.data);
}

}  // namespace hvxreg
