// The platform's printf dialect (see hvx/format.h): one engine for narrow and wide formats.
#include "hvx/format.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "format/utf.h"

namespace hvx {
namespace {

// Where the characters go: a caller's buffer, filled up to count - 1, then cut.
template <class C>
class Output {
  public:
    // One unit is held back for the terminator, and the cap at INT_MAX lets the final size fit the
    // int result. A count of 0 would wrap around here, so the free function Run answers it before
    // building an Output.
    Output(C* buffer, size_t count)
        : begin_(buffer), next_(buffer), room_(count - 1 < size_t{INT_MAX} ? count - 1 : INT_MAX) {}

    bool cut() const { return cut_; }
    size_t size() const { return static_cast<size_t>(next_ - begin_); }
    // There is a place for this unit because room_ started at no more than count - 1.
    void Terminate() { *next_ = C(0); }

    // Filling the buffer exactly is not a cut; a refused character is. With count 4, "abc" fits
    // and "abcd" is cut to "abc".
    void Put(C c) {
        if (room_ == 0) {
            cut_ = true;
            return;
        }
        *next_++ = c;
        --room_;
    }

    void Append(const C* text, size_t n) {
        if (n > room_) {
            n = room_;
            cut_ = true;
        }
        // Integer and EmitFloat may pass a null prefix with length 0, and memcpy must not be given
        // a null pointer even for no bytes.
        if (n != 0) {
            std::memcpy(next_, text, n * sizeof(C));
            next_ += n;
            room_ -= n;
        }
    }

    // ASCII produced by the engine (digits, "(null)", "inf"), widened for wide output.
    void AppendAscii(const char* text, size_t n) {
        if constexpr (sizeof(C) == 1) {
            Append(text, n);
        } else {
            if (n > room_) {
                n = room_;
                cut_ = true;
            }
            for (size_t i = 0; i < n; ++i) {
                next_[i] = static_cast<C>(static_cast<unsigned char>(text[i]));
            }
            next_ += n;
            room_ -= n;
        }
    }

    // The count is clamped before the loop, so a huge width costs no more than the room left.
    void Fill(C c, size_t n) {
        if (n > room_) {
            n = room_;
            cut_ = true;
        }
        for (size_t i = 0; i < n; ++i) {
            next_[i] = c;
        }
        next_ += n;
        room_ -= n;
    }

    // The code units of one character, written whole or not at all.
    void PutWhole(const C* units, size_t n) {
        // Dropping the rest of the room keeps a later, shorter character from landing after the
        // one that was left out.
        if (n > room_) {
            room_ = 0;
            cut_ = true;
            return;
        }
        Append(units, n);
    }

