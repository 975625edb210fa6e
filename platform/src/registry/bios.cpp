/*
 * Turns firmware text files into registry values: ReadDmiValues picks the folder, ReadDmiFile
 * loads and trims each file named in the source table, and the text is re-encoded as string data
 * under a stored name. A file that cannot be read drops only its own value. BiosPath stands apart
 * from this and gives the key's path.
 */
#include "registry/bios.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "hvx/text.h"

namespace hvx::registry {
namespace {

struct DmiSource {
    const wchar_t* value_name;
    const char* file;
};

constexpr DmiSource kDmiSources[] = {
    {L"BIOSVendor", "bios_vendor"},
    {L"BIOSVersion", "bios_version"},
};

constexpr size_t kMaxDmiBytes = 4096;

bool ReadDmiFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string bytes(kMaxDmiBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is normal here; only badbit
    // counts as a failed read.
    if (in.bad()) {
        return false;
    }
    bytes.resize(static_cast<size_t>(in.gcount()));
    // "1.2 \n" becomes "1.2"; a file of blanks alone ends as empty text and still counts as read.
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ' ||
                              bytes.back() == '\0')) {
        bytes.pop_back();
    }
    *text = std::move(bytes);
    return true;
}

}  // namespace

const std::vector<StoredName>& BiosPath() {
    static const std::vector<StoredName> path = {
        MakeStoredName(L"HARDWARE"),
        MakeStoredName(L"DESCRIPTION"),
        MakeStoredName(L"SYSTEM"),
        MakeStoredName(L"BIOS"),
    };
    return path;
}

std::vector<DmiValue> ReadDmiValues() {
    const char* override_dir = std::getenv("HVX_DMI_DIR");
    const std::string folder =
        override_dir != nullptr && override_dir[0] != '\0' ? override_dir : "/sys/class/dmi/id";
    std::vector<DmiValue> values;
    for (const DmiSource& source : kDmiSources) {
        std::string text;
        if (!ReadDmiFile(folder + "/" + source.file, &text)) {
            continue;
        }
        std::string data = WideToUtf16Bytes(Utf8ToWide(text));
        // "AB" ends as the six bytes 41 00 42 00 00 00.
        data.append(2, '\0');
        values.push_back({MakeStoredName(source.value_name), std::move(data)});
    }
    return values;
}

}  // namespace hvx::registry
