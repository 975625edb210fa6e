// The registry functions of the platform: keys and values under HKEY_LOCAL_MACHINE,
// HKEY_CURRENT_USER and HKEY_USERS\.DEFAULT, each hive kept in an SQLite database file (see
// hvx/registry.h for the folder, read-only hives and transactions), and the roots that are
// views of them:
//   HKEY_CLASSES_ROOT   HKCU\Software\Classes over HKLM\Software\Classes: a key or value is
//                       looked up in the user's classes first; enumeration and RegQueryInfoKeyW
//                       show the union (the user's entry for a name in both). A handle refers
//                       to the key found first, and its writes go there; a new key goes to the
//                       side holding the deepest existing key of its path (the user's when both
//                       do), to the machine's at the root. The root cannot be deleted.
//   HKEY_USERS          ".DEFAULT" (a hive of its own) and the user's SID (hvx::CurrentUserSid),
//                       which is HKEY_CURRENT_USER. Other names: ERROR_FILE_NOT_FOUND; writes at
//                       HKEY_USERS itself: ERROR_ACCESS_DENIED.
//   HKEY_CURRENT_CONFIG HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current, empty while
//                       the machine hive lacks it and made by the first write.
//
// Every function returns a Win32 error code (ERROR_SUCCESS on success), never throws, and
// does not touch the thread's last-error value. Common answers:
//   ERROR_INVALID_HANDLE    a handle that is not an open key (also HKEY_PERFORMANCE_DATA and
//                           HKEY_DYN_DATA, which are not kept here);
//   ERROR_KEY_DELETED       the key behind the handle has been deleted;
//   ERROR_FILE_NOT_FOUND    a missing key or value;
//   ERROR_ACCESS_DENIED     the handle lacks the access right, or the hive is read-only;
//   ERROR_BAD_PATHNAME      a subkey path starting with a backslash;
//   ERROR_INVALID_PARAMETER a key name component over 255 characters, a value name over 16,383
//                           characters (counted in UTF-16 units), or a missing required pointer.
//
// WCHAR text is converted to UTF-16LE at this boundary for REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ data, so sizes of such data are given and reported in the caller's units
// (count * sizeof(WCHAR)); all other types are stored and returned byte for byte.
#pragma once

#include "hvx/wintypes.h"
#include "winerror.h"

typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000006))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = 0x20019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options of RegCreateKeyExW.
inline constexpr DWORD REG_OPTION_RESERVED = 0x0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;

// Dispositions reported by RegCreateKeyExW.
inline constexpr DWORD REG_CREATED_NEW_KEY = 0x1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 0x2;

extern "C" {

// Opens `lpSubKey` (a backslash-separated path, or null/empty for `hKey` itself, opened anew)
// below `hKey` with the rights `samDesired`. Write rights on a read-only hive give
// ERROR_ACCESS_DENIED. *phkResult is null on failure. Allocating the handle can fail with
// ERROR_NOT_ENOUGH_MEMORY.
HVX_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                              PHKEY phkResult);

// Opens `lpSubKey` below `hKey`, creating every missing key of the path (then reporting
// REG_CREATED_NEW_KEY, else REG_OPENED_EXISTING_KEY, in *lpdwDisposition). `lpClass` is kept for
// keys this call creates. REG_OPTION_VOLATILE keys vanish at the next boot of the machine; a
// non-volatile key below a volatile one gives ERROR_CHILD_MUST_BE_VOLATILE. Symbolic links
// (REG_OPTION_CREATE_LINK) are not supported: ERROR_NOT_SUPPORTED.
HVX_API LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                DWORD dwOptions, REGSAM samDesired,
                                const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                                LPDWORD lpdwDisposition);

// Closes a handle from RegOpenKeyExW/RegCreateKeyExW. Closing a predefined hive key succeeds.
HVX_API LSTATUS RegCloseKey(HKEY hKey);

// Reads value `lpValueName` (null or empty: the key's default value). With lpData null, only
// the type and the size are reported. A buffer shorter than the data gives ERROR_MORE_DATA
// with the needed size in *lpcbData (and the type in *lpType); nothing is copied.
HVX_API LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                 LPBYTE lpData, LPDWORD lpcbData);

// Writes value `lpValueName` with type `dwType` and `cbData` bytes of `lpData`, replacing any
// value of that name (which keeps its place in the enumeration order and its spelling).
// lpData null with cbData non-zero gives ERROR_NOACCESS.
HVX_API LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                               const BYTE* lpData, DWORD cbData);

// Deletes value `lpValueName`.
HVX_API LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Deletes `lpSubKey` (empty: the key of `hKey` itself) with its values. A key that has subkeys
// gives ERROR_ACCESS_DENIED; a null subkey ERROR_INVALID_PARAMETER.
HVX_API LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// As RegDeleteKeyW; the view flags (KEY_WOW64_*) are accepted and ignored.
HVX_API LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);

// Deletes `lpSubKey` with all its subkeys and values in one transaction; with a null subkey,
// deletes the subkeys and values of `hKey`'s key and keeps the key.
HVX_API LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// The dwIndex-th subkey in the platform's order (by upper-cased name). *lpcchName gives the
// buffer size with the terminator and receives the name's length without it; a short buffer
// gives ERROR_MORE_DATA. Past the last subkey: ERROR_NO_MORE_ITEMS.
HVX_API LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                              LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                              PFILETIME lpftLastWriteTime);

// The dwIndex-th value in the order the values were first written. Name buffer as in
// RegEnumKeyExW, data as in RegQueryValueExW. Past the last value: ERROR_NO_MORE_ITEMS.
HVX_API LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                              LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Counts and size bounds of a key: subkeys, values, the longest subkey name, class, value name
// (characters without terminator) and value data (bytes, in the caller's units). Every out
// pointer is optional.
HVX_API LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                 LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                 LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                 LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                 LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

}  // extern "C"