  private:
    C* begin_;
    C* next_;
    size_t room_;
    bool cut_ = false;
};

// The length modifiers as written in a directive. The three predicates below say which family of
// conversions accepts which of them.
enum class Length : uint8_t { kNone, kHH, kH, kL, kLL, kI, kI32, kI64, kZ, kJ, kT, kW, kBigL };

// One parsed directive, filled by ParseSpec and then read by Convert and the methods it calls.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    size_t width = 0;
    // Distinct from an explicit 0: "%f" prints six decimals and "%.0f" prints none.
    int precision = -1;  // none
    Length length = Length::kNone;
    unsigned conversion = 0;
};

constexpr bool IsIntegerLength(Length l) {
    return l != Length::kW && l != Length::kBigL;
}
constexpr bool IsTextLength(Length l) {
    return l == Length::kNone || l == Length::kH || l == Length::kL || l == Length::kW;
}
// An l changes nothing for floating point, as Floating reads a double for both "%f" and "%lf".
constexpr bool IsFloatLength(Length l) {
    return l == Length::kNone || l == Length::kL || l == Length::kBigL;
}

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Writes the digits of `value` in `base` right-aligned ending at `end`; returns the start.
char* FormatDigits(uint64_t value, unsigned base, bool upper, char* end) {
    // Digits are produced from the last to the first, without a terminator, so the caller takes
    // the length as end minus the result. The buffer needs up to 22 characters for a 64-bit value
    // in octal.
    const char* digits = upper ? kUpperDigits : kLowerDigits;
    char* p = end;
    if (base == 10) {
        while (value >= 10) {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        *--p = static_cast<char>('0' + value);
        return p;
    }
    // Any base other than 10 is taken as 16 or 8. For 255 in base 16, the mask 15 and the shift 4
    // give "ff" in two rounds.
    const unsigned shift = base == 16 ? 4 : 3;
    const uint64_t mask = base - 1;
    // Testing at the end makes 0 yield one digit.
    do {
        *--p = digits[value & mask];
        value >>= shift;
    } while (value != 0);
    return p;
}

// A floating-point body as printed digits, with a run of zeros to insert at `zeros_at`
// (precision beyond what the exact conversion needs).
struct FloatText {
    // Fixed notation of DBL_MAX with the capped precision, plus sign room.
    char text[1600];
    // Zeros past the capped precision are kept as a count and do not enter text; EmitFloat writes
    // them at zeros_at. That bounds the buffer whatever precision a format asks for.
    size_t len = 0;
    size_t zeros_at = 0;
    size_t zeros = 0;
};

// Beyond these precisions every further digit of a double is zero.
constexpr int kMaxFixedDigits = 1100;
// A double has at most 767 significant digits and 1074 digits after the point, so both caps lose
// nothing.
constexpr int kMaxScientificDigits = 800;

// std::to_chars ignores the locale and writes no terminator, so len is the only mark of where the
// text ends. Callers cap the precision first to stay inside the buffer.
void ToChars(FloatText& out, double value, std::chars_format format, int precision) {
    const auto result =
        std::to_chars(out.text, out.text + sizeof(out.text), value, format, precision);
    out.len = static_cast<size_t>(result.ptr - out.text);
}

// Answers f.len when c is absent, which lets TrimFraction treat a missing exponent as one that
// starts at the end.
size_t FindChar(const FloatText& f, char c) {
    const void* hit = std::memchr(f.text, c, f.len);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - f.text) : f.len;
}

// Needs one spare character in text. The tail moves with memmove because the two ranges overlap.
void InsertChar(FloatText& f, size_t at, char c) {
    std::memmove(f.text + at + 1, f.text + at, f.len - at);
    f.text[at] = c;
    ++f.len;
}

// For precision 1500, 1100 decimals are printed and 400 zeros recorded for the end. The longest
// text is 309 integer digits, the point and 1100 decimals: 1410 of the 1600 characters.
void Fixed(FloatText& f, double value, int precision, bool alt) {
    const int used = precision < kMaxFixedDigits ? precision : kMaxFixedDigits;
    ToChars(f, value, std::chars_format::fixed, used);
    f.zeros = static_cast<size_t>(precision - used);
    f.zeros_at = f.len;
    // With '#' the point stays even without decimals: 3 becomes "3.".
    if (alt && precision == 0) {
        f.text[f.len++] = '.';
        f.zeros_at = f.len;
    }
}

// The extra zeros belong before the exponent, not at the end: precision 1000 prints 800 decimals,
// then 200 zeros, then the "e+NN" part.
void Scientific(FloatText& f, double value, int precision, bool alt) {
    const int used = precision < kMaxScientificDigits ? precision : kMaxScientificDigits;
    ToChars(f, value, std::chars_format::scientific, used);
    f.zeros = static_cast<size_t>(precision - used);
    f.zeros_at = FindChar(f, 'e');
    if (alt && precision == 0) {
        InsertChar(f, f.zeros_at, '.');
        ++f.zeros_at;
    }
}

// The exponent is read from the rounded text, because rounding can raise it: 9.9999995 at
// precision 5 prints as 1.00000e+01, which gives 1 and not 0.
int DecimalExponent(double value, int precision) {
    if (value == 0) {
        return 0;
    }
    FloatText probe;
    Scientific(probe, value, precision, false);
    const size_t e = FindChar(probe, 'e');
    int exponent = 0;
    // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(probe.text + e + (probe.text[e + 1] == '+' ? 2 : 1), probe.text + probe.len,
                    exponent);
    return exponent;
}

