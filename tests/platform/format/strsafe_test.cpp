/*
 * Checks the strsafe copy, append, print and length functions by return code and by what they
 * leave in the destination. Tables of cases drive the size limits, and SCOPED_TRACE names the
 * failing row; single calls cover format specifiers and refused arguments. Destinations are mostly
 * exact-size heap blocks, so a write past the stated size leaves the allocation. The rule behind
 * the expected values is that a size includes the terminator, and that output which does not fit
 * is cut, terminated and reported as an error.
 */
#include <strsafe.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// An exact-size heap buffer filled with a marker, so that the sanitizer sees any overrun
// and a test sees what was left untouched.
template <class C>
struct Buffer {
    // new C[n] leaves the elements uninitialised, hence the fill loop. A size of 0 still gets one
    // element, so data points at a character that can be read.
    explicit Buffer(size_t n, C fill = C('#')) : size(n), data(new C[n == 0 ? 1 : n]) {
        for (size_t i = 0; i < (n == 0 ? 1 : n); ++i) {
            data[i] = fill;
        }
    }
    // Stops at the first terminator, so the call under test must have written one. With none, the
    // read runs through the markers and off the end of the allocation.
    std::basic_string<C> Text() const { return std::basic_string<C>(data.get()); }
    size_t size;
    std::unique_ptr<C[]> data;
};

