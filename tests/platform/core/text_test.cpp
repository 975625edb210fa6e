/*
 * Checks text conversion between wide strings, UTF-8 and little-endian UTF-16 bytes. Valid text
 * must survive both directions, while malformed UTF-8 is only decoded, since its replacement
 * characters cannot restore the bytes. Here one wchar_t holds a whole code point.
 */
#include "hvx/text.h"

#include <gtest/gtest.h>

namespace {

struct Utf16Case {
    const char* name;
    std::wstring wide;
    std::string bytes;
};

TEST(TextTest, WideAndUtf16RoundTrip) {
    // 0x1F600 needs a surrogate pair: less 0x10000 it leaves 0xF600, which gives D83D and DE00,
    // stored low byte first as 3D D8 00 DE.
    const Utf16Case cases[] = {
        {"empty", L"", std::string()},
        {"ascii", L"Ab", std::string("A\0b\0", 4)},
        {"bmp", L"\u00E9\u20AC", std::string("\xE9\x00\xAC\x20", 4)},
        {"astral pair", std::wstring(1, static_cast<wchar_t>(0x1F600)), std::string("\x3D\xD8\x00\xDE", 4)},
        {"embedded nul", std::wstring(L"a\0b", 3), std::string("a\0\0\0b\0", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hvx::WideToUtf16Bytes(c.wide), c.bytes);
        EXPECT_EQ(hvx::Utf16BytesToWide(c.bytes), c.wide);
    }
}

TEST(TextTest, Utf16OddByteAndLoneSurrogateAreCarried) {
    // The third byte is half a code unit and is dropped.
    EXPECT_EQ(hvx::Utf16BytesToWide(std::string("A\0B", 3)), L"A");
    // The literal is split because A is a hex digit and would otherwise extend the \xD8 escape.
    const std::string lone("\x00\xD8" "A\0", 4);
    const std::wstring wide = hvx::Utf16BytesToWide(lone);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(wide[0]), 0xD800u);
    EXPECT_EQ(hvx::WideToUtf16Bytes(wide), lone);
}

TEST(TextTest, Utf8Conversions) {
    const struct {
        const char* name;
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"ascii", "abc", L"abc"},
        {"two byte", "\xC3\xA9", L"\u00E9"},
        {"three byte", "\xE2\x82\xAC", L"\u20AC"},
        {"four byte", "\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hvx::Utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(hvx::WideToUtf8(c.wide), c.utf8);
    }
}

TEST(TextTest, InvalidUtf8BecomesReplacementCharacter) {
    // Each rejected byte gives its own U+FFFD: the cut sequence E2 82 yields two, the encoded
    // surrogate ED A0 80 three.
    const struct {
        const char* name;
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"lone continuation", "a\x80z", L"a\uFFFDz"},
        {"truncated sequence", "a\xE2\x82", L"a\uFFFD\uFFFD"},
        {"overlong", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"surrogate encoded", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"beyond unicode", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hvx::Utf8ToWide(c.utf8), c.wide);
    }
}

}  // namespace
