/*
 * Supplies the version strings of the tool and the module: the tool's from a build-time macro, the
 * module's from its file's version resource on Windows and from another build-time macro
 * elsewhere.
 */
#include "versions.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <vector>
#endif

namespace dmft_session {

std::string ToolVersion() {
    return HVX_TOOL_VERSION;
}

#ifdef _WIN32
std::string ModuleVersion(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return std::string();
    }
    std::vector<BYTE> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
        info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
        return std::string();
    }
    // Each 32-bit half packs two numbers: an MS half of 0x00010002 prints as "1.2". The longest
    // text, 65535 four times with dots, has 23 characters.
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", HIWORD(info->dwFileVersionMS),
                  LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                  LOWORD(info->dwFileVersionLS));
    return text;
}
#else
std::string ModuleVersion(const std::wstring& /*path*/) {
    return HVX_MODULE_VERSION;  // the module is built with the tool, from the same version
}
#endif

}  // namespace dmft_session
