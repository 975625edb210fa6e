// One table of status names for every report. The values are written out rather than taken
// from the headers: the Windows build's headers lack some of the layer's names, and a test
// checks the table against the platform's constants (tests/data/constants.tsv).
#include "hvxsim/status_names.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <vector>

namespace hvx::sim {
namespace {

// Searched from the top, so the order is free and the first of two equal values would win. The
// rows of the form 0x8007xxxx, such as E_HANDLE, are here because FindStatusName looks in this
// table first; without them they would read HRESULT_FROM_WIN32(NAME).
constexpr StatusName kStatuses[] = {
    {0x00000000, "S_OK"},
    {0x00000001, "S_FALSE"},
    {0x8000FFFF, "E_UNEXPECTED"},
    {0x80004001, "E_NOTIMPL"},
    {0x80004002, "E_NOINTERFACE"},
    {0x80004003, "E_POINTER"},
    {0x80004004, "E_ABORT"},
    {0x80004005, "E_FAIL"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x80070006, "E_HANDLE"},
    {0x8007000E, "E_OUTOFMEMORY"},
    {0x80070057, "E_INVALIDARG"},
    {0x8000000B, "E_BOUNDS"},
    {0x80040110, "CLASS_E_NOAGGREGATION"},
    {0x80040111, "CLASS_E_CLASSNOTAVAILABLE"},
    {0x80040154, "REGDB_E_CLASSNOTREG"},
    {0x80040150, "REGDB_E_READREGDB"},
    {0x800401F0, "CO_E_NOTINITIALIZED"},
    {0x800401F3, "CO_E_CLASSSTRING"},
    {0x800401F4, "CO_E_IIDSTRING"},
    {0x800401F8, "CO_E_DLLNOTFOUND"},
    {0x800401F9, "CO_E_ERRORINDLL"},
    {0x80010106, "RPC_E_CHANGED_MODE"},
    {0x000D36D8, "MF_S_MULTIPLE_BEGIN"},
    {0xC00D36B0, "MF_E_PLATFORM_NOT_INITIALIZED"},
    {0xC00D36B1, "MF_E_BUFFERTOOSMALL"},
    {0xC00D36B2, "MF_E_INVALIDREQUEST"},
    {0xC00D36B3, "MF_E_INVALIDSTREAMNUMBER"},
    {0xC00D36B4, "MF_E_INVALIDMEDIATYPE"},
    {0xC00D36B5, "MF_E_NOTACCEPTING"},
    {0xC00D36B6, "MF_E_NOT_INITIALIZED"},
    {0xC00D36B7, "MF_E_UNSUPPORTED_REPRESENTATION"},
    {0xC00D36B9, "MF_E_NO_MORE_TYPES"},
    {0xC00D36BA, "MF_E_UNSUPPORTED_SERVICE"},
    {0xC00D36BB, "MF_E_UNEXPECTED"},
    {0xC00D36BC, "MF_E_INVALIDNAME"},
    {0xC00D36BD, "MF_E_INVALIDTYPE"},
    {0xC00D36BF, "MF_E_INVALIDINDEX"},
    {0xC00D36C8, "MF_E_NO_SAMPLE_TIMESTAMP"},
    {0xC00D36C9, "MF_E_NO_SAMPLE_DURATION"},
    {0xC00D36CB, "MF_E_INVALID_STREAM_DATA"},
    {0xC00D36D5, "MF_E_NOT_FOUND"},
    {0xC00D36D6, "MF_E_NOT_AVAILABLE"},
    {0xC00D36D9, "MF_E_MULTIPLE_BEGIN"},
    {0xC00D36DA, "MF_E_MULTIPLE_SUBSCRIBERS"},
    {0xC00D36E3, "MF_E_BAD_STARTUP_VERSION"},
    {0xC00D36E6, "MF_E_ATTRIBUTENOTFOUND"},
    {0xC00D36ED, "MF_E_OPERATION_CANCELLED"},
    {0xC00D36FF, "MF_E_INVALID_WORKQUEUE"},
    {0xC00D3704, "MF_E_HW_MFT_FAILED_START_STREAMING"},
    {0xC00D3E80, "MF_E_NO_EVENTS_AVAILABLE"},
    {0xC00D3E82, "MF_E_INVALID_STATE_TRANSITION"},
    {0xC00D3E85, "MF_E_SHUTDOWN"},
    {0xC00D3E8C, "MF_E_INVALID_FORMAT"},
    {0xC00D6D60, "MF_E_TRANSFORM_TYPE_NOT_SET"},
    {0xC00D6D61, "MF_E_TRANSFORM_STREAM_CHANGE"},
    {0xC00D6D72, "MF_E_TRANSFORM_NEED_MORE_INPUT"},
    {0xC00D6D76, "MF_E_UNSUPPORTED_D3D_TYPE"},
    {0xC00D4A3E, "MF_E_SAMPLEALLOCATOR_EMPTY"},
    {0xC00DA7F8, "MF_E_ALLOCATOR_NOT_INITIALIZED"},
    {0xC00DA7FC, "MF_E_INVALID_STREAM_STATE"},
    {0xC00DA7FD, "MF_E_HW_STREAM_NOT_CONNECTED"},
};

// Win32 error codes; as statuses (0x8007xxxx) they read HRESULT_FROM_WIN32(NAME) unless
// the status has a name of its own above.
constexpr StatusName kErrors[] = {
    {0, "ERROR_SUCCESS"},
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {4, "ERROR_TOO_MANY_OPEN_FILES"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {11, "ERROR_BAD_FORMAT"},
    {13, "ERROR_INVALID_DATA"},
    {14, "ERROR_OUTOFMEMORY"},
    {18, "ERROR_NO_MORE_FILES"},
    {29, "ERROR_WRITE_FAULT"},
    {30, "ERROR_READ_FAULT"},
    {31, "ERROR_GEN_FAILURE"},
    {32, "ERROR_SHARING_VIOLATION"},
    {38, "ERROR_HANDLE_EOF"},
    {50, "ERROR_NOT_SUPPORTED"},
    {87, "ERROR_INVALID_PARAMETER"},
    {112, "ERROR_DISK_FULL"},
    {120, "ERROR_CALL_NOT_IMPLEMENTED"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {123, "ERROR_INVALID_NAME"},
    {126, "ERROR_MOD_NOT_FOUND"},
    {127, "ERROR_PROC_NOT_FOUND"},
    {145, "ERROR_DIR_NOT_EMPTY"},
    {161, "ERROR_BAD_PATHNAME"},
    {170, "ERROR_BUSY"},
    {183, "ERROR_ALREADY_EXISTS"},
    {193, "ERROR_BAD_EXE_FORMAT"},
    {206, "ERROR_FILENAME_EXCED_RANGE"},
    {234, "ERROR_MORE_DATA"},
    {259, "ERROR_NO_MORE_ITEMS"},
    {288, "ERROR_NOT_OWNER"},
    {298, "ERROR_TOO_MANY_POSTS"},
    {534, "ERROR_ARITHMETIC_OVERFLOW"},
    {735, "ERROR_ABANDONED_WAIT_0"},
    {998, "ERROR_NOACCESS"},
    {1004, "ERROR_INVALID_FLAGS"},
    {1009, "ERROR_BADDB"},
    {1010, "ERROR_BADKEY"},
    {1011, "ERROR_CANTOPEN"},
    {1012, "ERROR_CANTREAD"},
    {1013, "ERROR_CANTWRITE"},
    {1015, "ERROR_REGISTRY_CORRUPT"},
    {1016, "ERROR_REGISTRY_IO_FAILED"},
    {1018, "ERROR_KEY_DELETED"},
    {1021, "ERROR_CHILD_MUST_BE_VOLATILE"},
    {1113, "ERROR_NO_UNICODE_TRANSLATION"},
    {1114, "ERROR_DLL_INIT_FAILED"},
    {1168, "ERROR_NOT_FOUND"},
    {1170, "ERROR_SET_NOT_FOUND"},
    {1400, "ERROR_INVALID_WINDOW_HANDLE"},
    {1460, "ERROR_TIMEOUT"},
    {1812, "ERROR_RESOURCE_DATA_NOT_FOUND"},
    {1813, "ERROR_RESOURCE_TYPE_NOT_FOUND"},
    {1814, "ERROR_RESOURCE_NAME_NOT_FOUND"},
    {1815, "ERROR_RESOURCE_LANG_NOT_FOUND"},
    {4200, "ERROR_WMI_GUID_NOT_FOUND"},
    {4201, "ERROR_WMI_INSTANCE_NOT_FOUND"},
};

// A linear search that returns the table's own string literal, valid for the whole run, or null
// when the value has no row.
const char* Find(const StatusName* table, size_t count, uint32_t value) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].value == value) {
            return table[i].name;
        }
    }
    return nullptr;
}

