// What the fuzz targets of the module's outside-input parsers run on one input, shared with
// the test that replays their saved inputs. Each body checks the parser's promises and
// aborts when one is broken, so that the fuzzer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "settings/registrystore.h"
#include "xu/extunit.h"

namespace xu_fuzz {

inline void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Unit information as a device returns it: the input is the bytes returned, in an
// exact-size block so that a read past them is caught.
inline void UnitInformation(const uint8_t* data, size_t size) {
    const size_t clipped = size > kExtUnitInfoBytes ? kExtUnitInfoBytes : size;
    std::unique_ptr<BYTE[]> exact(new BYTE[clipped == 0 ? 1 : clipped]);
    if (clipped > 0) {
        std::memcpy(exact.get(), data, clipped);
    }
    ExtUnitInfo info;
    if (ParseExtUnitInfo(exact.get(), static_cast<ULONG>(clipped), &info)) {
        Check(info.bitmapBytes >= 1 && info.bitmapBytes <= kExtUnitMaxBitmapBytes);
        Check(19u + exact[17] + info.bitmapBytes <= clipped);
        Check(info.bitmapBytes == 4 || (info.bitmap >> (8 * info.bitmapBytes)) == 0);
    } else {
        Check(info.bitmap == 0 && info.bitmapBytes == 0);
    }
}

// A device path: the input's bytes, two per character, in an exact-size block without
// terminator.
inline void DevicePath(const uint8_t* data, size_t size) {
    const size_t chars = size / 2;
    std::unique_ptr<WCHAR[]> path(new WCHAR[chars == 0 ? 1 : chars]);
    for (size_t i = 0; i < chars; ++i) {
        path[i] = static_cast<WCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    SaveKeyNames names;
    if (DeriveSaveKeyNames(path.get(), chars, &names) != SaveKeyPathError::kNone) {
        Check(names.vidPid[0] == L'\0' && names.instanceId[0] == L'\0');
        return;
    }
    for (const WCHAR* name : {names.vidPid, names.vidPid2, names.instanceId, names.instanceId2}) {
        Check(name[0] != L'\0');
        size_t length = 0;
        while (name[length] != L'\0') {
            Check(name[length] != L'\\');
            ++length;
        }
        Check(length <= kInstanceIdMaxChars);
    }
    Check(std::wcslen(names.vidPid) <= kVidPidChars);
    Check(std::wcslen(names.vidPid2) == std::wcslen(names.vidPid));
    Check(std::wcscmp(names.instanceId, names.instanceId2) != 0);
}

}  // namespace xu_fuzz
