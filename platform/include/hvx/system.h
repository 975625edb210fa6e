// System services: module loading and resources, text code pages, the Windows version and
// file search.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hvx/lasterror.h"
#include "hvx/wintypes.h"
#include "winerror.h"

// ---------------------------------------------------------------------------------------
// Modules
//
// A module is a shared object. The loader keeps one record per loaded file (identified by
// its canonical path): the first LoadLibraryW of a file loads it and calls its exported
// `extern "C" BOOL DllMain(HINSTANCE, DWORD, LPVOID)` with DLL_PROCESS_ATTACH; later loads
// only count. The FreeLibrary that drops the last count calls DllMain with
// DLL_PROCESS_DETACH (reserved null) and unloads the file. DllMain runs under the loader
// lock, which is recursive: DllMain may load, free or query modules on its own thread.
// Thread notifications (DLL_THREAD_ATTACH/DETACH) are never sent.
//
// At process exit, modules still loaded receive DLL_PROCESS_DETACH with a non-null
// reserved value, most recently loaded first, and are not unloaded. This happens from an
// exit handler registered when a file is first loaded, so it precedes the destruction of
// static objects created before that load (and during its DllMain).
// ---------------------------------------------------------------------------------------

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// LoadLibraryExW flags. All are accepted; none changes how a file is found here.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#define LOAD_LIBRARY_REQUIRE_SIGNED_TARGET 0x00000080
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#define LOAD_LIBRARY_SAFE_CURRENT_DIRS 0x00002000