// Drops trailing zeros of the fraction, and the point when nothing follows it.
void TrimFraction(FloatText& f) {
    const size_t point = FindChar(f, '.');
    // Without a point the zeros are part of the integer: "100" must stay as it is.
    if (point == f.len) {
        return;
    }
    const size_t e = FindChar(f, 'e');
    size_t end = e;
    // In "1.500e+10" the end moves back from index 5 to 3, and the exponent is then pulled forward
    // to give "1.5e+10".
    while (end > point + 1 && f.text[end - 1] == '0') {
        --end;
    }
    // Nothing is left of the fraction, so "2.000" becomes "2".
    if (end == point + 1) {
        end = point;
    }
    std::memmove(f.text + end, f.text + e, f.len - e);
    f.len -= e - end;
}

// Here precision counts significant digits, with a default of 6 and a minimum of 1.
void General(FloatText& f, double value, int precision, bool alt) {
    const int p = precision < 0 ? 6 : precision == 0 ? 1 : precision;
    const int exponent = DecimalExponent(value, p - 1);
    // With p = 6, 1234.5 has exponent 3 and is printed fixed with two decimals, "1234.50", then
    // trimmed to "1234.5". 1000000 has exponent 6, which p does not exceed, so it becomes "1e+06";
    // 0.00001 has exponent -5 and becomes "1e-05".
    if (p > exponent && exponent >= -4) {
        Fixed(f, value, p - 1 - exponent, alt);
    } else {
        Scientific(f, value, p - 1, alt);
    }
    // The recorded zeros would end the fraction, so trimming discards them too. With '#' they are
    // all kept.
    if (!alt) {
        TrimFraction(f);
        f.zeros = 0;
        f.zeros_at = f.len;
    }
}

void Hexadecimal(FloatText& f, double value, int precision, bool alt) {
    // The platform prints every mantissa digit unless told otherwise.
    const int p = precision < 0 ? 13 : precision;
    // Thirteen hexadecimal digits hold the whole 52-bit fraction of a double. "%.20a" therefore
    // prints 13 digits and records 7 zeros to go before the 'p'.
    const int used = p < 13 ? p : 13;
    ToChars(f, value, std::chars_format::hex, used);
    f.zeros = static_cast<size_t>(p - used);
    f.zeros_at = FindChar(f, 'p');
    if (alt && p == 0) {
        InsertChar(f, f.zeros_at, '.');
        ++f.zeros_at;
    }
}

// Changes ASCII letters without consulting the locale; digits, signs and the point stay as they
// are.
void UpperCase(FloatText& f) {
    for (size_t i = 0; i < f.len; ++i) {
        const char c = f.text[i];
        if (c >= 'a' && c <= 'z') {
            f.text[i] = static_cast<char>(c - 'a' + 'A');
        }
    }
}

// Parses and converts one directive at a time, taking arguments in format order and writing
// through the shared Output. A refused directive ends the whole run.
template <class C>
class Formatter {
  public:
    // The argument list is held by pointer, so each va_arg in any method moves the same list
    // forward.
    Formatter(Output<C>& out, va_list* args) : out_(out), args_(args) {}

    // Formats the whole format; false when it was refused.
    bool Run(const C* format) {
        const C* p = format;
        for (;;) {
            const C* literal = p;
            p = FindPercent(p);
            out_.Append(literal, static_cast<size_t>(p - literal));
            // Nothing after a cut is parsed, so a bad directive past that point is not reported.
            if (*p == C(0) || out_.cut()) {
                return true;
            }
            ++p;
            Spec spec;
            // ParseSpec takes p by reference and leaves it just after the conversion character,
            // where the next literal begins.
            if (!ParseSpec(p, spec) || !Convert(spec)) {
                return false;
            }
            if (out_.cut()) {
                return true;
            }
        }
    }

