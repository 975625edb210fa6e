// inf-check: the driver package's INF read by the platform's own setup engine (setupapi),
// walked for what the engine does not check itself, and on request installed.
//
//   inf-check --module DLL --driver-ver DATE,VERSION [--install] INF...
//
// For each INF: SetupOpenInfFileW (a syntax error fails with its line), then the walk: the
// [Version] fields of an extension INF, every section a directive names exists, every
// %string% is defined, the camera's hardware id and device interface are the simulated
// camera's, the COM class is the module's (the module itself must serve it), the files copied
// are the built module. Prints "INF:LINE: problem" for each problem and "INF: ok" when there
// is none. --install then installs the first INF: its install section's files and registry,
// and its interface section against the camera's device interface key (HKR), and checks what
// the registry names. Exit status 0 when every INF is sound (and installed), 1 otherwise.
#include <objbase.h>
#include <setupapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hvx/text.h"
#include "hvxsim/device_interface.h"
#include "hvxsim/profile.h"

namespace {

namespace fs = std::filesystem;

// Folds one wchar_t at a time, so the length stays the same and an offset found in the result also
// holds in the input. CheckInstallSection relies on that when it cuts a CLSID out of a registry
// key. LineMap files its sections under the folded name.
std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    return text;
}

// Section names, directives, hardware ids and GUIDs are compared this way, so "NTAMD64" matches
// "NTamd64". Where the exact spelling counts, as for DriverVer and ThreadingModel, the callers use
// == instead.
bool SameText(const std::wstring& a, const std::wstring& b) {
    return Lower(a) == Lower(b);
}

// Gives the braced form, 38 characters and a terminator. StringFromGUID2 writes nothing into a
// buffer too small for it, and the zeroed array would then come back as an empty string.
std::wstring GuidText(const GUID& guid) {
    WCHAR text[hvx::sim::kClsidChars] = {};
    StringFromGUID2(guid, text, hvx::sim::kClsidChars);
    return text;
}

std::optional<GUID> ParseGuid(const std::wstring& text) {
    GUID guid{};
    // The length and the brace are tested first because CLSIDFromString also takes a ProgID and
    // would look that up in the registry. The length test also keeps front() from being read on
    // empty text.
    if (text.size() != hvx::sim::kClsidChars - 1 || text.front() != L'{' ||
        FAILED(CLSIDFromString(text.c_str(), &guid))) {
        return std::nullopt;
    }
    return guid;
}

// Where each section and each of its lines stands in the file: the setup engine numbers a
// section's lines from 0, a message names the file's line. Comments, blank lines and
// continued lines ("\" at the end) are not lines of the engine.
class LineMap {
  public:
    // One pass over the file: each header opens a list, and each logical line after it adds its
    // file line number to that list. The engine's line index then works directly as an index into
    // the list.
    explicit LineMap(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        int number = 0;
        // Points into a map node. Nodes of a std::map stay where they are when later sections are
        // inserted, so the pointer holds until the next header replaces it.
        std::vector<int>* section = nullptr;
        bool continued = false;
        while (std::getline(in, raw)) {
            ++number;
            const std::string line = Trim(StripComment(raw));
            // Kept before any of the skips below, so raw_lines_ has one entry for every line of
            // the file and Text() can be counted to get line numbers.
            raw_lines_.push_back(raw);
            if (continued) {
                continued = !line.empty() && line.back() == '\\';
                continue;
            }
            if (line.empty()) {
                continue;
            }
            if (line.front() == '[') {
                const size_t close = line.find(']');
                const std::wstring name = Lower(hvx::Utf8ToWide(line.substr(1, close - 1)));
                // emplace keeps the first header when a section name appears twice, while
                // lines_[name] below goes on with the same list. The numbering of a split section
                // therefore runs on across its parts.
                headers_.emplace(name, number);
                section = &lines_[name];
                continue;
            }
            // Text before the first header belongs to no section and is left out; the setup engine
            // reports such a line itself when the file is opened.
            if (section) {
                section->push_back(number);
            }
            continued = line.back() == '\\';
        }
    }

    // Returns 0 when the section is missing. Callers pass that on to Problem() as "no particular
    // line", and CheckVersion also uses it to test for the section.
    int Header(const std::wstring& section) const {
        const auto it = headers_.find(Lower(section));
        return it == headers_.end() ? 0 : it->second;
    }
    // Turns the engine's zero-based line index into a file line. SECTION must be the one the
    // context was found in, since the index means nothing in another list. If the index has no
    // entry, the section's header line stands in.
    int Line(const INFCONTEXT& context, const std::wstring& section) const {
        const auto it = lines_.find(Lower(section));
        if (it == lines_.end() || context.Line >= it->second.size()) {
            return Header(section);
        }
        return it->second[context.Line];
    }
    // Each line's text without its comment, and the section it is in (lower case; empty
    // before the first header).
    std::vector<std::pair<std::wstring, std::string>> Text() const {
        // Blank and comment lines give an empty string instead of being dropped: CheckStrings
        // counts the entries to know which file line it is on. A header line already carries its
        // own section's name.
        std::vector<std::pair<std::wstring, std::string>> out;
        std::wstring section;
        for (const std::string& raw : raw_lines_) {
            const std::string line = Trim(StripComment(raw));
            if (!line.empty() && line.front() == '[') {
                section = Lower(hvx::Utf8ToWide(line.substr(1, line.find(']') - 1)));
            }
            out.emplace_back(section, line);
        }
        return out;
    }

