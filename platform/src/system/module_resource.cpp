// Resources of loaded modules (see hvx/system.h): the section ".hvx.rsrc", found through the
// module file's section headers, and the directory at its start.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "hvx/system.h"
#include "system/module_resource.h"

namespace {

using FileHeader = ElfW(Ehdr);
using SectionHeader = ElfW(Shdr);
using ProgramHeader = ElfW(Phdr);

// ---------------------------------------------------------------------------------------
// The section in the loaded image
// ---------------------------------------------------------------------------------------

class File {
  public:
    explicit File(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // Reads exactly size bytes at offset.
    bool Read(uint64_t offset, void* buffer, size_t size) const {
        auto* bytes = static_cast<char*>(buffer);
        while (size > 0) {
            if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
                return false;
            }
            const ssize_t n = pread(fd_, bytes, size, static_cast<off_t>(offset));
            if (n <= 0) {
                return false;
            }
            bytes += n;
            offset += static_cast<uint64_t>(n);
            size -= static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
};

struct SectionPlace {
    ElfW(Addr) address;  // relative to the object's load address
    uint64_t size;
};

// The resource section as the file's section headers describe it. A section table of more
// than a few thousand entries, or a name table over a megabyte, is no module of ours.
std::optional<SectionPlace> FindSectionInFile(const char* path) {
    constexpr uint64_t kMaxSections = 4096;
    constexpr uint64_t kMaxNames = 1 << 20;
    const File file(path);
    FileHeader header;
    if (!file.is_open() || !file.Read(0, &header, sizeof(header)) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_shentsize != sizeof(SectionHeader) || header.e_shnum == 0 ||
        header.e_shnum > kMaxSections || header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    std::vector<SectionHeader> sections(header.e_shnum);
    if (!file.Read(header.e_shoff, sections.data(), sections.size() * sizeof(SectionHeader))) {
        return std::nullopt;
    }
    const SectionHeader& names_header = sections[header.e_shstrndx];
    if (names_header.sh_type != SHT_STRTAB || names_header.sh_size > kMaxNames) {
        return std::nullopt;
    }
    std::string names(names_header.sh_size, '\0');
    if (!file.Read(names_header.sh_offset, names.data(), names.size())) {
        return std::nullopt;
    }
    for (const SectionHeader& section : sections) {
        if (section.sh_name >= names.size() ||
            std::strcmp(names.c_str() + section.sh_name, hvx::internal::kResourceSectionName) !=
                0) {
            continue;
        }
        if (section.sh_type != SHT_PROGBITS || (section.sh_flags & SHF_ALLOC) == 0) {
            return std::nullopt;
        }
        return SectionPlace{section.sh_addr, section.sh_size};
    }
    return std::nullopt;
}

struct LoadedObject {
    const link_map* map;
    bool covered = false;
    SectionPlace place;
};

// Whether the place lies within a loaded segment of the object, as the program headers in
// memory say: the file may have been replaced since it was loaded.
bool InLoadedSegment(const link_map* map, SectionPlace place) {
    LoadedObject object{map, false, place};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* wanted = static_cast<LoadedObject*>(data);
            const char* name = wanted->map->l_name != nullptr ? wanted->map->l_name : "";
            if (info->dlpi_addr != wanted->map->l_addr ||
                std::strcmp(info->dlpi_name != nullptr ? info->dlpi_name : "", name) != 0) {
                return 0;
            }
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ProgramHeader& segment = info->dlpi_phdr[i];
                if (segment.p_type == PT_LOAD && wanted->place.address >= segment.p_vaddr &&
                    wanted->place.size <= segment.p_filesz &&
                    wanted->place.address - segment.p_vaddr <=
                        segment.p_filesz - wanted->place.size) {
                    wanted->covered = true;
                }
            }
            return 1;
        },
        &object);
    return object.covered;
}

// ---------------------------------------------------------------------------------------
// The directory
// ---------------------------------------------------------------------------------------

constexpr char kMagic[8] = {'H', 'V', 'X', 'R', 'S', 'R', 'C', '\0'};
constexpr DWORD kVersion = 1;
constexpr size_t kHeaderSize = 16;  // magic, version, entry count
constexpr size_t kEntrySize = 16;   // type, id, offset, size

struct Entry {
    DWORD type;
    DWORD id;
    DWORD offset;
    DWORD size;
};

DWORD ReadDword(const BYTE* at) {
    DWORD value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

Entry ReadEntry(const BYTE* at) {
    return {ReadDword(at), ReadDword(at + 4), ReadDword(at + 8), ReadDword(at + 12)};
}

// The section's entries, checked: every entry's data lies within the section. Empty for a
// section that is absent or not a directory of this layout.
std::span<const BYTE> Entries(std::span<const BYTE> section) {
    if (section.size() < kHeaderSize || std::memcmp(section.data(), kMagic, sizeof(kMagic)) != 0 ||
        ReadDword(section.data() + 8) != kVersion) {
        return {};
    }
    const uint64_t count = ReadDword(section.data() + 12);
    if (count > (section.size() - kHeaderSize) / kEntrySize) {
        return {};
    }
    const std::span<const BYTE> entries = section.subspan(kHeaderSize, count * kEntrySize);
    for (size_t at = 0; at < entries.size(); at += kEntrySize) {
        const Entry entry = ReadEntry(entries.data() + at);
        if (entry.offset > section.size() || entry.size > section.size() - entry.offset) {
            return {};
        }
    }
    return entries;
}

// A resource type or name as a number: an integer resource, or a string "#123". Other
// strings name resources by name, which a directory here does not hold.
std::optional<DWORD> ResourceNumber(LPCWSTR name) {
    if (IS_INTRESOURCE(name)) {
        return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(name));
    }
    if (name[0] != L'#' || name[1] == L'\0') {
        return std::nullopt;
    }
    DWORD value = 0;
    for (LPCWSTR c = name + 1; *c != L'\0'; ++c) {
        if (*c < L'0' || *c > L'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<DWORD>(*c - L'0');
        if (value > 0xFFFF) {
            return std::nullopt;
        }
    }
    return value;
}

// The module's checked entries; false (with the last error set) when the handle names no
// loaded module or its file cannot be read for lack of memory.
bool ModuleEntries(HMODULE module, std::span<const BYTE>* section, std::span<const BYTE>* entries) {
    try {
        if (!hvx::internal::ModuleResourceSection(module, section)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    *entries = Entries(*section);
    return true;
}

// The entry that hResInfo names in the module's directory, or nothing. A null handle
// leaves the last error as it was, as Windows does; any other stranger sets it.
std::optional<Entry> EntryOf(HMODULE module, HRSRC resource, std::span<const BYTE>* section) {
    std::span<const BYTE> entries;
    if (resource == nullptr) {
        return std::nullopt;
    }
    if (!ModuleEntries(module, section, &entries)) {
        return std::nullopt;
    }
    const auto address = reinterpret_cast<uintptr_t>(resource);
    const auto first = reinterpret_cast<uintptr_t>(entries.data());
    if (entries.empty() || address < first || address - first >= entries.size() ||
        (address - first) % kEntrySize != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    return ReadEntry(entries.data() + (address - first));
}

}  // namespace

std::span<const BYTE> hvx::internal::ReadResourceSection(void* dl) {
    link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return {};
    }
    // The executable's record has an empty name; its file is the process's own.
    const bool executable = map->l_name == nullptr || map->l_name[0] == '\0';
    const std::optional<SectionPlace> place =
        FindSectionInFile(executable ? "/proc/self/exe" : map->l_name);
    if (!place || place->size == 0 || !InLoadedSegment(map, *place)) {
        return {};
    }
    return {reinterpret_cast<const BYTE*>(map->l_addr + place->address),
            static_cast<size_t>(place->size)};
}

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    std::span<const BYTE> section;
    std::span<const BYTE> entries;
    if (!ModuleEntries(hModule, &section, &entries)) {
        return nullptr;
    }
    if (entries.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    const std::optional<DWORD> type = ResourceNumber(lpType);
    const std::optional<DWORD> name = ResourceNumber(lpName);
    bool type_found = false;
    for (size_t at = 0; at < entries.size(); at += kEntrySize) {
        const Entry entry = ReadEntry(entries.data() + at);
        if (!type || entry.type != *type) {
            continue;
        }
        type_found = true;
        if (name && entry.id == *name) {
            return reinterpret_cast<HRSRC>(const_cast<BYTE*>(entries.data() + at));
        }
    }
    SetLastError(type_found ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
    std::span<const BYTE> section;
    const std::optional<Entry> entry = EntryOf(hModule, hResInfo, &section);
    if (!entry) {
        return nullptr;
    }
    // Resources are read-only, as in a Windows module; the handle type is not.
    return const_cast<BYTE*>(section.data() + entry->offset);
}

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    std::span<const BYTE> section;
    const std::optional<Entry> entry = EntryOf(hModule, hResInfo, &section);
    return entry ? entry->size : 0;
}

LPVOID LockResource(HGLOBAL hResData) {
    return hResData;
}

BOOL FreeResource(HGLOBAL hResData) {
    return FALSE;
}
