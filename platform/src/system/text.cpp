// Code page conversions. Every supported code page is UTF-8 (see hvx/system.h).
#include <climits>
#include <cstring>
#include <cwchar>

#include "core/utf8.h"
#include "hvx/system.h"

namespace {

// The flags WideCharToMultiByte accepts; a bit outside this set fails with ERROR_INVALID_FLAGS.
// Only WC_ERR_INVALID_CHARS changes the conversion, the others are taken and have no effect.
constexpr DWORD kWideFlags = WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_ERR_INVALID_CHARS |
                             WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS;
// The same for MultiByteToWideChar, where only MB_ERR_INVALID_CHARS changes the result.
constexpr DWORD kMultiByteFlags =
    MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;

bool IsSupportedCodePage(UINT code_page) {
    return code_page == CP_ACP || code_page == CP_OEMCP || code_page == CP_THREAD_ACP ||
           code_page == CP_UTF8;
}

// Sizes are in bytes and the ranges half-open, so buffers that merely touch do not overlap: 10
// bytes at 100 and a buffer at 110 give 110 < 110, which is false.
bool Overlaps(const void* a, size_t a_size, const void* b, size_t b_size) {
    const auto a0 = reinterpret_cast<uintptr_t>(a);
    const auto b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + b_size && b0 < a0 + a_size;
}

// Returns 0, the failure value of both conversions, so that a caller can set the error and leave
// in one statement.
int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Collects output units into a caller's buffer of `capacity` (0: count only).
template <class Unit>
class Sink {
  public:
    Sink(Unit* out, int capacity) : out_(out), capacity_(capacity) {}

    // Takes all count units or none, so a multi-byte sequence is never split at the buffer's end.
    // With capacity 4 and 3 written, a two-byte sequence fails since 2 > 4 - 3; the three earlier
    // bytes stay in the buffer.
    bool Put(const Unit* units, int count) {
        if (capacity_ > 0) {
            if (count > capacity_ - written_) {
                error_ = ERROR_INSUFFICIENT_BUFFER;
                return false;
            }
            std::memcpy(out_ + written_, units, sizeof(Unit) * static_cast<size_t>(count));
        } else if (count > INT_MAX - written_) {
            // When only counting there is no buffer to fill, but the total still has to fit the
            // int that the conversions return.
            error_ = ERROR_ARITHMETIC_OVERFLOW;
            return false;
        }
        written_ += count;
        return true;
    }

    int written() const { return written_; }
    DWORD error() const { return error_; }

  private:
    Unit* out_;
    int capacity_;
    // Advances in both modes; with a buffer it never exceeds capacity_, which keeps the
    // subtraction in Put from going negative.
    int written_ = 0;
    DWORD error_ = ERROR_SUCCESS;
};

bool IsHighSurrogate(uint32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The code point at text[*i] (a pair of surrogates is joined), advancing *i; false for
// an unpaired surrogate or a value outside Unicode.
bool NextWide(const WCHAR* text, size_t length, size_t* i, uint32_t* cp) {
    // The index moves on before any check, so an invalid unit is consumed too and the caller's
    // loop always makes progress.
    const auto c = static_cast<uint32_t>(text[*i]);
    ++*i;
    // The bounds check makes a high surrogate at the end of the text an unpaired one. For D83D
    // DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If no low surrogate follows, only
    // the high one is consumed and the next unit is read afresh.
    if (IsHighSurrogate(c) && *i < length && IsLowSurrogate(static_cast<uint32_t>(text[*i]))) {
        *cp = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[*i]) - 0xDC00);
        ++*i;
        return true;
    }
    *cp = c;
    return c <= 0x10FFFF && !IsHighSurrogate(c) && !IsLowSurrogate(c);
}

}  // namespace

// Converts one code point at a time, from NextWide through Encode into the sink. A cbMultiByte of
// 0 runs the same loop without storing, so the size it reports matches what a real conversion
// writes.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
    if (!IsSupportedCodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 ||
        cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((dwFlags & ~kWideFlags) != 0) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    // Only a caller that names CP_UTF8 itself is refused these arguments; the other accepted code
    // pages may pass them.
    if (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // With -1 the terminator is converted and counted like any other unit: "hi" gives 3. With an
    // explicit length of 2 the result is 2 and no terminator is added.
    const size_t length =
        cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    // Output is written while input is still being read, so a shared buffer would overwrite text
    // not yet converted.
    if (cbMultiByte > 0 && Overlaps(lpWideCharStr, length * sizeof(WCHAR), lpMultiByteStr,
                                    static_cast<size_t>(cbMultiByte))) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Sink<char> sink(lpMultiByteStr, cbMultiByte);
    bool replaced = false;
    for (size_t i = 0; i < length;) {
        uint32_t cp = 0;
        if (!NextWide(lpWideCharStr, length, &i, &cp)) {
            if ((dwFlags & WC_ERR_INVALID_CHARS) != 0) {
                return Fail(ERROR_NO_UNICODE_TRANSLATION);
            }
            cp = hvx::utf8::kReplacementCharacter;
            replaced = true;
        }
        char bytes[hvx::utf8::kMaxUnits];
        if (!sink.Put(bytes, static_cast<int>(hvx::utf8::Encode(cp, bytes)))) {
            return Fail(sink.error());
        }
    }
    // Reached only on success; a failed call leaves the caller's flag untouched.
    if (lpUsedDefaultChar != nullptr) {
        *lpUsedDefaultChar = replaced ? TRUE : FALSE;
    }
    return sink.written();
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    // An empty input is an error, and each pass of the loop below adds one unit, so a return of 0
    // can only mean failure.
    if (!IsSupportedCodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
        cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((dwFlags & ~kMultiByteFlags) != 0) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    const size_t length =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    // The input length is already in bytes, while the output capacity is in WCHARs and has to be
    // scaled.
    if (cchWideChar > 0 && Overlaps(lpMultiByteStr, length, lpWideCharStr,
                                    static_cast<size_t>(cchWideChar) * sizeof(WCHAR))) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Sink<WCHAR> sink(lpWideCharStr, cchWideChar);
    for (size_t i = 0; i < length;) {
        // A maximal invalid subpart is replaced as one, as the Unicode standard recommends.
        const hvx::utf8::Decoded decoded = hvx::utf8::Decode(lpMultiByteStr + i, length - i);
        i += decoded.length;
        if (!decoded.valid && (dwFlags & MB_ERR_INVALID_CHARS) != 0) {
            return Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        // Each code point or replaced subpart becomes exactly one WCHAR; no surrogate pairs are
        // produced here.
        const auto unit = static_cast<WCHAR>(decoded.valid ? decoded.code_point
                                                           : hvx::utf8::kReplacementCharacter);
        if (!sink.Put(&unit, 1)) {
            return Fail(sink.error());
        }
    }
    return sink.written();
}
