// Safe string copies, appends, lengths and printf into counted buffers, as the platform's
// strsafe functions behave.
//
// `Cch` functions count characters, `Cb` functions bytes (a wide buffer of n characters is
// n * sizeof(WCHAR) bytes); sizes always include the terminator. Results:
//   S_OK                           the whole text fitted.
//   STRSAFE_E_INSUFFICIENT_BUFFER  (0x8007007A) the text was cut; the destination holds the
//                                  cut text, terminated.
//   STRSAFE_E_INVALID_PARAMETER    (0x80070057) a size of 0 or above STRSAFE_MAX_CCH
//                                  characters, a null pointer, a destination to append to
//                                  that is not terminated within its size, or a format the
//                                  formatter refuses (hvx/format.h: `%n` among others).
// On an invalid parameter a copy or printf leaves the destination empty (when it has room
// for the terminator); an append leaves it unchanged.
//
// The printf forms use the platform's dialect of hvx/format.h (`%S` in a narrow format is a
// wide string, `%s` in a wide format is wide, ...).
#pragma once

#include <cstdarg>
#include <cstring>
#include <cwchar>

#include "hvx/format.h"
#include "hvx/wintypes.h"
#include "winerror.h"

#define STRSAFE_MAX_CCH 2147483647

typedef char* STRSAFE_LPSTR;
typedef const char* STRSAFE_LPCSTR;
typedef wchar_t* STRSAFE_LPWSTR;
typedef const wchar_t* STRSAFE_LPCWSTR;

namespace hvx::strsafe_detail {

inline size_t BoundedLength(const char* text, size_t max) {
    return strnlen(text, max);
}
inline size_t BoundedLength(const wchar_t* text, size_t max) {
    return wcsnlen(text, max);
}

inline bool ValidCch(size_t cch) {
    return cch != 0 && cch <= STRSAFE_MAX_CCH;
}

template <class C>
HRESULT Fail(C* dest, size_t cch_dest) {
    if (dest != nullptr && cch_dest != 0) {
        dest[0] = C(0);
    }
    return STRSAFE_E_INVALID_PARAMETER;
}

// Copies up to `max_copy` characters of `src` (fewer at its terminator).
template <class C>
HRESULT CopyN(C* dest, size_t cch_dest, const C* src, size_t max_copy) {
    if (dest == nullptr || !ValidCch(cch_dest) || src == nullptr || max_copy > STRSAFE_MAX_CCH) {
        return Fail(dest, cch_dest);
    }
    const size_t wanted = BoundedLength(src, max_copy);
    const size_t n = wanted < cch_dest ? wanted : cch_dest - 1;
    std::memmove(dest, src, n * sizeof(C));
    dest[n] = C(0);
    return n == wanted ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

template <class C>
HRESULT Cat(C* dest, size_t cch_dest, const C* src) {
    if (dest == nullptr || !ValidCch(cch_dest) || src == nullptr) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const size_t used = BoundedLength(dest, cch_dest);
    if (used == cch_dest) {
        return STRSAFE_E_INVALID_PARAMETER;  // not terminated within its size
    }
    return CopyN(dest + used, cch_dest - used, src, STRSAFE_MAX_CCH);
}

template <class C>
HRESULT VPrintf(C* dest, size_t cch_dest, const C* format, va_list args) {
    if (dest == nullptr || !ValidCch(cch_dest) || format == nullptr) {
        return Fail(dest, cch_dest);
    }
    const int result = hvx::FormatV(dest, cch_dest, format, args);
    return result >= 0                 ? S_OK
           : result == hvx::kFormatCut ? STRSAFE_E_INSUFFICIENT_BUFFER
                                       : STRSAFE_E_INVALID_PARAMETER;
}

template <class C>
HRESULT Length(const C* text, size_t cch_max, size_t* cch_length) {
    HRESULT hr = STRSAFE_E_INVALID_PARAMETER;
    size_t length = 0;
    if (text != nullptr && cch_max <= STRSAFE_MAX_CCH) {
        length = BoundedLength(text, cch_max);
        if (length < cch_max) {
            hr = S_OK;
        } else {
            length = 0;
        }
    }
    if (cch_length != nullptr) {
        *cch_length = length;
    }
    return hr;
}

// A byte count in characters; 0 (invalid) when it is out of range.
template <class C>
size_t CchFromCb(size_t cb) {
    return cb <= size_t{STRSAFE_MAX_CCH} * sizeof(C) ? cb / sizeof(C) : 0;
}

}  // namespace hvx::strsafe_detail

// ---- copy

inline HRESULT StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return hvx::strsafe_detail::CopyN(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}
inline HRESULT StringCchCopyW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) {
    return hvx::strsafe_detail::CopyN(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}
// Copies at most cchToCopy characters of pszSrc (fewer at its terminator).
inline HRESULT StringCchCopyNA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc,
                               size_t cchToCopy) {
    return hvx::strsafe_detail::CopyN(pszDest, cchDest, pszSrc, cchToCopy);
}
inline HRESULT StringCchCopyNW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc,
                               size_t cchToCopy) {
    return hvx::strsafe_detail::CopyN(pszDest, cchDest, pszSrc, cchToCopy);
}