  private:
    // Both branches stop at the terminator when there is no '%', so the result can be dereferenced
    // without a null check.
    static const C* FindPercent(const C* p) {
        if constexpr (sizeof(C) == 1) {
            return strchrnul(p, '%');
        } else {
            while (*p != C(0) && *p != C('%')) {
                ++p;
            }
            return p;
        }
    }

    // Reads a decimal number; false past INT_MAX.
    static bool ParseNumber(const C*& p, int& value) {
        // No digits at all reads as 0, which makes "%.f" mean precision 0 and leaves a missing
        // width at 0. The limit is tested after each digit, long before the 64-bit sum could
        // overflow.
        int64_t v = 0;
        while (*p >= C('0') && *p <= C('9')) {
            v = v * 10 + (*p - C('0'));
            if (v > INT_MAX) {
                return false;
            }
            ++p;
        }
        value = static_cast<int>(v);
        return true;
    }

    bool ParseSpec(const C*& p, Spec& spec) {
        // Flags may come in any order and repeat. Inside the switch, continue moves to the next
        // character, while break falls to the second break and leaves the loop. A leading 0 is
        // taken as a flag, so "%08d" means zero fill with width 8.
        for (;; ++p) {
            switch (*p) {
                case C('-'):
                    spec.left = true;
                    continue;
                case C('+'):
                    spec.plus = true;
                    continue;
                case C(' '):
                    spec.space = true;
                    continue;
                case C('#'):
                    spec.alt = true;
                    continue;
                case C('0'):
                    spec.zero = true;
                    continue;
                default:
                    break;
            }
            break;
        }
        if (*p == C('*')) {
            ++p;
            const int width = va_arg(*args_, int);
            // A negative width from an argument means left alignment. It is negated in 64 bits
            // because -INT_MIN does not fit an int.
            if (width < 0) {
                spec.left = true;
                spec.width = static_cast<size_t>(-static_cast<int64_t>(width));
            } else {
                spec.width = static_cast<size_t>(width);
            }
        } else {
            int width = 0;
            if (!ParseNumber(p, width)) {
                return false;
            }
            spec.width = static_cast<size_t>(width);
        }
        if (*p == C('.')) {
            ++p;
            if (*p == C('*')) {
                ++p;
                const int precision = va_arg(*args_, int);
                // A negative precision argument counts as none given, not as 0.
                spec.precision = precision < 0 ? -1 : precision;
            } else if (!ParseNumber(p, spec.precision)) {
                return false;
            }
        }
        ParseLength(p, spec.length);
        // A format that ends inside a directive, such as "100%", is refused. The test must come
        // before the increment below, which would otherwise step past the terminator.
        if (*p == C(0)) {
            return false;
        }
        spec.conversion = static_cast<unsigned>(*p++);
        return true;
    }

    static void ParseLength(const C*& p, Length& length) {
        switch (*p) {
            case C('h'):
                ++p;
                length = *p == C('h') ? (++p, Length::kHH) : Length::kH;
                return;
            case C('l'):
                ++p;
                length = *p == C('l') ? (++p, Length::kLL) : Length::kL;
                return;
            case C('I'):
                ++p;
                if (p[0] == C('6') && p[1] == C('4')) {
                    p += 2;
                    length = Length::kI64;
                } else if (p[0] == C('3') && p[1] == C('2')) {
                    p += 2;
                    length = Length::kI32;
                } else {
                    length = Length::kI;
                }
                return;
            case C('L'):
                ++p;
                length = Length::kBigL;
                return;
            case C('w'):
                ++p;
                length = Length::kW;
                return;
            case C('z'):
                ++p;
                length = Length::kZ;
                return;
            case C('j'):
                ++p;
                length = Length::kJ;
                return;
            case C('t'):
                ++p;
                length = Length::kT;
                return;
            default:
                return;
        }
    }