// HRESULT_FROM_WIN32(NAME), built once for every code (thread-safe static initialisation).
const char* FromWin32Name(uint32_t code) {
    // The callers get a bare const char*, so the composed strings need an owner that outlives the
    // call. The vector is not changed once built, which keeps every c_str() handed out valid until
    // static destruction. If building throws, the static stays uninitialised and the next call
    // tries again.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> built;
        for (const StatusName& error : kErrors) {
            // One string for each row, in table order, so that index i means the same error in
            // names and in kErrors. Skipping a row here would shift all later names.
            built.push_back(std::string("HRESULT_FROM_WIN32(") + error.name + ")");
        }
        return built;
    }();
    for (size_t i = 0; i < std::size(kErrors); ++i) {
        if (kErrors[i].value == code) {
            return names[i].c_str();
        }
    }
    // A code without a row gives null, so the report shows the bare number and no made-up name.
    return nullptr;
}

}  // namespace

// The status's own name goes before the Win32 form. 0x80070005 is found in kStatuses and gives
// E_ACCESSDENIED; 0x80070002 is not, so its low half, 2, gives
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). The result is null when neither table knows the value,
// and the caller does not free it.
const char* FindStatusName(HRESULT status) {
    // HRESULT is signed and failures are negative; the cast keeps the bits, so they compare equal
    // to the table's hexadecimal values.
    const auto value = static_cast<uint32_t>(status);
    if (const char* name = Find(kStatuses, std::size(kStatuses), value)) {
        return name;
    }
    // The upper half has to be exactly 0x8007, a failure with the Win32 facility. A low half of 0
    // is left out because HRESULT_FROM_WIN32(ERROR_SUCCESS) is 0, not 0x80070000, and the name
    // would be false.
    if ((value & 0xFFFF0000u) == 0x80070000u && (value & 0xFFFFu) != 0) {
        return FromWin32Name(value & 0xFFFFu);
    }
    return nullptr;
}