// ---- append

inline HRESULT StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return hvx::strsafe_detail::Cat(pszDest, cchDest, pszSrc);
}
inline HRESULT StringCchCatW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) {
    return hvx::strsafe_detail::Cat(pszDest, cchDest, pszSrc);
}

// ---- printf

inline HRESULT StringCchVPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat,
                                 va_list argList) {
    return hvx::strsafe_detail::VPrintf(pszDest, cchDest, pszFormat, argList);
}
inline HRESULT StringCchVPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat,
                                 va_list argList) {
    return hvx::strsafe_detail::VPrintf(pszDest, cchDest, pszFormat, argList);
}
inline HRESULT StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat,
                                ...) {
    va_list args;
    va_start(args, pszFormat);
    const HRESULT hr = StringCchVPrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return hr;
}
inline HRESULT StringCchPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat,
                                ...) {
    va_list args;
    va_start(args, pszFormat);
    const HRESULT hr = StringCchVPrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return hr;
}

inline HRESULT StringCbVPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat,
                                va_list argList) {
    return StringCchVPrintfA(pszDest, hvx::strsafe_detail::CchFromCb<char>(cbDest), pszFormat,
                             argList);
}
inline HRESULT StringCbVPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat,
                                va_list argList) {
    return StringCchVPrintfW(pszDest, hvx::strsafe_detail::CchFromCb<wchar_t>(cbDest), pszFormat,
                             argList);
}
inline HRESULT StringCbPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat,
                               ...) {
    va_list args;
    va_start(args, pszFormat);
    const HRESULT hr = StringCbVPrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return hr;
}
inline HRESULT StringCbPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat,
                               ...) {
    va_list args;
    va_start(args, pszFormat);
    const HRESULT hr = StringCbVPrintfW(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return hr;
}

// ---- length (without the terminator; 0 is stored on failure)

inline HRESULT StringCchLengthA(STRSAFE_LPCSTR psz, size_t cchMax, size_t* pcchLength) {
    return hvx::strsafe_detail::Length(psz, cchMax, pcchLength);
}
inline HRESULT StringCchLengthW(STRSAFE_LPCWSTR psz, size_t cchMax, size_t* pcchLength) {
    return hvx::strsafe_detail::Length(psz, cchMax, pcchLength);
}
inline HRESULT StringCbLengthA(STRSAFE_LPCSTR psz, size_t cbMax, size_t* pcbLength) {
    return hvx::strsafe_detail::Length(
        psz, cbMax <= STRSAFE_MAX_CCH ? cbMax : size_t{STRSAFE_MAX_CCH} + 1, pcbLength);
}
inline HRESULT StringCbLengthW(STRSAFE_LPCWSTR psz, size_t cbMax, size_t* pcbLength) {
    size_t cch = 0;
    const size_t cch_max = cbMax <= size_t{STRSAFE_MAX_CCH} * sizeof(wchar_t)
                               ? cbMax / sizeof(wchar_t)
                               : size_t{STRSAFE_MAX_CCH} + 1;
    const HRESULT hr = hvx::strsafe_detail::Length(psz, cch_max, &cch);
    if (pcbLength != nullptr) {
        *pcbLength = cch * sizeof(wchar_t);
    }
    return hr;
}

#ifdef UNICODE
#define StringCchCopy StringCchCopyW
#define StringCchCopyN StringCchCopyNW
#define StringCchCat StringCchCatW
#define StringCchPrintf StringCchPrintfW
#define StringCchVPrintf StringCchVPrintfW
#define StringCbPrintf StringCbPrintfW
#define StringCbVPrintf StringCbVPrintfW
#define StringCchLength StringCchLengthW
#define StringCbLength StringCbLengthW
#else
#define StringCchCopy StringCchCopyA
#define StringCchCopyN StringCchCopyNA
#define StringCchCat StringCchCatA
#define StringCchPrintf StringCchPrintfA
#define StringCchVPrintf StringCchVPrintfA
#define StringCbPrintf StringCbPrintfA
#define StringCbVPrintf StringCbVPrintfA
#define StringCchLength StringCchLengthA
#define StringCbLength StringCbLengthA
#endif