    // In each case the length is tested first, so a refused combination such as "%Ld" consumes no
    // argument and writes nothing of its own.
    bool Convert(const Spec& spec) {
        switch (spec.conversion) {
            case 'd':
            case 'i':
                return IsIntegerLength(spec.length) && (Signed(spec), true);
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                return IsIntegerLength(spec.length) && (Unsigned(spec), true);
            case 'c':
            case 'C':
                return IsTextLength(spec.length) && (Character(spec), true);
            case 's':
            case 'S':
                return IsTextLength(spec.length) && (String(spec), true);
            case 'p':
                return spec.length == Length::kNone && (Pointer(spec), true);
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                return IsFloatLength(spec.length) && (Floating(spec), true);
            // Flags, width and precision are ignored here: "%5%" prints a single '%'.
            case '%':
                out_.Put(C('%'));
                return true;
            default:
                // Includes %n: it would write through an argument pointer.
                return false;
        }
    }

    // ---- integers

    int64_t ReadSigned(Length length) {
        // Types narrower than int arrive promoted to int, so they are read as int and then cut
        // down: 300 with hh becomes 44. The list advances by the type named here, so a mismatch
        // with what the caller passed would disturb later arguments.
        switch (length) {
            case Length::kHH:
                return static_cast<signed char>(va_arg(*args_, int));
            case Length::kH:
                return static_cast<short>(va_arg(*args_, int));
            case Length::kLL:
            case Length::kI64:
                return va_arg(*args_, long long);
            case Length::kI:
                return va_arg(*args_, intptr_t);
            case Length::kZ:
                return va_arg(*args_, ptrdiff_t);
            case Length::kJ:
                return va_arg(*args_, intmax_t);
            case Length::kT:
                return va_arg(*args_, ptrdiff_t);
            default:
                // As l means 32 bits here, a 64-bit argument needs ll, I64 or j.
                return va_arg(*args_, int);  // none, l, I32: 32-bit
        }
    }

    uint64_t ReadUnsigned(Length length) {
        switch (length) {
            case Length::kHH:
                return static_cast<unsigned char>(va_arg(*args_, unsigned));
            case Length::kH:
                return static_cast<unsigned short>(va_arg(*args_, unsigned));
            case Length::kLL:
            case Length::kI64:
                return va_arg(*args_, unsigned long long);
            case Length::kI:
                return va_arg(*args_, uintptr_t);
            case Length::kZ:
                return va_arg(*args_, size_t);
            case Length::kJ:
                return va_arg(*args_, uintmax_t);
            case Length::kT:
                return static_cast<uint64_t>(va_arg(*args_, ptrdiff_t));
            // As in ReadSigned, the l modifier reads 32 bits.
            default:
                return va_arg(*args_, unsigned);
        }
    }

    void Signed(const Spec& spec) {
        const int64_t value = ReadSigned(spec.length);
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude
        // 2^63 has no signed form.
        const uint64_t magnitude =
            value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        char sign[1];
        size_t sign_len = 0;
        // A minus comes first; '+' wins over the space flag when both are given.
        if (value < 0) {
            sign[sign_len++] = '-';
        } else if (spec.plus) {
            sign[sign_len++] = '+';
        } else if (spec.space) {
            sign[sign_len++] = ' ';
        }
        Integer(spec, magnitude, 10, false, sign, sign_len);
    }

    void Unsigned(const Spec& spec) {
        // The '+' and space flags have no effect on unsigned conversions.
        const uint64_t value = ReadUnsigned(spec.length);
        switch (spec.conversion) {
            case 'o':
                Integer(spec, value, 8, false, nullptr, 0);
                return;
            case 'u':
                Integer(spec, value, 10, false, nullptr, 0);
                return;
            default:
                break;
        }
        const bool upper = spec.conversion == 'X';
        const char prefix[2] = {'0', upper ? 'X' : 'x'};
        // Zero gets no prefix: "%#x" prints 0 as "0".
        Integer(spec, value, 16, upper, prefix, spec.alt && value != 0 ? 2 : 0);
    }