TEST(StrsafeTest, CopyResults) {
    const struct {
        const char* name;
        // Capacity in characters with the terminator: "hello" needs 6, and 5 leaves room for
        // "hell".
        size_t cch;
        const char* src;
        HRESULT hr;
        const char* dest;
    } cases[] = {
        {"fits", 6, "hello", S_OK, "hello"},
        {"roomy", 10, "hi", S_OK, "hi"},
        {"empty source", 1, "", S_OK, ""},
        {"one short", 5, "hello", STRSAFE_E_INSUFFICIENT_BUFFER, "hell"},
        {"only terminator room", 1, "hello", STRSAFE_E_INSUFFICIENT_BUFFER, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer<char> narrow(c.cch);
        EXPECT_EQ(StringCchCopyA(narrow.data.get(), c.cch, c.src), c.hr);
        EXPECT_EQ(narrow.Text(), c.dest);
        Buffer<wchar_t> wide(c.cch);
        // Widens character by character, which is enough because the table holds plain ASCII. One
        // table can then check both the narrow and the wide function.
        const std::wstring wsrc(c.src, c.src + std::strlen(c.src));
        EXPECT_EQ(StringCchCopyW(wide.data.get(), c.cch, wsrc.c_str()), c.hr);
        EXPECT_EQ(wide.Text(), std::wstring(c.dest, c.dest + std::strlen(c.dest)));
    }
}

TEST(StrsafeTest, CopyNStopsAtCountOrTerminator) {
    const struct {
        const char* name;
        size_t cch;
        const wchar_t* src;
        // Upper limit on characters taken from src, separate from the capacity. In the "cut" row
        // the count allows 5, but a capacity of 3 leaves "ab" and the terminator. A count above
        // the maximum is refused, yet the destination still ends up as an empty string.
        size_t to_copy;
        HRESULT hr;
        const wchar_t* dest;
    } cases[] = {
        {"count first", 10, L"abcdef", 3, S_OK, L"abc"},
        {"terminator first", 10, L"ab", 8, S_OK, L"ab"},
        {"zero count", 4, L"abc", 0, S_OK, L""},
        {"cut", 3, L"abcdef", 5, STRSAFE_E_INSUFFICIENT_BUFFER, L"ab"},
        {"count above max", 4, L"abc", size_t{STRSAFE_MAX_CCH} + 1, STRSAFE_E_INVALID_PARAMETER,
         L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer<wchar_t> dest(c.cch);
        EXPECT_EQ(StringCchCopyNW(dest.data.get(), c.cch, c.src, c.to_copy), c.hr);
        EXPECT_EQ(dest.Text(), c.dest);
    }
    // The source need not be terminated within the count.
    const wchar_t unterminated[3] = {L'x', L'y', L'z'};
    Buffer<wchar_t> dest(8);
    // The count is the sole bound on the read here: looking for a terminator in a fourth element
    // would leave the array.
    EXPECT_EQ(StringCchCopyNW(dest.data.get(), 8, unterminated, 3), S_OK);
    EXPECT_EQ(dest.Text(), L"xyz");
}

TEST(StrsafeTest, CatResults) {
    const struct {
        const char* name;
        // Capacity of the whole destination, not the space left after start. In the "cut" row, 5
        // minus the 2 used and the terminator leaves room for 2 of the 3 new characters, giving
        // "abcd". A full destination is an error only when there is something to append.
        size_t cch;
        const char* start;
        const char* src;
        HRESULT hr;
        const char* dest;
    } cases[] = {
        {"fits", 8, "ab", "cde", S_OK, "abcde"},
        {"exact", 6, "ab", "cde", S_OK, "abcde"},
        {"cut", 5, "ab", "cde", STRSAFE_E_INSUFFICIENT_BUFFER, "abcd"},
        {"already full", 3, "ab", "c", STRSAFE_E_INSUFFICIENT_BUFFER, "ab"},
        {"full, empty source", 3, "ab", "", S_OK, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer<char> narrow(c.cch);
        // Each row's cch must hold start and its terminator, or this setup copy would itself
        // overrun the buffer.
        std::strcpy(narrow.data.get(), c.start);
        EXPECT_EQ(StringCchCatA(narrow.data.get(), c.cch, c.src), c.hr);
        EXPECT_EQ(narrow.Text(), c.dest);
        Buffer<wchar_t> wide(c.cch);
        const std::wstring wstart(c.start, c.start + std::strlen(c.start));
        const std::wstring wsrc(c.src, c.src + std::strlen(c.src));
        std::wcscpy(wide.data.get(), wstart.c_str());
        EXPECT_EQ(StringCchCatW(wide.data.get(), c.cch, wsrc.c_str()), c.hr);
        EXPECT_EQ(wide.Text(), std::wstring(c.dest, c.dest + std::strlen(c.dest)));
    }
}

// With no terminator inside the given size there is no end to append at, so the call must fail and
// leave all four characters alone.
TEST(StrsafeTest, CatRefusesAnUnterminatedDestination) {
    char dest[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(StringCchCatA(dest, sizeof(dest), "x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(std::string(dest, 4), "abcd");
}

TEST(StrsafeTest, PrintfUsesThePlatformDialect) {
    Buffer<char> narrow(64);
    // %S means the opposite width to the function's own: wide text here, narrow text in the wide
    // call below. %ws and %hs name the width outright.
    EXPECT_EQ(StringCchPrintfA(narrow.data.get(), 64, "%S=%d 0x%08X", L"name", 5, 0xABu), S_OK);
    EXPECT_EQ(narrow.Text(), "name=5 0x000000AB");
    Buffer<wchar_t> wide(64);
    // 1 << 33 does not fit in 32 bits, so a specifier that read a 32-bit value would not print
    // 8589934592.
    EXPECT_EQ(StringCchPrintfW(wide.data.get(), 64, L"%s|%S|%I64u", L"w", "n", uint64_t{1} << 33),
              S_OK);
    EXPECT_EQ(wide.Text(), L"w|n|8589934592");
    EXPECT_EQ(StringCbPrintfW(wide.data.get(), 64 * sizeof(wchar_t), L"%ws", L"bytes"), S_OK);
    EXPECT_EQ(wide.Text(), L"bytes");
    EXPECT_EQ(StringCbPrintfA(narrow.data.get(), 64, "%hs", "bytes"), S_OK);
    EXPECT_EQ(narrow.Text(), "bytes");
}

TEST(StrsafeTest, PrintfCutsAtTheBufferSize) {
    const struct {
        const char* name;
        // The full output "abc-42" is 6 characters, so 7 is the exact fit. At 6 the cut falls
        // inside the number and leaves "abc-4".
        size_t cch;
        HRESULT hr;
        const wchar_t* dest;
    } cases[] = {
        {"exact", 7, S_OK, L"abc-42"},
        {"one short", 6, STRSAFE_E_INSUFFICIENT_BUFFER, L"abc-4"},
        {"terminator only", 1, STRSAFE_E_INSUFFICIENT_BUFFER, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer<wchar_t> cch(c.cch);
        EXPECT_EQ(StringCchPrintfW(cch.data.get(), c.cch, L"%s%d", L"abc", -42), c.hr);
        EXPECT_EQ(cch.Text(), c.dest);
        Buffer<wchar_t> cb(c.cch);
        EXPECT_EQ(StringCbPrintfW(cb.data.get(), c.cch * sizeof(wchar_t), L"%s%d", L"abc", -42),
                  c.hr);
        EXPECT_EQ(cb.Text(), c.dest);
    }
    // A byte size that is not a whole number of characters counts only the whole ones.
    Buffer<wchar_t> odd(2);
    // With a 4-byte wchar_t this is 11 bytes, or 2 whole characters: "a" and the terminator.
    // Rounding up to 3 would write past the two-element buffer.
    EXPECT_EQ(StringCbPrintfW(odd.data.get(), 2 * sizeof(wchar_t) + 3, L"abc"),
              STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(odd.Text(), L"a");
}

TEST(StrsafeTest, InvalidParameters) {
    char dest[8];
    // Copies 8 of the 9 letters, so dest holds "unchange" with no terminator. The comparisons
    // below therefore pass explicit lengths.
    std::memcpy(dest, "unchanged", 8);
    EXPECT_EQ(StringCchCopyA(dest, 0, "x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(std::string(dest, 8), std::string("unchanged", 8));
    EXPECT_EQ(StringCchPrintfA(dest, 0, "x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchCatA(dest, 0, "x"), STRSAFE_E_INVALID_PARAMETER);
    // One byte short of a character rounds down to a capacity of zero, where not even a terminator
    // may be written.
    EXPECT_EQ(StringCbPrintfW(reinterpret_cast<wchar_t*>(dest), sizeof(wchar_t) - 1, L"x"),
              STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(std::string(dest, 8), std::string("unchanged", 8));

    // Above the maximum: nothing but the first character is touched.
    EXPECT_EQ(StringCchCopyA(dest, size_t{STRSAFE_MAX_CCH} + 1, "x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(std::string(dest + 1, 7), std::string("nchange", 7));

    Buffer<wchar_t> wide(4);
    // The destination is usable even though the source is null, so it must come back as an empty
    // string.
    EXPECT_EQ(StringCchCopyW(wide.data.get(), 4, nullptr), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(wide.Text(), L"");
    EXPECT_EQ(StringCchCopyW(nullptr, 4, L"x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchPrintfW(wide.data.get(), 4, nullptr), STRSAFE_E_INVALID_PARAMETER);

    int target = 7;
    Buffer<char> narrow(16);
    // %n is refused when it is reached: the "ab" before it stays, terminated, and target keeps 7
    // rather than receiving the count 2.
    EXPECT_EQ(StringCchPrintfA(narrow.data.get(), 16, "ab%ncd", &target),
              STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(narrow.Text(), "ab");
    EXPECT_EQ(target, 7);
}

TEST(StrsafeTest, Lengths) {
    const struct {
        const char* name;
        const char* text;
        size_t max;
        HRESULT hr;
        size_t length;
    } cases[] = {
        {"short", "abc", 10, S_OK, 3},
        {"just terminated", "abc", 4, S_OK, 3},
        {"not terminated within max", "abc", 3, STRSAFE_E_INVALID_PARAMETER, 0},
        {"zero max", "abc", 0, STRSAFE_E_INVALID_PARAMETER, 0},
        {"empty", "", 1, S_OK, 0},
        {"above max", "abc", size_t{STRSAFE_MAX_CCH} + 1, STRSAFE_E_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset to 99 before each call, so that an expected 0 after a failure proves the function
        // stored it.
        size_t length = 99;
        EXPECT_EQ(StringCchLengthA(c.text, c.max, &length), c.hr);
        EXPECT_EQ(length, c.length);
        length = 99;
        EXPECT_EQ(StringCbLengthA(c.text, c.max, &length), c.hr);
        EXPECT_EQ(length, c.length);
        const std::wstring wide(c.text, c.text + std::strlen(c.text));
        length = 99;
        EXPECT_EQ(StringCchLengthW(wide.c_str(), c.max, &length), c.hr);
        EXPECT_EQ(length, c.length);
        length = 99;
        // The limit and the result are both in bytes here, so the character values from the table
        // are scaled.
        EXPECT_EQ(StringCbLengthW(wide.c_str(), c.max * sizeof(wchar_t), &length), c.hr);
        EXPECT_EQ(length, c.length * sizeof(wchar_t));
    }
    // The length pointer may be null; the text is still checked and the result code still tells
    // the two cases apart.
    EXPECT_EQ(StringCchLengthW(nullptr, 4, nullptr), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchLengthW(L"ab", 4, nullptr), S_OK);
    // A byte maximum that is not a whole number of characters counts only the whole ones.
    size_t cb = 0;
    // "ab" needs 3 characters with its terminator. One byte less leaves 2 whole ones, so no
    // terminator is found within the limit.
    EXPECT_EQ(StringCbLengthW(L"ab", 3 * sizeof(wchar_t) - 1, &cb), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCbLengthW(L"ab", 3 * sizeof(wchar_t), &cb), S_OK);
    EXPECT_EQ(cb, 2 * sizeof(wchar_t));
}

}  // namespace