  private:
    static std::string StripComment(const std::string& line) {
        // A semicolon inside quotes is text. From `"a;b" ; note` this keeps `"a;b" ` with its
        // trailing blank, which Trim then removes.
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else if (line[i] == ';' && !quoted) {
                return line.substr(0, i);
            }
        }
        return line;
    }
    // The carriage return is in the set because Check() reads the file in binary mode, so getline
    // leaves it at the end of each CRLF line. Left there, it would hide a closing "\" from the
    // continuation test.
    static std::string Trim(const std::string& text) {
        const size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
            return {};
        }
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }

    // Every line of the file, comments included; entry n is file line n + 1.
    std::vector<std::string> raw_lines_;
    // Lower-case section name to the file line of its first header.
    std::map<std::wstring, int> headers_;
    // Lower-case section name to the file lines of its entries, in the engine's order.
    std::map<std::wstring, std::vector<int>> lines_;
};

// What every INF is measured against. The first three fields come from the simulated camera's
// symbolic link (CameraIds), the other two from the command line. InfWalk keeps a reference to it,
// so it has to outlive each walk.
struct Expectations {
    std::wstring hardware_id;      // the simulated camera's video interface
    std::wstring interface_class;  // of the camera's symbolic link
    std::wstring reference;        // likewise
    // DATE,VERSION in one string, compared character by character with the two fields of DriverVer
    // joined by a comma.
    std::wstring driver_ver;
    fs::path module;  // the built DLL
};

// The parser's errors (setupapi.h), by name.
std::string ParseError(DWORD error) {
    // "0x" and eight digits take ten characters and a terminator, so 16 are enough.
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(error));
    const char* what = error == ERROR_EXPECTED_SECTION_NAME   ? "a line outside a section"
                       : error == ERROR_BAD_SECTION_NAME_LINE ? "a bad section header"
                       : error == ERROR_SECTION_NAME_TOO_LONG ? "a section name too long"
                       : error == ERROR_GENERAL_SYNTAX        ? "a syntax error"
                                                              : "error";
    return std::string(code) + ", " + what;
}

// The device setup class Windows reserves for extension INFs, in the text form an INF uses;
// CheckVersion compares it without regard to case.
constexpr wchar_t kExtensionClassGuid[] = L"{e2f84ce7-8efa-411c-aa69-97454ca4cb57}";

// One INF from opening to installation. Check() must come first: it fills the line map, opens the
// engine's handle and finds the two section names that Install() works with. The handle stays open
// until the destructor because Install() reads from it again.
class InfWalk {
  public:
    InfWalk(const fs::path& path, const Expectations& expect) : path_(path), expect_(expect) {}
    ~InfWalk() {
        if (inf_ != INVALID_HANDLE_VALUE) {
            SetupCloseInfFile(inf_);
        }
    }

