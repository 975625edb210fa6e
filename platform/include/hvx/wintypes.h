// The platform's fundamental types, as the module sees them on the real system.
//
// Widths follow the 64-bit Windows data model (LLP64): LONG and DWORD are 32 bits even
// where the host's long is 64. WCHAR is the host's wchar_t; text leaving the process
// (registry) is converted to UTF-16LE by the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

// Maps Windows type names, calling-convention keywords and parameter annotations onto host C++, so
// that code written against the Windows headers compiles here. Most of it is aliases and macros
// with no run-time effect; the behaviour lies in GUID comparison, hashing and interface lookup,
// which share one 16-byte struct. An interface's id is recorded as a specialization of
// hvx::InterfaceId, which __uuidof then reads at compile time. That record must be visible before
// __uuidof names the type, because the primary template is only declared and an undeclared
// interface fails to compile.
#define HVX_API __attribute__((visibility("default")))

#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define __stdcall
#define __cdecl
#define DECLSPEC_NOVTABLE
#define DECLSPEC_UUID(x)
#define interface struct
#define STDAPI extern "C" HRESULT
#define STDAPI_(type) extern "C" type
// The parameter list follows the macro and PURE closes it: STDMETHOD(Foo)(INT x) PURE; becomes
// virtual HRESULT Foo(INT x) = 0;.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define IFACEMETHOD(method) STDMETHOD(method) override
#define IFACEMETHOD_(type, method) STDMETHOD_(type, method) override
#define IFACEMETHODIMP STDMETHODIMP
#define IFACEMETHODIMP_(type) STDMETHODIMP_(type)
#define PURE = 0
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _COM_Outptr_
#define _COM_Outptr_opt_
#define _Outptr_
#define _Outptr_opt_
// The sized annotations drop their arguments unevaluated, so a size named here is not checked and
// has no side effects.
#define _In_reads_(n)
#define _In_reads_bytes_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_opt_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_to_(n, m)
#define _Inout_updates_bytes_(n)
#define _Success_(x)
#define _Check_return_
#define _Must_inspect_result_
#define _Printf_format_string_
// Needs a real array: a pointer also compiles, but yields the pointer's size divided by the
// element's size.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) ARRAYSIZE(a)

// Signed, so a code with the top bit set is negative. HRESULT, LONG and INT are one type here, as
// are ULONG, DWORD and UINT; overloads cannot tell them apart.
typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef char CHAR;
typedef int BOOL;
typedef uint8_t BOOLEAN;
typedef float FLOAT;
typedef double DOUBLE;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
typedef LONG LSTATUS;
typedef DWORD LCID;
// Byte counts must use sizeof(WCHAR), since the host's wchar_t need not be 2 bytes.
typedef wchar_t WCHAR;
typedef WCHAR OLECHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef BOOL* PBOOL;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef char* PSTR;
typedef const char* PCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef WCHAR* PWCHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef WCHAR* BSTR;
typedef int16_t VARIANT_BOOL;
typedef LONG SCODE;
typedef double DATE;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;

// Left incomplete so that HINSTANCE, HRSRC and HKEY are distinct pointer types that the compiler
// will not mix, unlike HANDLE, which is a plain void*.
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HRSRC__;
typedef HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;
struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef INT_PTR (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// All bits set (-1), so a VARIANT_BOOL holding it does not compare equal to TRUE, which is 1.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
#define MAX_PATH 260
// All bits set, not null, so a null test does not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a)&0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b)&0xff))) << 8))
// The low word comes first: MAKELONG(0x5678, 0x1234) is 0x12345678. The high word is widened to an
// unsigned DWORD before the shift, so its top bit lands in the sign of the result.
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a)&0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b)&0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
// The cast to WORD drops everything above bit 31, including the sign extension of a negative LONG:
// HIWORD(0x12345678) is 0x1234.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w)&0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))

// LowPart comes first to overlay the low half of QuadPart on a little-endian host: QuadPart
// 0x100000002 reads as LowPart 2, HighPart 1. HighPart is signed because it carries the sign.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Aligned to 4 bytes only, so build the 64-bit value from the two halves rather than casting the
// pointer to a 64-bit type.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// wDayOfWeek sits between month and day, which matters to positional initializers.
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The fields fill 4 + 2 + 2 + 8 = 16 bytes without padding; std::hash below reads the raw bytes
// and depends on that.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Compares field by field, which keeps it usable in constant expressions. IID and CLSID are
// aliases of GUID, so this serves them too.
constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
#define InlineIsEqualGUID(a, b) IsEqualGUID(a, b)

#include "hvx/guid_literal.h"

namespace hvx {

// Which IID belongs to an interface type: what __uuidof answers on the real platform.
template <class T>
struct InterfaceId;

}  // namespace hvx

// Lets GUID, IID and CLSID be keys of unordered containers. Equal GUIDs hash equally because every
// byte read belongs to a compared field.
template <>
struct std::hash<GUID> {
    size_t operator()(const GUID& g) const noexcept {
        uint64_t a;
        uint64_t b;
        // Copied with memcpy because a GUID is aligned to 4 bytes and is not a uint64_t; the two
        // copies cover bytes 0-7 and 8-15.
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        // Multiplication binds before the xor, and unsigned overflow simply wraps. The halves are
        // treated differently, so swapping them generally changes the result. The value depends on
        // host byte order, so it should not be stored or sent elsewhere.
        return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6)));
    }
};

// Declares an interface's IID beside it: HVX_INTERFACE_ID(IUnknown, IID_IUnknown).
#define HVX_INTERFACE_ID(Interface, iid)                    \
    template <>                                             \
    struct hvx::InterfaceId<Interface> {                    \
        static constexpr const GUID& value() { return iid; } \
    }

// __uuidof(Type) for interface types that declared their id with HVX_INTERFACE_ID.
#define __uuidof(T) (::hvx::InterfaceId<std::remove_cv_t<T>>::value())

// Being inline constexpr, the constant can be defined in a header included by many sources and
// remain one object; text must be something MakeGuid can evaluate at compile time.
#define DEFINE_GUID_VALUE(name, text) inline constexpr GUID name = ::hvx::MakeGuid(text)
