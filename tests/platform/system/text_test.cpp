// WideCharToMultiByte / MultiByteToWideChar: exact bytes, sizes and error codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvx/system.h"

namespace {

// One conversion that must succeed. The expected bytes are a std::string so that they can hold
// zeros, which count towards the size.
struct WideCase {
    const char* label;
    UINT code_page;
    DWORD flags;
    std::wstring input;
    int input_length;  // -1: up to and including the terminator
    std::string bytes;
};

TEST(WideToMultiByteTest, Conversions) {
    // With length -1 the terminator is converted and counted, so L"abc" gives 4 bytes and L""
    // gives 1. An explicit length adds none, and a zero inside the text does not end it. The pair
    // D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes. A lone surrogate or
    // a value above U+10FFFF becomes U+FFFD, the bytes EF BF BD.
    const WideCase cases[] = {
        {"ascii", CP_UTF8, 0, L"abc", 3, "abc"},
        {"with terminator", CP_UTF8, 0, L"abc", -1, std::string("abc\0", 4)},
        {"terminator only", CP_UTF8, 0, L"", -1, std::string("\0", 1)},
        {"embedded nul", CP_UTF8, 0, std::wstring(L"a\0b", 3), 3, std::string("a\0b", 3)},
        {"two, three and four bytes", CP_UTF8, 0, L"\u00E9\u20AC\U0001F600", 3,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"surrogate pair joined", CP_UTF8, 0, std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, 2,
         "\xF0\x9F\x98\x80"},
        {"lone high surrogate", CP_UTF8, 0, std::wstring{wchar_t(0xD800), L'x'}, 2,
         "\xEF\xBF\xBDx"},
        {"lone low surrogate", CP_UTF8, 0, std::wstring{wchar_t(0xDC00)}, 1, "\xEF\xBF\xBD"},
        {"beyond unicode", CP_UTF8, 0, std::wstring{wchar_t(0x110000)}, 1, "\xEF\xBF\xBD"},
        {"ansi page is utf-8", CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u00FC", 1, "\xC3\xBC"},
        {"oem page is utf-8", CP_OEMCP, 0, L"\u00FC", 1, "\xC3\xBC"},
        {"no-best-fit accepted for utf-8", CP_UTF8, WC_NO_BEST_FIT_CHARS, L"ok", 2, "ok"},
        {"strict flag on valid text", CP_UTF8, WC_ERR_INVALID_CHARS, L"\u00E9", 1, "\xC3\xA9"},
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A null buffer with size 0 asks only for the size, which must equal what the real
        // conversion writes below.
        const int needed = WideCharToMultiByte(c.code_page, c.flags, c.input.c_str(),
                                               c.input_length, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(needed, static_cast<int>(c.bytes.size()));
        // The buffer has four spare bytes, but the call is told only the exact size. The '#' after
        // the result must therefore survive.
        std::vector<char> out(c.bytes.size() + 4, '#');
        const int written =
            WideCharToMultiByte(c.code_page, c.flags, c.input.c_str(), c.input_length, out.data(),
                                static_cast<int>(c.bytes.size()), nullptr, nullptr);
        // Stops the test on a wrong count, since the next line uses it as the length of a read
        // from the buffer.
        ASSERT_EQ(written, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(written)), c.bytes);
        EXPECT_EQ(out[c.bytes.size()], '#') << "wrote past the count";
    }
}

TEST(WideToMultiByteTest, UsedDefaultCharReportsReplacementsOnAnsiPages) {
    // Starts as TRUE so that the first call has to clear it; the second call then has to set it.
    BOOL used = TRUE;
    char out[8];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"ab", 2, out, 8, nullptr, &used), 2);
    EXPECT_FALSE(used);
    const wchar_t lone[] = {wchar_t(0xDFFF), 0};
    // The result is 3 bytes, the length of U+FFFD in UTF-8, although the caller offered "?". The
    // default character is accepted here but not used, while the flag still reports the
    // replacement.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, 1, out, 8, "?", &used), 3);
    EXPECT_TRUE(used);
}