    // Opens and walks the INF; false when it has a problem (each one printed).
    bool Check() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A failed open leaves the stream in a failed state, and that is what is tested here. An
        // empty file passes, since its failed insertion marks the string stream and not this one,
        // and is left to the setup engine to judge.
        if (!in) {
            return Problem(0, "cannot read the file");
        }
        // Built before the engine opens the file, as the checks below dereference map_ for their
        // line numbers.
        map_.emplace(text.str());
        UINT error_line = 0;
        // The engine reports a syntax error through error_line, so this message does not need the
        // map. A handle that failed to open keeps INVALID_HANDLE_VALUE, which the destructor
        // skips.
        inf_ = SetupOpenInfFileW(path_.c_str(), nullptr, INF_STYLE_WIN4, &error_line);
        if (inf_ == INVALID_HANDLE_VALUE) {
            return Problem(static_cast<int>(error_line),
                           "the setup engine refuses it (" + ParseError(GetLastError()) + ")");
        }
        // Each check runs whatever the one before found, so a single run lists the problems of all
        // four. CheckModels has to come before CheckDestinations: it collects the copy sections
        // whose folders the latter looks up.
        CheckVersion();
        CheckStrings();
        CheckModels();
        CheckDestinations();
        if (problems_ == 0) {
            std::printf("%s: ok\n", hvx::WideToUtf8(path_.wstring()).c_str());
        }
        return problems_ == 0;
    }

    // Installs the checked INF: the install section's files and registry, then the interface
    // section's registry below the camera's device interface key.
    bool Install() {
        hvx::sim::CameraProfile camera = hvx::sim::DefaultCameraProfile();
        camera.device_mft_clsid.reset();  // the machine side: the key, no value
        // The interface key has to exist before the interface section is installed, because it is
        // opened below as the root that HKR stands for. With the class id reset, the value found
        // there later must come from the INF.
        if (const LSTATUS status = hvx::sim::WriteDeviceInterface(camera); status != 0) {
            return Problem(
                0, "cannot create the device interface key (error " + std::to_string(status) + ")");
        }
        // parent_path() drops the closing backslash, so it is put back. The folder of the built
        // module serves as the installation source, which means the INF's file names are looked up
        // right beside it.
        const std::wstring source = expect_.module.parent_path().wstring() + L"\\";
        // No HKR root is given here: this section is installed for its files and its HKCR entries.
        // Copying comes first, and a failure ends the installation before the camera's key is
        // changed by the INF.
        if (!InstallSection(install_section_, SPINST_FILES | SPINST_REGISTRY, nullptr, source)) {
            return false;
        }
        const std::wstring key_path = *hvx::sim::DeviceInterfaceKey(camera.device_path);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_ALL_ACCESS, &key) != 0) {
            return Problem(0, "the device interface key is missing");
        }
        // The result is kept so that the key is closed on failure as well. CheckInstalled opens
        // the key again by its path.
        const bool installed = InstallSection(interface_section_, SPINST_REGISTRY, key, source);
        RegCloseKey(key);
        return installed && CheckInstalled(key_path);
    }

  private:
    bool Problem(int line, const std::string& what) {
        ++problems_;
        std::printf("%s:%d: %s\n", hvx::WideToUtf8(path_.wstring()).c_str(), line, what.c_str());
        return false;
    }

    // Index 0 is the key left of "=", values start at 1. A field that is absent or does not fit
    // the buffer comes back empty, so callers treat missing and empty alike.
    std::wstring Field(INFCONTEXT* context, DWORD index) {
        WCHAR buffer[1024] = {};
        DWORD size = 0;
        if (!SetupGetStringFieldW(context, index, buffer, ARRAYSIZE(buffer), &size)) {
            return {};
        }
        return buffer;
    }
    // The values without the key, which shifts the index by one: for "AddReg = A, B" element 0 is
    // "A", the engine's field 1. An AddReg line has no key and gives root, subkey, value name,
    // flags and value as elements 0 to 4.
    std::vector<std::wstring> Fields(INFCONTEXT* context) {
        std::vector<std::wstring> out;
        const DWORD count = SetupGetFieldCount(context);
        for (DWORD i = 1; i <= count; ++i) {
            out.push_back(Field(context, i));
        }
        return out;
    }
    bool HasSection(const std::wstring& name) {
        // The count is -1 for a missing section and 0 for an empty one, so an empty section counts
        // as present.
        return SetupGetLineCountW(inf_, name.c_str()) >= 0;
    }

    // A section a directive on LINE names must be there.
    bool NeedSection(const std::wstring& name, int line, const std::string& named_by) {
        if (name.empty()) {
            return Problem(line, named_by + " names no section");
        }
        return HasSection(name) || Problem(line, named_by + " names section [" +
                                                     hvx::WideToUtf8(name) + "], which is missing");
    }

    void CheckVersion() {
        const int header = map_->Header(L"Version");
        if (!header) {
            // One message and out: going on would add "has no ..." for each of the entries below.
            Problem(0, "no [Version] section");
            return;
        }
        struct Entry {
            const wchar_t* key;
            std::function<bool(const std::wstring&)> good;
            const char* wanted;
        };
        // Each entry pairs a key with its test and the words for the message. DriverVer has no
        // words of its own because the expected value is known only at run time; the null pointer
        // makes the message take it from expect_.
        const std::vector<Entry> entries = {
            {L"Signature", [](const std::wstring& v) { return SameText(v, L"$WINDOWS NT$"); },
             "\"$WINDOWS NT$\""},
            {L"Class", [](const std::wstring& v) { return SameText(v, L"Extension"); },
             "Extension"},
            {L"ClassGuid", [](const std::wstring& v) { return SameText(v, kExtensionClassGuid); },
             "the extension class's GUID"},
            {L"ExtensionId", [](const std::wstring& v) { return ParseGuid(v).has_value(); },
             "a GUID of the package's own"},
            {L"Provider", [](const std::wstring& v) { return !v.empty(); }, "the maker"},
            {L"DriverVer", [this](const std::wstring& v) { return v == expect_.driver_ver; },
             nullptr},
            {L"CatalogFile", [](const std::wstring& v) { return !v.empty(); }, "a catalog file"},
            {L"PnpLockdown", [](const std::wstring& v) { return v == L"1"; }, "1"},
        };
        for (const Entry& entry : entries) {
            INFCONTEXT context{};
            if (!SetupFindFirstLineW(inf_, L"Version", entry.key, &context)) {
                Problem(header, "[Version] has no " + hvx::WideToUtf8(entry.key));
                continue;
            }
            // Fields joined as written: DriverVer has two.
            std::wstring value;
            for (const std::wstring& field : Fields(&context)) {
                // The comma goes in only once there is text before it, so the fields "D" and "V"
                // become "D,V", the form --driver-ver has.
                value += (value.empty() ? L"" : L",") + field;
            }
            if (!entry.good(value)) {
                const std::string wanted =
                    entry.wanted ? entry.wanted : hvx::WideToUtf8(expect_.driver_ver);
                Problem(map_->Line(context, L"Version"), hvx::WideToUtf8(entry.key) + " is \"" +
                                                             hvx::WideToUtf8(value) + "\", not " +
                                                             wanted);
            }
        }
    }

    // Every %name% outside [Strings] is a string of [Strings] or a directory id.
    void CheckStrings() {
        int number = 0;
        // Works on the file's text and not on the engine's fields, because the engine replaces
        // %name% when a field is read.
        for (const auto& [section, line] : map_->Text()) {
            ++number;
            if (section == L"strings") {
                continue;
            }
            size_t at = 0;
            while ((at = line.find('%', at)) != std::string::npos) {
                const size_t end = line.find('%', at + 1);
                if (end == std::string::npos) {
                    Problem(number, "a % without its closing %");
                    break;
                }
                const std::string name = line.substr(at + 1, end - at - 1);
                // Moves past the closing %, which would otherwise be taken as the start of the
                // next pair. In "%Maker% = M" the signs stand at 0 and 6, the name is the 5
                // characters from 1, and the search goes on at 7.
                at = end + 1;
                if (name.empty() || name.find_first_not_of("0123456789") == std::string::npos) {
                    continue;  // %% is a percent sign, %13% a directory id
                }
                INFCONTEXT context{};
                if (!SetupFindFirstLineW(inf_, L"Strings", hvx::Utf8ToWide(name).c_str(),
                                         &context)) {
                    Problem(number, "%" + name + "% is not defined in [Strings]");
                }
            }
        }
    }

    // [Manufacturer] to the models section for 64-bit Windows, to the camera's install section.
    void CheckModels() {
        INFCONTEXT maker{};
        if (!SetupFindFirstLineW(inf_, L"Manufacturer", nullptr, &maker)) {
            Problem(map_->Header(L"Manufacturer"), "[Manufacturer] names no models section");
            return;
        }
        bool camera_found = false;
        // In these do-while loops "continue" jumps to the condition, so it moves on to the next
        // line and does not repeat the current one.
        do {
            const int line = map_->Line(maker, L"Manufacturer");
            const std::vector<std::wstring> fields = Fields(&maker);
            // Field 0 is the base name of the models section, the decorations follow. The min()
            // keeps the start of the search within an empty list. A decoration has to be exactly
            // NTamd64 apart from case; one with a version after it does not match.
            const auto amd64 =
                std::find_if(fields.begin() + std::min<size_t>(1, fields.size()), fields.end(),
                             [](const std::wstring& f) { return SameText(f, L"NTamd64"); });
            if (fields.empty() || amd64 == fields.end()) {
                Problem(line, "the models have no NTamd64 decoration (the module is 64-bit)");
                continue;
            }
            // "Models, NTamd64" leads to the section [Models.NTamd64].
            const std::wstring models = fields[0] + L".NTamd64";
            if (!NeedSection(models, line, "[Manufacturer]")) {
                continue;
            }
            INFCONTEXT model{};
            if (!SetupFindFirstLineW(inf_, models.c_str(), nullptr, &model)) {
                continue;
            }
            do {
                const int model_line = map_->Line(model, models);
                const std::vector<std::wstring> ids = Fields(&model);
                if (ids.empty() || !NeedSection(ids[0], model_line, "the model")) {
                    continue;
                }
                // Element 0 is the install section, the rest are hardware and compatible ids. If
                // several models list the camera's id, the last one read gives the install
                // section.
                for (size_t i = 1; i < ids.size(); ++i) {
                    if (SameText(ids[i], expect_.hardware_id)) {
                        camera_found = true;
                        install_section_ = ids[0];
                    }
                }
            } while (SetupFindNextLine(&model, &model));
        } while (SetupFindNextLine(&maker, &maker));
        if (!camera_found) {
            Problem(map_->Header(L"Manufacturer"), "no model has the camera's hardware id " +
                                                       hvx::WideToUtf8(expect_.hardware_id));
            // Without a match install_section_ is still empty, and the checks below would have
            // nothing to start from.
            return;
        }
        // This order matters: CheckInstallSection reads the add_reg_ list its own directives
        // filled, and CheckInterfaces clears that list to collect the interface section's instead.
        CheckInstallSection(install_section_);
        CheckInterfaces(install_section_ + L".Interfaces");
    }

    // The directives that name sections, and the sections they name.
    void CheckDirectives(const std::wstring& section) {
        // Directives whose values are section names. A directive outside this list is passed over,
        // since its values mean something else.
        static const wchar_t* const kNaming[] = {L"CopyFiles",      L"AddReg",     L"DelReg",
                                                 L"DelFiles",       L"RenFiles",   L"RegisterDlls",
                                                 L"UnregisterDlls", L"AddProperty"};
        INFCONTEXT context{};
        if (!SetupFindFirstLineW(inf_, section.c_str(), nullptr, &context)) {
            return;
        }
        do {
            WCHAR key[256] = {};
            // The buffer starts zeroed, so a key that cannot be read stays empty and matches no
            // directive.
            SetupGetStringFieldW(&context, 0, key, ARRAYSIZE(key), nullptr);
            const bool naming = std::any_of(std::begin(kNaming), std::end(kNaming),
                                            [&](const wchar_t* k) { return SameText(k, key); });
            if (!naming) {
                continue;
            }
            const int line = map_->Line(context, section);
            for (const std::wstring& named : Fields(&context)) {
                // "CopyFiles = @name.dll" names a file directly and not a section. It goes to
                // copied_ without the "@", and there is no section to look up or to give a folder
                // for.
                if (SameText(key, L"CopyFiles") && !named.empty() && named.front() == L'@') {
                    copied_.push_back({named.substr(1), line});
                    continue;
                }
                if (!NeedSection(named, line, hvx::WideToUtf8(key))) {
                    continue;
                }
                // The sections found are remembered for later checks: copy sections through
                // CheckCopyFiles, AddReg sections in add_reg_. For the other directives it is
                // enough that the section exists.
                if (SameText(key, L"CopyFiles")) {
                    CheckCopyFiles(named);
                } else if (SameText(key, L"AddReg")) {
                    add_reg_.push_back(named);
                }
            }
        } while (SetupFindNextLine(&context, &context));
    }

    void CheckInstallSection(const std::wstring& section) {
        CheckDirectives(section);
        // The module's COM class: registered as the module's, in the file the INF copies.
        bool server = false;
        // Both flags live outside the loops because the server path and the threading model are
        // separate registry lines, possibly in different AddReg sections. They record that an
        // entry is there; a wrong value gets its own message on its own line.
        bool threading = false;
        for (const std::wstring& reg : add_reg_) {
            ForEachLine(reg, [&](INFCONTEXT* context, int line) {
                const std::vector<std::wstring> f = Fields(context);
                if (f.size() < 2 || !SameText(f[0], L"HKCR")) {
                    return;
                }
                const std::wstring key = Lower(f[1]);
                const std::wstring server_suffix = L"\\inprocserver32";
                // The size test comes first, as the suffix position is a subtraction that would
                // wrap around for a shorter key.
                if (key.size() <= server_suffix.size() ||
                    key.compare(key.size() - server_suffix.size(), server_suffix.size(),
                                server_suffix) != 0 ||
                    key.compare(0, 6, L"clsid\\") != 0) {
                    return;
                }
                // Cut from the INF's own spelling for the message. In CLSID\{...}\InprocServer32
                // the prefix takes 6 characters and the suffix 15, so of 59 the middle 38 remain,
                // the length of a braced GUID.
                const std::wstring clsid_text =
                    f[1].substr(6, f[1].size() - 6 - server_suffix.size());
                const std::optional<GUID> clsid = ParseGuid(clsid_text);
                if (!clsid) {
                    Problem(line,
                            "the COM class " + hvx::WideToUtf8(clsid_text) + " is not a CLSID");
                    return;
                }
                CheckClsid(*clsid, line);
                const std::wstring name = f.size() > 2 ? f[2] : L"";
                const std::wstring value = f.size() > 4 ? f[4] : L"";
                // An empty value name is the key's default value, which for InprocServer32 is the
                // DLL's path. Just the file name is compared, since the folder is a matter of the
                // destination directory.
                if (name.empty()) {
                    server = true;
                    if (!SameText(fs::path(value).filename().wstring(),
                                  expect_.module.filename().wstring())) {
                        Problem(line, "InprocServer32 names " + hvx::WideToUtf8(value) +
                                          ", not the module " +
                                          hvx::WideToUtf8(expect_.module.filename().wstring()));
                    }
                } else if (SameText(name, L"ThreadingModel")) {
                    threading = true;
                    if (value != L"Both") {
                        Problem(line,
                                "ThreadingModel is \"" + hvx::WideToUtf8(value) + "\", not Both");
                    }
                }
            });
        }
        if (!server || !threading) {
            Problem(map_->Header(section),
                    "the install section registers no InprocServer32 "
                    "with a ThreadingModel for the module's class");
        }
        // The files copied are the built ones.
        if (copied_.empty()) {
            Problem(map_->Header(section), "the install section copies no file");
        }
        // Covers both ways a file gets into copied_: named with "@" in the directive, or listed in
        // a copy section.
        for (const auto& [file, line] : copied_) {
            if (!SameText(file, expect_.module.filename().wstring())) {
                Problem(line,
                        "copies " + hvx::WideToUtf8(file) + ", which the build does not make");
            }
        }
    }

    // Used for the InprocServer32 lines and for the class in the camera's interface section, so
    // both have to name the same class, and one the built DLL really hands out.
    void CheckClsid(const GUID& clsid, int line) {
        if (clsid != hvx::sim::kTransformClass) {
            Problem(line, "the class " + hvx::WideToUtf8(GuidText(clsid)) +
                              " is not the module's " +
                              hvx::WideToUtf8(GuidText(hvx::sim::kTransformClass)));
            return;
        }
        // And the module itself serves it.
        const HMODULE module = LoadLibraryW(expect_.module.c_str());
        // Asks the DLL's exported function directly and not COM, because Check() runs before
        // Install() and the class may not be registered yet. A DLL that does not load or lacks the
        // export ends as E_FAIL and is reported like a refused class.
        const auto get_class = module
                                   ? reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
                                         GetProcAddress(module, "DllGetClassObject"))
                                   : nullptr;
        IClassFactory* factory = nullptr;
        const HRESULT hr =
            get_class ? get_class(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))
                      : E_FAIL;
        if (factory) {
            factory->Release();
        }
        if (FAILED(hr)) {
            char status[16];
            std::snprintf(status, sizeof(status), "0x%08lX", static_cast<unsigned long>(hr));
            Problem(line, hvx::WideToUtf8(expect_.module.wstring()) + " serves no class " +
                              hvx::WideToUtf8(GuidText(clsid)) + " (" + status + ")");
        }
    }

    // Calls EACH with the engine's context and the file line. The callback may read fields but
    // must not move the context, since the next step starts from it. A return inside the callback
    // just ends that line; a missing or empty section makes no calls.
    template <typename F>
    void ForEachLine(const std::wstring& section, F each) {
        INFCONTEXT context{};
        if (!SetupFindFirstLineW(inf_, section.c_str(), nullptr, &context)) {
            return;
        }
        do {
            each(&context, map_->Line(context, section));
        } while (SetupFindNextLine(&context, &context));
    }

    void CheckCopyFiles(const std::wstring& section) {
        // Remembered for CheckDestinations, which looks up the target folder by the name of the
        // copy section and not by file.
        copy_sections_.push_back(section);
        ForEachLine(section, [&](INFCONTEXT* context, int line) {
            const std::wstring file = Field(context, 1);
            copied_.push_back({file, line});
            INFCONTEXT source{};
            // Follows the chain the engine needs to find a source: the file's name is a key in
            // [SourceDisksFiles], whose first value is a disk id, and that id is a key in
            // [SourceDisksNames]. With "name.dll = 1" there must be a line "1 = ...".
            if (!SetupFindFirstLineW(inf_, L"SourceDisksFiles", file.c_str(), &source)) {
                Problem(line, hvx::WideToUtf8(file) + " is not in [SourceDisksFiles]");
                return;
            }
            const std::wstring disk = Field(&source, 1);
            INFCONTEXT disk_line{};
            if (!SetupFindFirstLineW(inf_, L"SourceDisksNames", disk.c_str(), &disk_line)) {
                Problem(map_->Line(source, L"SourceDisksFiles"),
                        "disk " + hvx::WideToUtf8(disk) + " is not in [SourceDisksNames]");
            }
        });
    }

    // Files go to the driver store (directory id 13).
    void CheckDestinations() {
        for (const std::wstring& section : copy_sections_) {
            INFCONTEXT context{};
            // The section's own entry wins; DefaultDestDir is looked up when there is none. The &&
            // stops at the first success, so context holds whichever entry applies.
            if (!SetupFindFirstLineW(inf_, L"DestinationDirs", section.c_str(), &context) &&
                !SetupFindFirstLineW(inf_, L"DestinationDirs", L"DefaultDestDir", &context)) {
                Problem(map_->Header(L"DestinationDirs"),
                        "[DestinationDirs] has no folder for " + hvx::WideToUtf8(section));
                continue;
            }
            if (Field(&context, 1) != L"13") {
                Problem(map_->Line(context, L"DestinationDirs"),
                        hvx::WideToUtf8(section) + " goes to directory id " +
                            hvx::WideToUtf8(Field(&context, 1)) + ", not 13 (the driver store)");
            }
        }
    }

    // The camera's video interface, with the device transform named in its key.
    void CheckInterfaces(const std::wstring& section) {
        if (!NeedSection(section, map_->Header(install_section_), "the camera's install section")) {
            return;
        }
        bool found = false;
        ForEachLine(section, [&](INFCONTEXT* context, int line) {
            WCHAR key[64] = {};
            SetupGetStringFieldW(context, 0, key, ARRAYSIZE(key), nullptr);
            if (!SameText(key, L"AddInterface")) {
                return;
            }
            const std::vector<std::wstring> f = Fields(context);
            // The three values are the interface class, the reference string and the section to
            // install for it.
            if (f.size() < 3) {
                Problem(line, "AddInterface needs a class, a reference string and a section");
                return;
            }
            if (!NeedSection(f[2], line, "AddInterface")) {
                return;
            }
            // An interface of another class or reference string is no problem, it just is not the
            // camera's. Its section has still been required to exist by the test above.
            if (!SameText(f[0], expect_.interface_class) || !SameText(f[1], expect_.reference)) {
                return;
            }
            found = true;
            interface_section_ = f[2];
            // Drops the AddReg sections of the install section, so the class is searched for in
            // the registry lines this interface section names and nowhere else.
            add_reg_.clear();
            CheckDirectives(f[2]);
            bool named = false;
            for (const std::wstring& reg : add_reg_) {
                ForEachLine(reg, [&](INFCONTEXT* value, int value_line) {
                    const std::vector<std::wstring> v = Fields(value);
                    // HKR is the interface's own key, the one Install() passes as root. Element 2
                    // is the value name; lines for other values are left alone.
                    if (v.size() < 3 || !SameText(v[0], L"HKR") ||
                        !SameText(v[2], hvx::sim::kDeviceMftClsidValue)) {
                        return;
                    }
                    named = true;
                    // The pipeline reads a REG_SZ only (flags 0, FLG_ADDREG_TYPE_SZ).
                    if (v.size() > 3 && wcstoul(v[3].c_str(), nullptr, 0) != 0) {
                        Problem(value_line, "CameraDeviceMftClsid has flags " +
                                                hvx::WideToUtf8(v[3]) + ", not a REG_SZ");
                    }
                    const std::optional<GUID> clsid = ParseGuid(v.size() > 4 ? v[4] : L"");
                    if (!clsid) {
                        Problem(value_line, "CameraDeviceMftClsid is not a CLSID");
                    } else {
                        CheckClsid(*clsid, value_line);
                    }
                });
            }
            if (!named) {
                Problem(line, "the camera's interface section names no CameraDeviceMftClsid");
            }
        });
        if (!found) {
            Problem(map_->Header(section), "no AddInterface for the camera's interface " +
                                               hvx::WideToUtf8(expect_.interface_class) + ", " +
                                               hvx::WideToUtf8(expect_.reference));
        }
    }

    static UINT CALLBACK QueueCallback(PVOID context, UINT notification, UINT_PTR param1,
                                       UINT_PTR param2) {
        // A static function, since setupapi takes a plain callback; the walk arrives as the
        // context pointer InstallSection passed. The default callback needs its own context, which
        // is why queue_context_ is a member.
        auto* self = static_cast<InfWalk*>(context);
        switch (notification) {
            // Answered here, because the default callback would ask for the disk in a dialog and
            // an unattended run would wait for it. The same goes for a copy error below.
            case SPFILENOTIFY_NEEDMEDIA: {
                // The source folder is the module's: its file must be there.
                const auto* media = reinterpret_cast<const SOURCE_MEDIA_W*>(param1);
                const std::wstring source =
                    std::wstring(media->SourcePath) + L"\\" + media->SourceFile;
                if (GetFileAttributesW(source.c_str()) != INVALID_FILE_ATTRIBUTES) {
                    return FILEOP_DOIT;
                }
                self->Problem(0, "source file not found: " + hvx::WideToUtf8(source));
                return FILEOP_ABORT;
            }
            case SPFILENOTIFY_COPYERROR: {
                const auto* file = reinterpret_cast<const FILEPATHS_W*>(param1);
                self->Problem(0, "cannot copy " + hvx::WideToUtf8(file->Source) + " (error " +
                                     std::to_string(file->Win32Error) + ")");
                return FILEOP_ABORT;
            }
            // Prints the pair of paths, then leaves the switch so that the default callback sees
            // this notification too.
            case SPFILENOTIFY_ENDCOPY: {
                const auto* file = reinterpret_cast<const FILEPATHS_W*>(param1);
                std::printf("copied %s to %s\n", hvx::WideToUtf8(file->Source).c_str(),
                            hvx::WideToUtf8(file->Target).c_str());
                break;
            }
            default:
                break;
        }
        return SetupDefaultQueueCallbackW(self->queue_context_, notification, param1, param2);
    }

    // ROOT is the key HKR stands for, null when the section has no use for it. SOURCE is the
    // folder the files are copied from. The default callback's context is made and ended within
    // each call, and has to be in place before the engine starts calling QueueCallback.
    bool InstallSection(const std::wstring& section, UINT flags, HKEY root,
                        const std::wstring& source) {
        // No progress window: the default callback works without one.
        queue_context_ = SetupInitDefaultQueueCallbackEx(
            nullptr, static_cast<HWND>(INVALID_HANDLE_VALUE), 0, 0, nullptr);
        const BOOL done =
            SetupInstallFromInfSectionW(nullptr, inf_, section.c_str(), flags, root, source.c_str(),
                                        0, QueueCallback, this, nullptr, nullptr);
        // Taken before the clean-up call, which may set another error code.
        const DWORD error = GetLastError();
        SetupTermDefaultQueueCallback(queue_context_);
        queue_context_ = nullptr;
        if (!done) {
            return Problem(map_->Header(section), "installing [" + hvx::WideToUtf8(section) +
                                                      "] failed (error " + std::to_string(error) +
                                                      ")");
        }
        std::printf("installed [%s]\n", hvx::WideToUtf8(section).c_str());
        return true;
    }

    // Gives the string value NAME, or the key's default value when NAME is null. A missing value,
    // one of another type and one too long for the buffer all come back empty.
    static std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* name) {
        WCHAR buffer[1024] = {};
        DWORD size = sizeof(buffer) - sizeof(WCHAR);
        DWORD type = 0;
        // With RRF_NOEXPAND a REG_EXPAND_SZ arrives as stored and its type tells it apart; its
        // environment variables are replaced below. The caller so gets a path it can open in
        // either case.
        if (RegGetValueW(root, key.c_str(), name,
                         RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buffer,
                         &size) != ERROR_SUCCESS) {
            return {};
        }
        if (type != REG_EXPAND_SZ) {
            return buffer;
        }
        WCHAR expanded[1024] = {};
        return ExpandEnvironmentStringsW(buffer, expanded, ARRAYSIZE(expanded)) ? expanded : L"";
    }

    // What the registry names after the installation: the module's copy, and the class in
    // the camera's device interface key.
    bool CheckInstalled(const std::wstring& interface_key) {
        const std::wstring clsid = GuidText(hvx::sim::kTransformClass);
        const std::wstring server_key = L"CLSID\\" + clsid + L"\\InprocServer32";
        const std::wstring server = ReadString(HKEY_CLASSES_ROOT, server_key, nullptr);
        if (server.empty() || GetFileAttributesW(server.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return Problem(0, "InprocServer32 names \"" + hvx::WideToUtf8(server) + "\", no file");
        }
        std::error_code ignored;
        // The copy is judged by its size alone, the bytes are not compared. The file is known to
        // exist at this point, as the test above has looked it up.
        if (fs::file_size(server, ignored) != fs::file_size(expect_.module, ignored)) {
            return Problem(0, hvx::WideToUtf8(server) + " is not a copy of " +
                                  hvx::WideToUtf8(expect_.module.wstring()));
        }
        if (ReadString(HKEY_CLASSES_ROOT, server_key, L"ThreadingModel") != L"Both") {
            return Problem(0, "ThreadingModel is not Both after the installation");
        }
        const std::wstring named =
            ReadString(HKEY_LOCAL_MACHINE, interface_key, hvx::sim::kDeviceMftClsidValue);
        // Compared without case, since the INF may write the GUID's hex digits in either.
        if (!SameText(named, clsid)) {
            return Problem(0, "the device interface key names \"" + hvx::WideToUtf8(named) + "\"");
        }
        std::printf("InprocServer32: %s\nCameraDeviceMftClsid: %s\n",
                    hvx::WideToUtf8(server).c_str(), hvx::WideToUtf8(named).c_str());
        return true;
    }

    fs::path path_;
    // A reference, not a copy: wmain owns the object and keeps it through all the walks.
    const Expectations& expect_;
    // Empty until Check() has read the file.
    std::optional<LineMap> map_;
    HINF inf_ = INVALID_HANDLE_VALUE;
    int problems_ = 0;
    // Set by CheckModels: the install section of the model with the camera's hardware id.
    std::wstring install_section_;
    // Set by CheckInterfaces: the section AddInterface names for the camera's class and reference
    // string.
    std::wstring interface_section_;
    // The AddReg sections gathered by CheckDirectives, first for the install section, then afresh
    // for the camera's interface section.
    std::vector<std::wstring> add_reg_;
    std::vector<std::wstring> copy_sections_;
    // File name and the INF line that copies it.
    std::vector<std::pair<std::wstring, int>> copied_;
    PVOID queue_context_ = nullptr;
};