    void Pointer(const Spec& spec) {
        const auto value = reinterpret_cast<uintptr_t>(va_arg(*args_, void*));
        Spec p = spec;
        // Full width in upper-case digits: with 8-byte pointers, 0x1234 prints as
        // 0000000000001234. This replaces any precision in the directive, and an explicit
        // precision also makes Integer ignore the zero flag.
        p.precision = 2 * sizeof(void*);
        const char prefix[2] = {'0', 'X'};
        Integer(p, value, 16, true, prefix, spec.alt && value != 0 ? 2 : 0);
    }

    // Prefix (sign or 0x), zeros for the precision, digits, padded to the width.
    void Integer(const Spec& spec, uint64_t value, unsigned base, bool upper, const char* prefix,
                 size_t prefix_len) {
        char buffer[24];
        char* const end = buffer + sizeof(buffer);
        const char* digits = end;
        // Value 0 with precision 0 prints no digits at all.
        if (!(value == 0 && spec.precision == 0)) {
            digits = FormatDigits(value, base, upper, end);
        }
        const size_t count = static_cast<size_t>(end - digits);
        size_t precision = spec.precision < 0 ? 1 : static_cast<size_t>(spec.precision);
        // '#' in octal asks for a leading zero through the precision: 8 has the digits "10", so
        // count + 1 = 3 gives "010". When no digits were made for 0, it gives "0".
        if (base == 8 && spec.alt && (count == 0 || *digits != '0')) {
            precision = precision > count + 1 ? precision : count + 1;
        }
        size_t zeros = precision > count ? precision - count : 0;
        const size_t total = prefix_len + zeros + count;
        const size_t pad = spec.width > total ? spec.width - total : 0;
        // A precision switches zero fill off: "%08.3d" prints 5 as five spaces and "005".
        if (!spec.left && !(spec.zero && spec.precision < 0)) {
            out_.Fill(C(' '), pad);
        }
        out_.AppendAscii(prefix, prefix_len);
        // Zero fill goes between the prefix and the digits: "%06d" of -42 has a pad of 3 and
        // prints "-00042".
        if (!spec.left && spec.zero && spec.precision < 0) {
            zeros += pad;
        }
        out_.Fill(C('0'), zeros);
        out_.AppendAscii(digits, count);
        if (spec.left) {
            out_.Fill(C(' '), pad);
        }
    }

    // ---- text

    // Whether the argument of a c/s conversion is wide text.
    static bool WideArgument(const Spec& spec) {
        switch (spec.length) {
            case Length::kH:
                return false;
            case Length::kL:
            case Length::kW:
                return true;
            default:
                break;
        }
        // Without a modifier, c and s take text of the output's own width, and C and S take the
        // other: "%S" is wide in a narrow format and narrow in a wide one. The modifiers h, l and
        // w override this.
        const bool natural = spec.conversion == 'c' || spec.conversion == 's';
        return (sizeof(C) == sizeof(wchar_t)) == natural;
    }

    // Lengths are in output units, not characters. The zero flag applies to text as well: "%05s"
    // of "ab" prints "000ab".
    void PadBefore(const Spec& spec, size_t length) {
        if (!spec.left && spec.width > length) {
            out_.Fill(spec.zero ? C('0') : C(' '), spec.width - length);
        }
    }

    void PadAfter(const Spec& spec, size_t length) {
        if (spec.left && spec.width > length) {
            out_.Fill(C(' '), spec.width - length);
        }
    }

    // The argument is converted to output units first, as the padding depends on how many it
    // takes. Precision is not used.
    void Character(const Spec& spec) {
        C units[4];
        size_t n;
        if (WideArgument(spec)) {
            const auto wc = static_cast<wchar_t>(va_arg(*args_, int));
            n = EncodeFromWide<C>(wc, units);
        } else {
            const auto c = static_cast<char>(va_arg(*args_, int));
            n = EncodeFromNarrowByte<C>(c, units);
        }
        PadBefore(spec, n);
        out_.PutWhole(units, n);
        PadAfter(spec, n);
    }