// Takes a plain Win32 code, not an HRESULT: 5 gives ERROR_ACCESS_DENIED, while 0x80070005 has no
// row and gives null.
const char* FindErrorName(uint32_t error) {
    return Find(kErrors, std::size(kErrors), error);
}

// S_OK reads "0x00000000 (S_OK)"; a status without a name reads as the eight digits alone.
std::string StatusText(HRESULT status) {
    char text[16];
    // The text takes 11 bytes with its null, two for the prefix and eight for the digits, so 16
    // are enough. PRIX32 matches the unsigned 32-bit argument on each platform.
    std::snprintf(text, sizeof(text), "0x%08" PRIX32, static_cast<uint32_t>(status));
    const char* name = FindStatusName(status);
    return name ? std::string(text) + " (" + name + ")" : std::string(text);
}

// Decimal, unlike StatusText: 2 reads "2 (ERROR_FILE_NOT_FOUND)", and 7, which has no row, reads
// "7".
std::string ErrorText(uint32_t error) {
    const char* name = FindErrorName(error);
    return name ? std::to_string(error) + " (" + name + ")" : std::to_string(error);
}

// Lends the static table, so the caller frees nothing; count is written without a check and must
// not be null. The composed HRESULT_FROM_WIN32 names are not among the rows.
const StatusName* StatusTable(size_t* count) {
    *count = std::size(kStatuses);
    return kStatuses;
}

// The values here are bare Win32 codes, starting with 0 for ERROR_SUCCESS; the same rules hold for
// count and ownership as in StatusTable.
const StatusName* ErrorTable(size_t* count) {
    *count = std::size(kErrors);
    return kErrors;
}

}  // namespace hvx::sim
