/*
 * Checks the formatter against fixed texts for the platform's printf dialect and against the
 * host's snprintf where the two agree. The helpers N and W run one narrow or wide format through
 * FormatV and return the text, which the table tests compare through Check. Later tests cover
 * refused formats, bad arguments and buffers too small for the result. A full result returns its
 * length without the terminator; a cut or refused one returns a special code and, given a usable
 * buffer, still leaves terminated text.
 */
#include "hvx/format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Formats into a roomy buffer. A return value that disagrees with the text's length is
// appended to the text so that the comparison fails visibly.
std::string N(const char* format, ...) {
    // Has to hold the longest text asked for in these tests, the 3002 characters of %.3000f plus
    // the terminator.
    char buffer[4096];
    va_list args;
    va_start(args, format);
    const int ret = hvx::FormatV(buffer, sizeof(buffer), format, args);
    va_end(args);
    std::string text(buffer);
    if (ret != static_cast<int>(text.size())) {
        text += "<ret=" + std::to_string(ret) + ">";
    }
    return text;
}

// Wide twin of N. The capacity is given in wchar_t units by std::size; sizeof would overstate it.
std::wstring W(const wchar_t* format, ...) {
    wchar_t buffer[4096];
    va_list args;
    va_start(args, format);
    const int ret = hvx::FormatV(buffer, std::size(buffer), format, args);
    va_end(args);
    std::wstring text(buffer);
    if (ret != static_cast<int>(text.size())) {
        text += L"<ret=" + std::to_wstring(ret) + L">";
    }
    return text;
}

struct NarrowCase {
    const char* name;
    std::string actual;
    std::string expected;
};

struct WideCase {
    const char* name;
    std::wstring actual;
    std::wstring expected;
};