    void String(const Spec& spec) {
        // The precision limits output units, not source characters; SIZE_MAX stands for no limit.
        const size_t limit = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
        if (WideArgument(spec)) {
            const wchar_t* text = va_arg(*args_, const wchar_t*);
            if (text == nullptr) {
                NullString(spec, limit);
            } else {
                Text(spec, WideSource(text), limit);
            }
        } else {
            const char* text = va_arg(*args_, const char*);
            if (text == nullptr) {
                NullString(spec, limit);
            } else {
                Text(spec, NarrowSource(text), limit);
            }
        }
    }

    void NullString(const Spec& spec, size_t limit) {
        constexpr char kNull[] = "(null)";
        // Precision shortens the placeholder too: "%.3s" of a null pointer prints "(nu".
        const size_t n = limit < sizeof(kNull) - 1 ? limit : sizeof(kNull) - 1;
        PadBefore(spec, n);
        out_.AppendAscii(kNull, n);
        PadAfter(spec, n);
    }

    // Copies text of the output's own width straight through.
    template <class Source>
    void Text(const Spec& spec, Source source, size_t limit) {
        if constexpr (std::is_same_v<typename Source::Unit, C>) {
            const size_t n = source.Length(limit);
            PadBefore(spec, n);
            out_.Append(source.text, n);
            PadAfter(spec, n);
        } else {
            // Converted text: measure first only when padding goes in front.
            if (!spec.left && spec.width > 0) {
                // Transcode takes the source by value, so this measuring pass leaves it at its
                // start for the pass that writes.
                PadBefore(spec, Transcode(source, limit, false));
            }
            const size_t n = Transcode(source, limit, true);
            PadAfter(spec, n);
        }
    }

    // Converts characters up to the limit (in output units); returns the units produced.
    template <class Source>
    size_t Transcode(Source source, size_t limit, bool emit) {
        size_t produced = 0;
        C units[4];
        for (;;) {
            const size_t n = source.template Next<C>(units);
            // A character that would cross the limit is left out whole: with limit 4, two
            // characters of three UTF-8 bytes each produce 3 units, not 4. A result of 0 units
            // ends the text.
            if (n == 0 || produced + n > limit) {
                return produced;
            }
            produced += n;
            if (emit) {
                out_.PutWhole(units, n);
                // Stops reading a long source once the buffer is full.
                if (out_.cut()) {
                    return produced;
                }
            }
        }
    }

    // ---- floating point

    void Floating(const Spec& spec) {
        double value;
        if (spec.length == Length::kBigL) {
            // A long double is narrowed, so digits beyond a double's precision are lost.
            value = static_cast<double>(va_arg(*args_, long double));
        } else {
            value = va_arg(*args_, double);
        }
        char sign[1];
        size_t sign_len = 0;
        // The sign bit is tested instead of value < 0, so negative zero prints as "-0.000000".
        if (std::signbit(value)) {
            sign[sign_len++] = '-';
        } else if (spec.plus) {
            sign[sign_len++] = '+';
        } else if (spec.space) {
            sign[sign_len++] = ' ';
        }
        const unsigned conversion = spec.conversion;
        const bool upper =
            conversion == 'F' || conversion == 'E' || conversion == 'G' || conversion == 'A';
        if (!std::isfinite(value)) {
            const char* word =
                std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
            Spec plain = spec;
            // Infinity and NaN are padded with spaces even under the zero flag: "%05f" prints "
            // inf".
            plain.zero = false;
            EmitFloat(plain, sign, sign_len, nullptr, 0, word, 3, 0, 0);
            return;
        }
        FloatText f;
        // The body is made without its sign, which EmitFloat writes ahead of any zero fill.
        const double magnitude = std::fabs(value);
        // Setting bit 0x20 folds an upper-case ASCII letter to lower case, so each pair shares a
        // case. The g and a helpers receive a missing precision as -1 and choose their own
        // default.
        switch (conversion | 0x20) {
            case 'f':
                Fixed(f, magnitude, spec.precision < 0 ? 6 : spec.precision, spec.alt);
                break;
            case 'e':
                Scientific(f, magnitude, spec.precision < 0 ? 6 : spec.precision, spec.alt);
                break;
            case 'g':
                General(f, magnitude, spec.precision, spec.alt);
                break;
            default:
                Hexadecimal(f, magnitude, spec.precision, spec.alt);
                break;
        }
        if (upper) {
            UpperCase(f);
        }
        const bool hex = (conversion | 0x20) == 'a';
        const char prefix[2] = {'0', upper ? 'X' : 'x'};
        EmitFloat(spec, sign, sign_len, prefix, hex ? 2 : 0, f.text, f.len, f.zeros_at, f.zeros);
    }