// \\?\USB#VID_1F3C&PID_7A31&MI_00#...#{class}\GLOBAL: the hardware id is the first two parts,
// the interface class and the reference string the last two.
bool CameraIds(Expectations* expect) {
    const std::wstring link = hvx::sim::DefaultCameraProfile().device_path;
    const size_t start = link.find(L'#');
    const size_t instance = link.find(L'#', start + 1);
    const size_t klass = link.rfind(L'#');
    const size_t slash = link.rfind(L'\\');
    // When no backslash follows the last "#", the last one found is in the leading \\?\, before
    // klass, and the link is refused for having no reference string.
    if (start == std::wstring::npos || instance == std::wstring::npos || slash < klass) {
        return false;
    }
    // The 4 skips \\?\. In the link above the first "#" is at 7 and the second at 31: substr(4, 3)
    // is "USB" and substr(8, 23) is "VID_1F3C&PID_7A31&MI_00". Joined by a backslash they make the
    // hardware id as an INF writes it.
    expect->hardware_id =
        link.substr(4, start - 4) + L"\\" + link.substr(start + 1, instance - start - 1);
    expect->interface_class = link.substr(klass + 1, slash - klass - 1);
    expect->reference = link.substr(slash + 1);
    return true;
}

// Status 2 tells a wrong command line from an INF with problems, which ends in 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: inf-check --module DLL --driver-ver DATE,VERSION [--install] INF...\n");
    return 2;
}