// The texts were already formatted while the caller built the vector, so this only compares them,
// naming the failing row through the trace.
void Check(const std::vector<NarrowCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

void Check(const std::vector<WideCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// A single wchar_t holds the whole code point here, so the string is one character and a
// terminator.
const wchar_t kGrin[] = {static_cast<wchar_t>(0x1F600), 0};

TEST(FormatTest, MessageTextsOfTheModule) {
    // In %#04X the prefix counts towards the width: 10 becomes A, and 0X leaves room for one zero,
    // giving 0X0A.
    Check(std::vector<NarrowCase>{
        {"%s narrow", N("<IR> %s %d: failed error hr = 0x%08X\n", "file.cpp", 42, 0x80070057u),
         "<IR> file.cpp 42: failed error hr = 0x80070057\n"},
        {"%S wide in narrow", N("control %S(%d)", L"Name", 3), "control Name(3)"},
        {"%ws", N("Find File: %ws\n", L"a.txt"), "Find File: a.txt\n"},
        {"%I64u", N("%I64u", uint64_t{18446744073709551615u}), "18446744073709551615"},
        {"%#04X", N("m_dwVID:%#04X", 10), "m_dwVID:0X0A"},
        {"%08X", N("%08X", 0xBEEFu), "0000BEEF"},
        {"%.2f", N("<Timer> %s elapsed %.2f ms.\n", "init", 3.14159),
         "<Timer> init elapsed 3.14 ms.\n"},
        {"%p", N("pv=0x%p", reinterpret_cast<void*>(0xABCDEF)), "pv=0x0000000000ABCDEF"},
    });
    // In a wide format the plain letters swap roles: %s takes wide text and %S narrow. 2.005
    // prints as 2.00 because the nearest double lies just below it.
    Check(std::vector<WideCase>{
        {"%s wide", W(L"<DMFT> dev_path=%s\n", L"\\\\?\\usb#vid_1234"),
         L"<DMFT> dev_path=\\\\?\\usb#vid_1234\n"},
        {"%S narrow in wide", W(L"%S", "narrow"), L"narrow"},
        {"%ls", W(L"ReadRegistryWord %ls: %d\n", L"Stream", 7), L"ReadRegistryWord Stream: 7\n"},
        {"%ws", W(L"Path not found: [%ws]\n", L"C:\\HLK"), L"Path not found: [C:\\HLK]\n"},
        {"%I64u", W(L"%I64u", uint64_t{1} << 40), L"1099511627776"},
        {"%#04X", W(L"%#04X", 10), L"0X0A"},
        {"%08X", W(L"%08X", 0x2Au), L"0000002A"},
        {"%.2f", W(L"%.2f", 2.005), L"2.00"},
        {"%p", W(L"%p", reinterpret_cast<void*>(0x1234)), L"0000000000001234"},
    });
}

// Without a prefix, lower-case s and c take text of the format's own width and upper-case S and C
// the other width. A prefix overrides the letter's case: h means narrow, l and w mean wide. The
// narrow and the wide table go through the same set of combinations.
TEST(FormatTest, TextWidthFollowsThePlatformDialect) {
    // é is U+00E9, € U+20AC: their UTF-8 forms show that wide text was converted.
    Check(std::vector<NarrowCase>{
        {"%s", N("%s", "\xC3\xA9"), "\xC3\xA9"},
        {"%S", N("%S", L"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC"},
        {"%S astral", N("%S", kGrin), "\xF0\x9F\x98\x80"},
        {"%hs", N("%hs", "n"), "n"},
        {"%hS", N("%hS", "n"), "n"},
        {"%ls", N("%ls", L"\u20AC"), "\xE2\x82\xAC"},
        {"%lS", N("%lS", L"\u20AC"), "\xE2\x82\xAC"},
        {"%ws", N("%ws", L"\u20AC"), "\xE2\x82\xAC"},
        {"%wS", N("%wS", L"\u20AC"), "\xE2\x82\xAC"},
        {"%c", N("%c", 'a'), "a"},
        {"%C", N("%C", L'\u20AC'), "\xE2\x82\xAC"},
        {"%hc", N("%hc", 'b'), "b"},
        {"%hC", N("%hC", 'b'), "b"},
        {"%lc", N("%lc", L'\u00E9'), "\xC3\xA9"},
        {"%lC", N("%lC", L'\u00E9'), "\xC3\xA9"},
        {"%wc", N("%wc", L'\u00E9'), "\xC3\xA9"},
        {"%wC", N("%wC", L'\u00E9'), "\xC3\xA9"},
        {"%S lone surrogate", N("%S", L"\xD800"), "\xEF\xBF\xBD"},
    });
    // Narrow input is decoded as UTF-8, so the single byte E9 given to %C is no complete character
    // and becomes U+FFFD.
    Check(std::vector<WideCase>{
        {"%s", W(L"%s", L"\u00E9"), L"\u00E9"},
        {"%S", W(L"%S", "\xC3\xA9\xE2\x82\xAC"), L"\u00E9\u20AC"},
        {"%S astral", W(L"%S", "\xF0\x9F\x98\x80"), kGrin},
        {"%S invalid utf-8", W(L"%S", "a\xFFz"), L"a\uFFFDz"},
        {"%S truncated utf-8", W(L"%S", "a\xE2\x82"), L"a\uFFFD\uFFFD"},
        {"%hs", W(L"%hs", "n"), L"n"},
        {"%hS", W(L"%hS", "n"), L"n"},
        {"%ls", W(L"%ls", L"w"), L"w"},
        {"%lS", W(L"%lS", L"w"), L"w"},
        {"%ws", W(L"%ws", L"w"), L"w"},
        {"%wS", W(L"%wS", L"w"), L"w"},
        {"%c", W(L"%c", L'\u20AC'), L"\u20AC"},
        {"%C", W(L"%C", 'a'), L"a"},
        {"%C non-ascii byte", W(L"%C", '\xE9'), L"\uFFFD"},
        {"%hc", W(L"%hc", 'a'), L"a"},
        {"%hC", W(L"%hC", 'a'), L"a"},
        {"%lc", W(L"%lc", L'\u00E9'), L"\u00E9"},
        {"%lC", W(L"%lC", L'\u00E9'), L"\u00E9"},
        {"%wc", W(L"%wc", L'\u00E9'), L"\u00E9"},
        {"%wC", W(L"%wC", L'\u00E9'), L"\u00E9"},
    });
}

TEST(FormatTest, TextWidthPrecisionAndFlags) {
    // Width and precision count output units, which are bytes here. é takes 2 bytes, so %4S adds
    // two spaces, and %.3S of two é keeps only the first because the third byte would split the
    // second.
    Check(std::vector<NarrowCase>{
        {"width", N("[%5s]", "ab"), "[   ab]"},
        {"left", N("[%-5s]", "ab"), "[ab   ]"},
        {"zero pads text", N("[%05s]", "ab"), "[000ab]"},
        {"precision", N("[%.2s]", "abc"), "[ab]"},
        {"precision beyond", N("[%.9s]", "abc"), "[abc]"},
        {"star width", N("[%*s]", 4, "x"), "[   x]"},
        {"negative star width", N("[%*s]", -4, "x"), "[x   ]"},
        {"star precision", N("[%.*s]", 1, "xyz"), "[x]"},
        {"converted width counts bytes", N("[%4S]", L"\u00E9"), "[  \xC3\xA9]"},
        {"converted left", N("[%-4S]", L"\u00E9"), "[\xC3\xA9  ]"},
        {"precision never splits", N("[%.1S]", L"\u00E9"), "[]"},
        {"precision whole chars", N("[%.3S]", L"\u00E9\u00E9"), "[\xC3\xA9]"},
        {"char width", N("[%3c]", 'z'), "[  z]"},
        {"char left", N("[%-3c]", 'z'), "[z  ]"},
        {"wide char width", N("[%4C]", L'\u20AC'), "[ \xE2\x82\xAC]"},
        {"percent", N("100%%"), "100%"},
    });
    // In wide output the same é is one unit: %3S adds two spaces, and a precision of 1 keeps it
    // whole.
    Check(std::vector<WideCase>{
        {"width", W(L"[%5s]", L"ab"), L"[   ab]"},
        {"converted width counts chars", W(L"[%3S]", "\xC3\xA9"), L"[  \u00E9]"},
        {"converted precision", W(L"[%.1S]", "\xC3\xA9z"), L"[\u00E9]"},
        {"left", W(L"[%-3S]", "a"), L"[a  ]"},
    });
}

// A null string is replaced by the text (null), which then obeys the conversion like any other:
// %.3s cuts it to (nu and %8s puts two spaces before its 6 characters.
TEST(FormatTest, NullStrings) {
    Check(std::vector<NarrowCase>{
        {"%s", N("%s", static_cast<const char*>(nullptr)), "(null)"},
        {"%S", N("%S", static_cast<const wchar_t*>(nullptr)), "(null)"},
        {"%ws", N("%ws", static_cast<const wchar_t*>(nullptr)), "(null)"},
        {"precision", N("%.3s", static_cast<const char*>(nullptr)), "(nu"},
        {"width", N("[%8s]", static_cast<const char*>(nullptr)), "[  (null)]"},
    });
    Check(std::vector<WideCase>{
        {"%s", W(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
        {"%S", W(L"%S", static_cast<const char*>(nullptr)), L"(null)"},
        {"%hs", W(L"%hs", static_cast<const char*>(nullptr)), L"(null)"},
    });
}

TEST(FormatTest, IntegerLengths) {
    // The prefix decides how many bits are kept. l means 32 bits, so 0x100000005 prints as 5; h
    // keeps 16, so 70000 becomes 70000 - 65536 = 4464; hh keeps 8, so 300 becomes 44. A precision
    // switches off zero padding: %05.3d of 7 gives 007 after two spaces. A negative star precision
    // counts as none.
    Check(std::vector<NarrowCase>{
        {"%ld is 32-bit", N("%ld", int64_t{0x100000005}), "5"},
        {"%ld negative", N("%ld", static_cast<LONG>(-1)), "-1"},
        {"%lu", N("%lu", static_cast<DWORD>(0xFFFFFFFF)), "4294967295"},
        {"%lx is 32-bit", N("%lx", uint64_t{0xABCD00000012}), "12"},
        {"%d", N("%d", INT32_MIN), "-2147483648"},
        {"%I32d", N("%I32d", INT32_MIN), "-2147483648"},
        {"%I64d", N("%I64d", INT64_MIN), "-9223372036854775808"},
        {"%I64x", N("%I64x", uint64_t{0xDEADBEEFCAFEF00D}), "deadbeefcafef00d"},
        {"%I64X", N("%I64X", uint64_t{0xDEADBEEFCAFEF00D}), "DEADBEEFCAFEF00D"},
        {"%lld", N("%lld", int64_t{-1234567890123}), "-1234567890123"},
        {"%llu", N("%llu", UINT64_MAX), "18446744073709551615"},
        {"%Id", N("%Id", intptr_t{-5}), "-5"},
        {"%Iu", N("%Iu", uintptr_t{1} << 40), "1099511627776"},
        {"%zu", N("%zu", SIZE_MAX), "18446744073709551615"},
        {"%zd", N("%zd", ptrdiff_t{-7}), "-7"},
        {"%jd", N("%jd", intmax_t{INT64_MAX}), "9223372036854775807"},
        {"%td", N("%td", ptrdiff_t{-9}), "-9"},
        {"%hd", N("%hd", 70000), "4464"},
        {"%hu", N("%hu", -1), "65535"},
        {"%hhd", N("%hhd", 300), "44"},
        {"%hhx", N("%hhx", 0x1FF), "ff"},
        {"%o", N("%o", 8), "10"},
        {"%#o", N("%#o", 8), "010"},
        {"%#x zero", N("%#x", 0), "0"},
        {"%.0d zero", N("[%.0d]", 0), "[]"},
        {"%#.0o zero", N("%#.0o", 0), "0"},
        {"%+d", N("%+d", 5), "+5"},
        {"% d", N("% d", 5), " 5"},
        {"%05d", N("%05d", -42), "-0042"},
        {"%-05d", N("[%-05d]", -42), "[-42  ]"},
        {"%05.3d", N("[%05.3d]", 7), "[  007]"},
        {"%.*d", N("%.*d", 4, 7), "0007"},
        {"%.*d negative", N("%.*d", -1, 7), "7"},
    });
    Check(std::vector<WideCase>{
        {"%ld", W(L"%ld", static_cast<LONG>(-2)), L"-2"},
        {"%I64d", W(L"%I64d", INT64_MAX), L"9223372036854775807"},
        {"%-6x", W(L"[%-6x]", 0xabu), L"[ab    ]"},
    });
}

TEST(FormatTest, Pointers) {
    void* const p = reinterpret_cast<void*>(0xABCDEF);
    // The digits are fixed at 16 in upper case whatever the value, so %20p adds 4 spaces. Only the
    // # flag brings a 0X prefix.
    Check(std::vector<NarrowCase>{
        {"null", N("%p", nullptr), "0000000000000000"},
        {"value", N("%p", p), "0000000000ABCDEF"},
        {"full width", N("%p", reinterpret_cast<void*>(UINTPTR_MAX)), "FFFFFFFFFFFFFFFF"},
        {"width", N("[%20p]", p), "[    0000000000ABCDEF]"},
        {"left", N("[%-18p]", p), "[0000000000ABCDEF  ]"},
        {"alt", N("%#p", p), "0X0000000000ABCDEF"},
    });
    Check(std::vector<WideCase>{{"value", W(L"%p", p), L"0000000000ABCDEF"}});
}

TEST(FormatTest, FloatingSpecialsAndPlatformForms) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Infinity and NaN take their case from the conversion letter and are padded with spaces even
    // under the 0 flag. Plain %a shows 13 digits. With %010.1a the zeros go after the prefix:
    // 0x1.0p+0 has 8 characters, so two zeros make it 0x001.0p+0.
    Check(std::vector<NarrowCase>{
        {"inf", N("%f", inf), "inf"},
        {"INF", N("%F", inf), "INF"},
        {"-inf", N("%e", -inf), "-inf"},
        {"+inf", N("%+g", inf), "+inf"},
        {"nan", N("%g", nan), "nan"},
        {"NAN", N("%E", nan), "NAN"},
        {"-nan", N("%f", -nan), "-nan"},
        {"inf is not zero padded", N("[%08f]", inf), "[     inf]"},
        {"%a default shows 13 digits", N("%a", 1.0), "0x1.0000000000000p+0"},
        {"%A", N("%A", -1.5), "-0X1.8000000000000P+0"},
        {"%.0a", N("%.0a", 1.0), "0x1p+0"},
        {"%#.0a", N("%#.0a", 1.0), "0x1.p+0"},
        {"%.2a", N("%.2a", 1.0), "0x1.00p+0"},
        {"%.20a pads", N("%.20a", 1.0), "0x1.00000000000000000000p+0"},
        {"%010a", N("%010.1a", 1.0), "0x001.0p+0"},
        {"%Lf is the platform's double", N("%Lf", static_cast<long double>(1.5)), "1.500000"},
        {"%lf", N("%lf", 2.25), "2.250000"},
        {"%#.0f", N("%#.0f", 3.0), "3."},
        {"%#.0e", N("%#.0e", 3.0), "3.e+00"},
        {"%#g", N("%#g", 1.0), "1.00000"},
        {"%.3000f", N("%.3000f", 1.0), "1." + std::string(3000, '0')},
        {"%.850e", N("%.850e", 1.0), "1." + std::string(850, '0') + "e+00"},
    });
    Check(std::vector<WideCase>{
        {"%f", W(L"%f", -0.5), L"-0.500000"},
        {"%E", W(L"%E", 12345.678), L"1.234568E+04"},
        {"%G", W(L"%G", 1e-10), L"1E-10"},
        {"%F inf", W(L"%F", inf), L"INF"},
    });
}

// Conversions where the platform's runtime and the host's C library agree must give the
// host's text.
TEST(FormatTest, NumericConversionsMatchTheHost) {
    // The trailing | in some formats makes the spaces of a left-justified field visible between
    // two characters.
    const char* const int_formats[] = {"%d",  "%i",  "%u",     "%x",   "%X",     "%o",
                                       "%+d", "% d", "%-8d|",  "%08d", "%8.5d",  "%#x",
                                       "%#X", "%#o", "%#012x", "%.0u", "%-#8o|", "%+.3i",
                                       "%hd", "%hu", "%hhd",   "%hhu", "%12hx"};
    // Values around 255 and 65536 lie on the edges that the hh and h formats truncate at;
    // INT32_MIN has no positive counterpart in 32 bits.
    const int int_values[] = {0,   1,     -1,    7,         42,        -42,
                              255, 65535, 65536, 123456789, INT32_MAX, INT32_MIN};
    for (const char* f : int_formats) {
        for (int v : int_values) {
            SCOPED_TRACE(std::string(f) + " " + std::to_string(v));
            char host[128];
            std::snprintf(host, sizeof(host), f, v);
            EXPECT_EQ(N(f, v), host);
        }
    }

    // The I64 prefix belongs to the platform's dialect, so those rows pair it with the ll form
    // that the host understands. Both formats of a row must read the same 64-bit argument.
    const struct {
        const char* ours;
        const char* host;
    } wide_int_formats[] = {{"%I64d", "%lld"},       {"%I64u", "%llu"},   {"%lld", "%lld"},
                            {"%I64x", "%llx"},       {"%#I64X", "%#llX"}, {"%-24I64d|", "%-24lld|"},
                            {"%022I64o", "%022llo"}, {"%zd", "%zd"},      {"%jx", "%jx"}};
    const int64_t int64_values[] = {0, -1, INT64_MIN, INT64_MAX, int64_t{1} << 32, 1000000000000};
    for (const auto& f : wide_int_formats) {
        for (int64_t v : int64_values) {
            SCOPED_TRACE(std::string(f.ours) + " " + std::to_string(v));
            char host[128];
            std::snprintf(host, sizeof(host), f.host, v);
            EXPECT_EQ(N(f.ours, v), host);
        }
    }

    // The hexadecimal forms here all state a precision, because without one the platform's 13
    // digits need not match the host's choice.
    const char* const float_formats[] = {
        "%f",       "%F",    "%e",    "%E",    "%g",    "%G",      "%.0f",    "%.1f",     "%.2f",
        "%.10f",    "%.0e",  "%.3e",  "%.17e", "%.0g",  "%.1g",    "%.3g",    "%.17g",    "%#g",
        "%#.3g",    "%#.0f", "%#.0e", "%+f",   "% e",   "%+.2g",   "%012.3f", "%-12.3e|", "%012g",
        "%+012.4e", "%.3a",  "%.1A",  "%.13a", "%+.0a", "%.1200f", "%.900e",  "%.30g"};
    // 0.5, 1.5 and 2.5 are exact ties under %.0f, as are 0.125 and 0.375 under %.2f, so the
    // rounding rule itself is compared. The list also holds negative zero and the largest,
    // smallest normal and smallest subnormal doubles.
    const double float_values[] = {
        0.0,      -0.0,         1.0,     -1.0,    0.1,          0.5,
        1.5,      2.5,          0.125,   0.375,   1e-5,         1e-4,
        123456.0, 1234567.0,    9.9999,  99999.5, 0.000123456,  3.14159265358979,
        1e300,    -1e-300,      DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 4.35,
        1e21,     6.02214076e23};
    for (const char* f : float_formats) {
        for (double v : float_values) {
            char label[64];
            // 17 significant digits identify a double uniquely, so the trace names the exact value
            // that failed.
            std::snprintf(label, sizeof(label), " %.17g", v);
            SCOPED_TRACE(std::string(f) + label);
            // The longest text is DBL_MAX under %.1200f: 309 digits, the point and 1200 decimals
            // make 1510 characters, which fit. A longer precision in the list would need a larger
            // buffer here.
            static char host[2048];
            std::snprintf(host, sizeof(host), f, v);
            EXPECT_EQ(N(f, v), host);
        }
    }
}

// Formatting stops at the first conversion it does not accept and returns kFormatInvalid. The text
// before that point stays in the buffer, terminated, and nothing after it is written: a%yb leaves
// just a.
TEST(FormatTest, RefusedFormats) {
    const struct {
        const char* name;
        const char* format;
        const char* written;
    } cases[] = {
        {"%n", "ab%ncd", "ab"},
        {"%hn", "ab%hn", "ab"},
        {"%lln", "%lln", ""},
        {"%In", "x%In", "x"},
        {"unknown", "a%yb", "a"},
        {"%Z", "%Z", ""},
        {"trailing %", "abc%", "abc"},
        {"%hf", "%hf", ""},
        {"%wd", "%wd", ""},
        {"%lp", "%lp", ""},
        {"%Ld", "%Ld", ""},
        {"%hhs", "%hhs", ""},
        {"%lls", "%lls", ""},
        {"%If", "%If", ""},
        {"huge width", "%99999999999d", ""},
        {"huge precision", "%.99999999999d", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // %n would store a character count through the pointer, for example 2 for ab%n; the
        // unchanged 12345 shows that it stored nothing.
        int target = 12345;
        char buffer[64];
        // Filled with a non-zero character so that a missing terminator shows up as extra text in
        // the comparison.
        std::memset(buffer, 'Z', sizeof(buffer));
        EXPECT_EQ(hvx::Format(buffer, sizeof(buffer), c.format, &target, &target),
                  hvx::kFormatInvalid);
        EXPECT_STREQ(buffer, c.written);
        EXPECT_EQ(target, 12345);
    }
    int target = 12345;
    wchar_t wide[16];
    EXPECT_EQ(hvx::Format(wide, std::size(wide), L"w%n", &target), hvx::kFormatInvalid);
    EXPECT_STREQ(wide, L"w");
    EXPECT_EQ(target, 12345);
}

TEST(FormatTest, BadArguments) {
    char buffer[8] = "keep";
    // With no room even for a terminator the result is a cut, and the buffer stays untouched. That
    // holds for a null buffer too, as long as the count is 0.
    EXPECT_EQ(hvx::Format(buffer, 0, "abc"), hvx::kFormatCut);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(hvx::Format(static_cast<char*>(nullptr), 0, "abc"), hvx::kFormatCut);
    // A null buffer that claims to have room is an invalid argument, not a cut.
    EXPECT_EQ(hvx::Format(static_cast<char*>(nullptr), 8, "abc"), hvx::kFormatInvalid);
    EXPECT_EQ(hvx::Format(buffer, sizeof(buffer), static_cast<const char*>(nullptr)),
              hvx::kFormatInvalid);
    // The refusal of a null format still terminates the buffer, replacing the earlier keep.
    EXPECT_STREQ(buffer, "");
    // One unit is enough for an empty result, since it holds the terminator; 0 is the length and
    // not an error.
    EXPECT_EQ(hvx::Format(buffer, 1, ""), 0);
    EXPECT_STREQ(buffer, "");
}

// Every code unit boundary of `text` where a cut may fall (never inside a UTF-8 sequence).
std::vector<size_t> Boundaries(const std::string& text) {
    std::vector<size_t> out;
    for (size_t i = 0; i <= text.size(); ++i) {
        // A byte whose top two bits are 10 continues a UTF-8 sequence, so no cut may fall before
        // it: é alone gives the boundaries 0 and 2. The end of the text always counts, and testing
        // it first avoids classifying the position past the last byte.
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            out.push_back(i);
        }
    }
    return out;
}

// One wchar_t is a whole character here, so every index is a valid cut.
std::vector<size_t> Boundaries(const std::wstring& text) {
    std::vector<size_t> out;
    for (size_t i = 0; i <= text.size(); ++i) {
        out.push_back(i);
    }
    return out;
}

// Through FormatV, as the printf-style callers reach it.
template <class C>
int CallFormat(C* buffer, size_t count, const C* format, ...) {
    // Each call starts its own va_list, because FormatV consumes it; CheckEveryCut can therefore
    // repeat the same arguments for each size.
    va_list args;
    va_start(args, format);
    const int ret = hvx::FormatV(buffer, count, format, args);
    va_end(args);
    return ret;
}

// Formats into exact-size heap buffers of every size from 0 to beyond the text: the
// sanitizer catches any write past the end.
template <class C, class... Args>
void CheckEveryCut(const C* format, Args... args) {
    using String = std::basic_string<C>;
    C roomy[512];
    // The uncut result is the reference for all the sizes below, so it must fit in roomy; the
    // length check after it confirms that the text and the return value agree.
    const int full_len = CallFormat(roomy, std::size(roomy), format, args...);
    ASSERT_GT(full_len, 0);
    const String full(roomy);
    ASSERT_EQ(full.size(), static_cast<size_t>(full_len));
    const std::vector<size_t> boundaries = Boundaries(full);
    // Going to size + 2 covers the exact fit, which is size + 1 with the terminator, and one
    // buffer with a unit to spare.
    for (size_t count = 0; count <= full.size() + 2; ++count) {
        SCOPED_TRACE("count " + std::to_string(count));
        const std::unique_ptr<C[]> buffer(new C[count]);
        const int ret = CallFormat(buffer.get(), count, format, args...);
        // Nothing may be written or read here, not even a terminator, so building a string from
        // the buffer has to be skipped.
        if (count == 0) {
            EXPECT_EQ(ret, hvx::kFormatCut);
            continue;
        }
        const String got(buffer.get());
        // Strictly greater, because the terminator needs a unit as well: a text of 5 fits in 6 but
        // is cut in 5.
        if (count > full.size()) {
            EXPECT_EQ(ret, full_len);
            EXPECT_EQ(got, full);
            continue;
        }
        EXPECT_EQ(ret, hvx::kFormatCut);
        size_t expected_len = 0;
        for (size_t b : boundaries) {
            // One unit is reserved for the terminator, and since the boundaries ascend, the last
            // match is the largest. With é at the start and count 2, only 1 byte is free, so the
            // cut falls back to 0.
            if (b <= count - 1) {
                expected_len = b;
            }
        }
        EXPECT_EQ(got, full.substr(0, expected_len));
    }
}

TEST(FormatTest, CutsAtEveryBufferSize) {
    {
        SCOPED_TRACE("narrow");
        // Converted characters of 2, 3 and 4 bytes put several cuts inside a UTF-8 sequence, where
        // the text must stop before the character.
        CheckEveryCut("<IR> %s %d: hr = 0x%08X %S|%-6.2f|%p", "file.cpp", 1234, 0x8007007Au,
                      L"\u00E9\u20AC"
                      L"x\U0001F600",
                      2.5, reinterpret_cast<void*>(0x42));
    }
    {
        SCOPED_TRACE("wide");
        // Here narrow text is decoded into wide output, so é counts as one unit and a cut may fall
        // directly on either side of it.
        CheckEveryCut(L"dev=%s %S %I64u %#04X %10.3e", L"usb#vid", "\xC3\xA9z",
                      uint64_t{18446744073709551615u}, 10, 1234.5);
    }
    {
        SCOPED_TRACE("padding and zeros");
        // Makes cuts fall inside characters the formatter generates itself: trailing spaces,
        // leading zeros from width and precision, and a long run of decimals.
        CheckEveryCut("[%-12s][%012d][%.20d][%.40f]", "ab", -5, 7, 0.1);
    }
}

}  // namespace