    void EmitFloat(const Spec& spec, const char* sign, size_t sign_len, const char* prefix,
                   size_t prefix_len, const char* body, size_t body_len, size_t zeros_at,
                   size_t zeros) {
        const size_t total = sign_len + prefix_len + body_len + zeros;
        const size_t pad = spec.width > total ? spec.width - total : 0;
        // Unlike in Integer, a precision does not cancel the zero flag: "%08.2f" of -3.14159 has a
        // pad of 3 and prints "-0003.14".
        if (!spec.left && !spec.zero) {
            out_.Fill(C(' '), pad);
        }
        out_.AppendAscii(sign, sign_len);
        out_.AppendAscii(prefix, prefix_len);
        if (!spec.left && spec.zero) {
            out_.Fill(C('0'), pad);
        }
        // The body goes out in two parts around the recorded zeros, so they land before an
        // exponent or, in fixed notation, at the end.
        out_.AppendAscii(body, zeros_at);
        out_.Fill(C('0'), zeros);
        out_.AppendAscii(body + zeros_at, body_len - zeros_at);
        if (spec.left) {
            out_.Fill(C(' '), pad);
        }
    }

    Output<C>& out_;
    va_list* args_;
};

template <class C>
int Run(C* buffer, size_t count, const C* format, va_list args) {
    // With no room at all nothing is written, not even a terminator, and buffer may be null.
    if (count == 0) {
        return format == nullptr ? kFormatInvalid : kFormatCut;
    }
    if (buffer == nullptr) {
        return kFormatInvalid;
    }
    if (format == nullptr) {
        // The caller still gets an empty string when the format is missing.
        buffer[0] = C(0);
        return kFormatInvalid;
    }
    Output<C> out(buffer, count);
    va_list copy;
    // The copy is a true va_list object whose address can be taken; on ABIs where va_list is an
    // array, the parameter itself has decayed to a pointer.
    va_copy(copy, args);
    const bool valid = Formatter<C>(out, &copy).Run(format);
    va_end(copy);
    // Runs before the validity check, so after a refused directive the buffer still holds the text
    // written so far, terminated.
    out.Terminate();
    if (!valid) {
        return kFormatInvalid;
    }
    return out.cut() ? kFormatCut : static_cast<int>(out.size());
}

}  // namespace

int FormatV(char* buffer, size_t count, const char* format, va_list args) noexcept {
    return Run(buffer, count, format, args);
}

// For wide output, count and the result are in wchar_t units, not bytes.
int FormatV(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) noexcept {
    return Run(buffer, count, format, args);
}

int Format(char* buffer, size_t count, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    // Run reads from its own copy, so args is untouched until va_end.
    const int result = Run(buffer, count, format, args);
    va_end(args);
    return result;
}

int Format(wchar_t* buffer, size_t count, const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int result = Run(buffer, count, format, args);
    va_end(args);
    return result;
}

}  // namespace hvx