TEST(WideToMultiByteTest, Errors) {
    char out[16];
    // The high surrogate is followed by the terminator, not by a low surrogate, so it is unpaired.
    const wchar_t lone[] = {L'a', wchar_t(0xD800), 0};
    struct Case {
        const char* label;
        UINT code_page;
        DWORD flags;
        const wchar_t* input;
        int input_length;
        char* output;
        int output_size;
        const char* default_char;
        BOOL* used_default;
        DWORD error;
    };
    // Only its address matters: passing any non-null pointer here is an error with CP_UTF8, though
    // the test above passes one with CP_ACP.
    BOOL used = FALSE;
    // The buffer must hold the whole result: "abc" with its terminator needs 4 bytes and gets 3,
    // and U+20AC needs 3 and gets 2. Apart from the cases about the buffer, the output has ample
    // room, so size cannot be the cause of the error.
    const Case cases[] = {
        {"too small", CP_UTF8, 0, L"abcd", 4, out, 3, nullptr, nullptr, ERROR_INSUFFICIENT_BUFFER},
        {"too small for the terminator", CP_UTF8, 0, L"abc", -1, out, 3, nullptr, nullptr,
         ERROR_INSUFFICIENT_BUFFER},
        {"too small inside a sequence", CP_UTF8, 0, L"\u20AC", 1, out, 2, nullptr, nullptr,
         ERROR_INSUFFICIENT_BUFFER},
        {"null input", CP_UTF8, 0, nullptr, 3, out, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"zero length", CP_UTF8, 0, L"abc", 0, out, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"length below -1", CP_UTF8, 0, L"abc", -2, out, 16, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"negative output size", CP_UTF8, 0, L"abc", 3, out, -1, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"null output with a size", CP_UTF8, 0, L"abc", 3, nullptr, 16, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"unsupported code page", 1252, 0, L"abc", 3, out, 16, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"default char with utf-8", CP_UTF8, 0, L"abc", 3, out, 16, "?", nullptr,
         ERROR_INVALID_PARAMETER},
        {"used flag with utf-8", CP_UTF8, 0, L"abc", 3, out, 16, nullptr, &used,
         ERROR_INVALID_PARAMETER},
        {"unknown flag", CP_UTF8, 0x1, L"abc", 3, out, 16, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {"strict with a lone surrogate", CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, 16, nullptr,
         nullptr, ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Many neighbouring cases expect the same code, so a value left by the previous one would
        // hide a call that sets none.
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.code_page, c.flags, c.input, c.input_length, c.output,
                                      c.output_size, c.default_char, c.used_default),
                  0);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(WideToMultiByteTest, OverlappingBuffersAreRefused) {
    wchar_t buffer[8] = L"abc";
    SetLastError(0);
    // The output starts at the second wide character of the input, so writing would overwrite text
    // not yet read. The 8 bytes offered are enough for the 4 needed, which leaves the overlap as
    // the reason for the refusal.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, buffer, -1, reinterpret_cast<char*>(buffer + 1), 8,
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The same for the other direction, without a code page, because the test runs each case under
// both CP_UTF8 and CP_ACP.
struct NarrowCase {
    const char* label;
    DWORD flags;
    std::string input;
    int input_length;
    std::wstring text;
};

TEST(MultiByteToWideTest, Conversions) {
    // Kept as a string, so that expected texts can be put together with +.
    const std::wstring ffd(1, wchar_t(0xFFFD));
    // A sequence that starts validly and is cut short gives one U+FFFD: E2 82 before "A" is a
    // single replacement. Where the second byte is not allowed after the lead, as in E0 80, ED A0
    // or F4 90, each byte is replaced by itself, so F4 90 80 80 gives four. The literal for E2 82
    // is split because "A" would otherwise be read as another hex digit of the escape.
    const NarrowCase cases[] = {
        {"ascii", 0, "abc", 3, L"abc"},
        {"with terminator", 0, "abc", -1, std::wstring(L"abc\0", 4)},
        {"embedded nul", 0, std::string("a\0b", 3), 3, std::wstring(L"a\0b", 3)},
        {"two, three and four bytes", 0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9,
         L"\u00E9\u20AC\U0001F600"},
        {"truncated at the end", 0, "a\xC3", 2, L"a" + ffd},
        {"truncated sequence is one replacement", 0,
         "\xE2\x82"
         "A",
         3, ffd + L"A"},
        {"stray continuation", 0, "\x80x", 2, ffd + L"x"},
        {"overlong two bytes", 0, "\xC0\xAF", 2, ffd + ffd},
        {"overlong three bytes", 0, "\xE0\x80\xAF", 3, ffd + ffd + ffd},
        {"encoded surrogate", 0, "\xED\xA0\x80", 3, ffd + ffd + ffd},
        {"above U+10FFFF", 0, "\xF4\x90\x80\x80", 4, ffd + ffd + ffd + ffd},
        {"invalid lead", 0, "\xFF", 1, ffd},
        {"flags accepted", MB_PRECOMPOSED, "ok", 2, L"ok"},
        {"strict on valid text", MB_ERR_INVALID_CHARS, "\xC3\xA9", 2, L"\u00E9"},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.label);
        const int needed =
            MultiByteToWideChar(CP_UTF8, c.flags, c.input.data(), c.input_length, nullptr, 0);
        EXPECT_EQ(needed, static_cast<int>(c.text.size()));
        std::vector<wchar_t> out(c.text.size() + 4, L'#');
        const int written = MultiByteToWideChar(CP_UTF8, c.flags, c.input.data(), c.input_length,
                                                out.data(), static_cast<int>(c.text.size()));
        ASSERT_EQ(written, static_cast<int>(c.text.size()));
        EXPECT_EQ(std::wstring(out.data(), static_cast<size_t>(written)), c.text);
        EXPECT_EQ(out[c.text.size()], L'#');
        // The count must match for invalid input and strict flags as well, not just for plain
        // text.
        EXPECT_EQ(MultiByteToWideChar(CP_ACP, c.flags, c.input.data(), c.input_length, nullptr, 0),
                  needed)
            << "the ANSI page is UTF-8 too";
    }
}

TEST(MultiByteToWideTest, Errors) {
    wchar_t out[16];
    struct Case {
        const char* label;
        UINT code_page;
        DWORD flags;
        const char* input;
        int input_length;
        wchar_t* output;
        int output_size;
        DWORD error;
    };
    // Strict mode turns a replacement into a failure: "a\xC3" converts to two characters without
    // the flag, but fails with it. The last case shows that the size query fails in the same way,
    // before any buffer is involved.
    const Case cases[] = {
        {"too small", CP_UTF8, 0, "abcd", 4, out, 3, ERROR_INSUFFICIENT_BUFFER},
        {"too small for the terminator", CP_UTF8, 0, "abc", -1, out, 3, ERROR_INSUFFICIENT_BUFFER},
        {"null input", CP_UTF8, 0, nullptr, 3, out, 16, ERROR_INVALID_PARAMETER},
        {"zero length", CP_UTF8, 0, "abc", 0, out, 16, ERROR_INVALID_PARAMETER},
        {"length below -1", CP_UTF8, 0, "abc", -5, out, 16, ERROR_INVALID_PARAMETER},
        {"negative output size", CP_UTF8, 0, "abc", 3, out, -1, ERROR_INVALID_PARAMETER},
        {"null output with a size", CP_UTF8, 0, "abc", 3, nullptr, 4, ERROR_INVALID_PARAMETER},
        {"unsupported code page", 932, 0, "abc", 3, out, 16, ERROR_INVALID_PARAMETER},
        {"unknown flag", CP_UTF8, 0x100, "abc", 3, out, 16, ERROR_INVALID_FLAGS},
        {"strict with invalid input", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3", 2, out, 16,
         ERROR_NO_UNICODE_TRANSLATION},
        {"strict size query", CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, nullptr, 0,
         ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.code_page, c.flags, c.input, c.input_length, c.output,
                                      c.output_size),
                  0);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(MultiByteToWideTest, RoundTripThroughBothDirections) {
    // Mixes characters of one, two, three and four UTF-8 bytes. With the terminator the text takes
    // 34 bytes, against 24 wide characters.
    const std::wstring text = L"Kamera \u00DCbersicht \u2014 \U0001F4F7 \u6E2C\u8A66";
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator, so the string's last character is a zero of its own.
    std::string narrow(static_cast<size_t>(bytes), '\0');
    ASSERT_EQ(
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, narrow.data(), bytes, nullptr, nullptr),
        bytes);
    const int chars = MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(chars), L'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), -1, wide.data(), chars), chars);
    // The comparison goes through c_str() because wide also stores the converted terminator.
    // Comparing the two strings directly would fail on that extra character.
    EXPECT_EQ(wide.c_str(), text);
}

}  // namespace