// A full path matters to the later calls: SetupOpenInfFileW looks for a bare file name in the
// system's INF folders, LoadLibraryW goes through its search order, and the installation source is
// taken from the module's parent folder. If the path cannot be resolved, it is used as given, with
// backslashes.
fs::path FullPath(const std::wstring& path) {
    std::wstring windows = path;
    std::replace(windows.begin(), windows.end(), L'/', L'\\');
    WCHAR full[MAX_PATH] = {};
    return GetFullPathNameW(windows.c_str(), MAX_PATH, full, nullptr) ? fs::path(full)
                                                                      : fs::path(windows);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Expectations expect;
    bool install = false;
    std::vector<fs::path> infs;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        // An option that is last on the line fails the i + 1 test, falls through to the "-" branch
        // and prints the usage.
        if (arg == L"--module" && i + 1 < argc) {
            expect.module = FullPath(argv[++i]);
        } else if (arg == L"--driver-ver" && i + 1 < argc) {
            expect.driver_ver = argv[++i];
        } else if (arg == L"--install") {
            install = true;
        } else if (!arg.empty() && arg[0] == L'-') {
            return Usage();
        } else {
            infs.push_back(FullPath(arg));
        }
    }
    if (infs.empty() || expect.module.empty() || expect.driver_ver.empty() || !CameraIds(&expect)) {
        return Usage();
    }
    // COM has to be up before the walks, which ask the module for its class factory.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return 1;
    }
    bool ok = true;
    for (size_t i = 0; i < infs.size(); ++i) {
        // Lives for one turn of the loop, so each INF is closed before the next is opened and
        // before CoUninitialize.
        InfWalk walk(infs[i], expect);
        const bool sound = walk.Check();
        // One unsound INF makes the whole run fail, but the remaining ones are still checked.
        ok = sound && ok;
        if (install && i == 0) {
            // The && keeps an INF with problems from being installed: Install() is not called when
            // sound is false. The INFs after the first are checked and not installed.
            ok = sound && walk.Install() && ok;
        }
    }
    std::fflush(stdout);
    CoUninitialize();
    return ok ? 0 : 1;
}