extern "C" {

// Loads the module at lpLibFileName (a host path; a bare file name is searched as the
// host's dynamic loader searches) and answers its handle, the same for every load of the
// same file. Errors (null result, GetLastError): ERROR_INVALID_PARAMETER for a null or
// empty name, ERROR_MOD_NOT_FOUND (126) when the file or one of its dependencies is
// missing, ERROR_BAD_EXE_FORMAT (193) when it cannot be loaded, ERROR_DLL_INIT_FAILED
// (1114) when DllMain answers FALSE at attach (the module then gets its detach call and is
// unloaded), ERROR_NOT_ENOUGH_MEMORY under fault injection (hvx::FaultKind::kObjectCreation,
// asked at a file's first load).
HVX_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HVX_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Drops one count of a module; the last one detaches and unloads it. FALSE with
// ERROR_INVALID_HANDLE for a handle that names no loaded module.
HVX_API BOOL FreeLibrary(HMODULE hLibModule);
// The address of an exported function, or null with ERROR_PROC_NOT_FOUND (127).
// A null module searches the executable's exports. ERROR_INVALID_HANDLE for an unknown
// module.
HVX_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// A loaded module's handle without counting a load: null names the executable; a path
// matches the canonical path, a bare name the file name (case-insensitively). Null with
// ERROR_MOD_NOT_FOUND when no such module is loaded.
HVX_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// Copies the module's full path (null module: the executable) and answers its length
// without the terminator. When nSize is too small the path is cut to nSize - 1 characters
// plus the terminator, the result is nSize and the error ERROR_INSUFFICIENT_BUFFER
// (nSize 0: result 0, nothing written). 0 with ERROR_MOD_NOT_FOUND for an unknown module.
HVX_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Accepted for every loaded module (thread notifications are never sent); FALSE with
// ERROR_INVALID_HANDLE otherwise.
HVX_API BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Resources
//
// A module built with resources (the build's hvx_add_module_resource) carries them in an
// allocated ELF section ".hvx.rsrc": a directory of numbered entries (type, id, offset,
// size) followed by the data, loaded with the module as a Windows module's .rsrc is. The
// loader finds the section through the module file's section headers at the first lookup
// and checks that it lies in the loaded image; the data handed out points into that image,
// read-only, valid until the module is unloaded.
// ---------------------------------------------------------------------------------------

#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))

#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MANIFEST MAKEINTRESOURCEW(24)

extern "C" {

// The resource lpName of type lpType in the module (null: the executable). Both are either
// a number (MAKEINTRESOURCEW) or a string; a string "#123" means the number 123, any other
// string a named resource, which a module here never has. Errors (null result,
// GetLastError): ERROR_RESOURCE_DATA_NOT_FOUND (1812) when the module has no resources,
// ERROR_RESOURCE_TYPE_NOT_FOUND (1813) when none has the type, ERROR_RESOURCE_NAME_NOT_FOUND
// (1814) when none of the type has the name, ERROR_INVALID_HANDLE for a handle that names
// no loaded module, ERROR_NOT_ENOUGH_MEMORY when the module file cannot be read for lack of
// memory.
HVX_API HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// The resource's data: a handle whose LockResource is the address of its first byte in the
// loaded module. Null for a null hResInfo (the last error unchanged), and null with
// ERROR_INVALID_HANDLE for one that is not a resource of this module (null: the
// executable).
HVX_API HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
// The resource's size in bytes; 0 where LoadResource fails, with the same last error.
HVX_API DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// The address of the data that LoadResource answered; null for null.
HVX_API LPVOID LockResource(HGLOBAL hResData);
// Nothing to free: a resource lives as long as its module. Answers FALSE (zero), which is
// success for this function.
HVX_API BOOL FreeResource(HGLOBAL hResData);

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Text
//
// The ANSI code pages (CP_ACP, CP_OEMCP, CP_THREAD_ACP) are UTF-8 here, as CP_UTF8 is.
// A wide character is one wchar_t, a whole code point; a surrogate pair stored in two
// wchar_t is joined. Invalid input is replaced with U+FFFD (an unpaired surrogate; each
// maximal invalid UTF-8 subsequence), or rejected with ERROR_NO_UNICODE_TRANSLATION under
// WC_ERR_INVALID_CHARS / MB_ERR_INVALID_CHARS.
// ---------------------------------------------------------------------------------------

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

typedef const WCHAR* LPCWCH;
typedef const CHAR* LPCCH;

extern "C" {

// Converts cchWideChar characters (-1: up to and including the terminator) into
// lpMultiByteStr and answers the bytes written; with cbMultiByte 0 answers the bytes
// needed and writes nothing. No terminator is added beyond what the input counts.
// Every WC_ flag above is accepted (none changes a UTF-8 result except
// WC_ERR_INVALID_CHARS); other bits give ERROR_INVALID_FLAGS. For CP_UTF8 the default
// character arguments must be null; for the ANSI pages *lpUsedDefaultChar reports whether
// something was replaced. Errors (result 0): ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER
// (null input, cchWideChar 0 or < -1, cbMultiByte < 0, null output with a size, overlapping
// buffers, unsupported code page), ERROR_NO_UNICODE_TRANSLATION.
HVX_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                                LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                                BOOL* lpUsedDefaultChar);
// The reverse, with the same rules, counting wide characters.
HVX_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                                LPWSTR lpWideCharStr, int cchWideChar);

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Version
// ---------------------------------------------------------------------------------------

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003
#define VER_SUITE_SINGLEUSERTS 0x00000100

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

extern "C" {

// Fills the structure with the version that the machine hive describes under
// "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": CurrentMajorVersionNumber and
// CurrentMinorVersionNumber (REG_DWORD; without them the "X.Y" of CurrentVersion),
// CurrentBuildNumber (REG_SZ) and CSDVersion (REG_SZ, optional); each value that is
// absent takes the default of a current Windows 11 (10.0.26100). dwPlatformId is
// VER_PLATFORM_WIN32_NT; the EX form adds wProductType VER_NT_WORKSTATION and wSuiteMask
// VER_SUITE_SINGLEUSERTS. dwOSVersionInfoSize must be the size of one of the two
// structures, else FALSE with ERROR_INSUFFICIENT_BUFFER; a null pointer gives
// ERROR_INVALID_PARAMETER.
HVX_API BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

}  // extern "C"

// ---------------------------------------------------------------------------------------
// File search
//
// Drive paths ("C:\\dir\\*.txt", '/' also separates) are mapped into the drive root
// folder, which holds one folder per drive letter ("<root>/C/dir"). The root is the
// folder hvx::SetDriveRoot set, else $HVX_DRIVE_ROOT, else
// $XDG_STATE_HOME/hvx/drives (~/.local/state/hvx/drives without XDG_STATE_HOME).
// Each component matches the exact name when it exists, else a name that differs only in
// case. ".." stops at the drive folder, as it stops at "C:\\". Paths without a drive
// ("dir\\x", "\\x", "C:x", "\\\\server\\share") are refused with ERROR_PATH_NOT_FOUND;
// a wildcard or one of <>:"| in a folder component gives ERROR_INVALID_NAME.
// ---------------------------------------------------------------------------------------

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

extern "C" {

// Starts listing the entries of a folder whose names match the last component of
// lpFileName, with the platform's wildcard rules: '*' any run, '?' one character (none at
// a dot or the end), "*.*" every name, a '.' before a wildcard or at the end also matches
// the end of a name (so "*." lists names without a dot); case is ignored. A folder other
// than a drive's root lists "." and ".." first; the others follow in upper-case order.
// Directories carry FILE_ATTRIBUTE_DIRECTORY; files FILE_ATTRIBUTE_ARCHIVE, with
// FILE_ATTRIBUTE_READONLY when the owner may not write; times are FILETIMEs (creation
// time: the birth time where the file system keeps one, else the last write).
// Errors (INVALID_HANDLE_VALUE): ERROR_PATH_NOT_FOUND (missing folder, path without a
// drive), ERROR_FILE_NOT_FOUND (no match, or no name after the last separator),
// ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER (null argument), ERROR_NOT_ENOUGH_MEMORY
// (fault injection, hvx::FaultKind::kObjectCreation).
HVX_API HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// The next entry, or FALSE with ERROR_NO_MORE_FILES; ERROR_INVALID_HANDLE for a handle
// that FindFirstFileW did not give or that was closed.
HVX_API BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
HVX_API BOOL FindClose(HANDLE hFindFile);

}  // extern "C"

namespace hvx {

// Sets the drive root folder for this process; an empty path goes back to
// $HVX_DRIVE_ROOT or the default.
HVX_API void SetDriveRoot(std::string_view folder);
// The drive root folder in use.
HVX_API std::string DriveRoot();
// The host path of a drive path under the rules above (existing components resolved
// case-insensitively, the rest kept as written), or nothing for a path that is not a
// drive path or names a folder with a wildcard.
HVX_API std::optional<std::string> MapDrivePath(std::wstring_view path);

}  // namespace hvx
