// The module as the platform sees it: registered by hvxreg, activated through the registry,
// unloaded when it agrees, loaded and unloaded many times, and tracing from HVX_TRACE. This
// executable does not link the module; it reaches QvDMFTIL.so only through the platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <mfapi.h>
#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include "hvx/media.h"
#include "hvx/registry.h"
#include "hvx/text.h"
#include "hvx/trace_control.h"
#include "process_runner.h"
#include "registration_check.h"

namespace {

using dmft_test::RunProcess;
using Microsoft::WRL::ComPtr;

// Drives the module from outside: hvxreg and a trace host run as child processes, and the test
// process itself loads the module through COM or LoadLibraryW. The fixture gives parent and
// children one temporary registry folder, so the keys hvxreg writes are those CoCreateInstance
// looks up here. The tests cover registration and its refusal, activation and unloading, a hundred
// loads checked for leftovers, and trace output filtered by level and flags. Each test must end
// with the module out of the process, because TearDown checks for it.
constexpr CLSID kTransformClass = {
    0x5E0C7A21, 0x94D3, 0x4B6F, {0xA1, 0x8E, 0x3C, 0x62, 0xD0, 0xF4, 0xB9, 0x17}};
constexpr GUID kTraceControl = {
    0x7B41E0C5, 0x2D98, 0x4F3A, {0x9C, 0x16, 0x58, 0xE2, 0xA7, 0xD0, 0x4B, 0x93}};

// Loading, the loaded-module lookup and the registration check all use this one canonical
// spelling; canonical throws if the file does not exist.
std::wstring ModulePath() {
    return hvx::Utf8ToWide(std::filesystem::canonical(QVDMFT_MODULE_PATH).string());
}

// GetModuleHandleW adds no reference, so asking does not keep the module loaded. A null handle
// with an error other than ERROR_MOD_NOT_FOUND fails the test, so a lookup that broke for another
// reason cannot pass as "unloaded".
bool ModuleLoaded() {
    if (GetModuleHandleW(ModulePath().c_str()) != nullptr) {
        return true;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    return false;
}

// Counts matches instead of stopping at the first, so a provider registered twice shows up as 2.
size_t ProviderRegistrations() {
    size_t count = 0;
    for (const hvx::TraceProviderInfo& info : hvx::ListTraceProviders()) {
        count += info.control_guid == kTraceControl ? 1 : 0;
    }
    return count;
}

// Each test gets a registry folder of its own, shared with the child processes it runs.
class ModuleEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string and
        // becomes the folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "dmft-e2e-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        hvx::SetRegistryDirectory(folder_);
    }

    void TearDown() override {
        // A module left loaded would carry its state into the next test of this process.
        EXPECT_FALSE(ModuleLoaded());
        hvx::SetRegistryDirectory("");
        // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    dmft_test::ProcessResult Hvxreg(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& extra = {}) {
        std::vector<std::string> argv = {HVXREG_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> environment = extra;
        // Set after `extra` is copied, so the child always works on this test's folder whatever
        // the caller passed.
        environment["HVX_REGISTRY_DIR"] = folder_;
        return RunProcess(argv, environment);
    }

    std::string folder_;
};

TEST_F(ModuleEndToEndTest, RegsvrWritesTheServerKeysAndRemovesThem) {
    // The second round registers over keys that already exist, and the loop below removes keys
    // that are already gone; both must still exit with 0.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "registration " << round + 1);
        const dmft_test::ProcessResult result = Hvxreg({"regsvr", QVDMFT_MODULE_PATH});
        EXPECT_EQ(result.exit_code, 0) << result.output;
        dmft_test::ExpectRegistered(ModulePath());
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "unregistration " << round + 1);
        const dmft_test::ProcessResult result = Hvxreg({"regsvr", QVDMFT_MODULE_PATH, "/u"});
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_FALSE(dmft_test::MachineKeyExists(dmft_test::kClassKey));
    }
}

TEST_F(ModuleEndToEndTest, ReadOnlyMachineHiveRefusesRegistration) {
    const dmft_test::ProcessResult result =
        Hvxreg({"regsvr", QVDMFT_MODULE_PATH}, {{"HVX_REGISTRY_READONLY", "HKLM"}});
    EXPECT_EQ(result.exit_code, 1);
    // 0x80070005 is E_ACCESSDENIED, so the refusal has to reach the tool's output and not only its
    // exit code.
    EXPECT_NE(result.output.find("0x80070005"), std::string::npos) << result.output;
    EXPECT_FALSE(dmft_test::MachineKeyExists(dmft_test::kClassKey));
    EXPECT_FALSE(dmft_test::MachineKeyExists(L"Software\\Classes\\CLSID"));
}

TEST_F(ModuleEndToEndTest, ActivationThroughTheRegistryAndUnloading) {
    ASSERT_EQ(Hvxreg({"regsvr", QVDMFT_MODULE_PATH}).exit_code, 0);
    ComPtr<IMFDeviceTransform> transform;
    ASSERT_EQ(
        CoCreateInstance(kTransformClass, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&transform)),
        S_OK);
    ComPtr<IMFTransform> view;
    EXPECT_EQ(transform.As(&view), S_OK);
    // Starting at 9 makes the expected 0 prove that the call wrote both counts.
    DWORD inputs = 9;
    DWORD outputs = 9;
    EXPECT_EQ(view->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(outputs, 0u);
    // This interface holds a reference of its own; unless it goes first, the final Reset below
    // could not return 0.
    view.Reset();

    const HMODULE module = GetModuleHandleW(ModulePath().c_str());
    ASSERT_NE(module, nullptr);
    auto canUnloadNow =
        reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    CoFreeUnusedLibraries();  // a transform still lives: the module stays
    EXPECT_TRUE(ModuleLoaded());

    // Reset returns the count left after its Release, so 0 shows that this was the last reference.
    EXPECT_EQ(transform.Reset(), 0u);
    // The function lives in the module, so it has to be called before CoFreeUnusedLibraries
    // unloads that code.
    EXPECT_EQ(canUnloadNow(), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ModuleLoaded());
}

TEST_F(ModuleEndToEndTest, HundredLoadsLeaveNothingBehind) {
    const int64_t mediaBefore = hvx::MediaObjectsAlive();
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Loads by path, so no registration is needed; FreeLibrary below gives back the one
        // reference taken here.
        const HMODULE module = LoadLibraryW(ModulePath().c_str());
        ASSERT_NE(module, nullptr) << GetLastError();
        auto getClassObject =
            reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
        auto canUnloadNow =
            reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
        ASSERT_NE(getClassObject, nullptr);
        ASSERT_NE(canUnloadNow, nullptr);
        EXPECT_EQ(ProviderRegistrations(), 1u);
        {
            // The inner scope releases the transform and then the factory before the counters are
            // checked; both pointers call into the module and must not outlive FreeLibrary.
            ComPtr<IClassFactory> factory;
            ASSERT_EQ(getClassObject(kTransformClass, IID_PPV_ARGS(&factory)), S_OK);
            ComPtr<IMFDeviceTransform> transform;
            ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&transform)), S_OK);
            EXPECT_EQ(canUnloadNow(), S_FALSE);
        }
        EXPECT_EQ(canUnloadNow(), S_OK);  // both counters back at 0
        EXPECT_TRUE(FreeLibrary(module));
        EXPECT_FALSE(ModuleLoaded());
        // Unloading must also withdraw the trace provider, or the registrations would add up over
        // the rounds.
        EXPECT_EQ(ProviderRegistrations(), 0u);
    }
    MFShutdown();
    EXPECT_EQ(hvx::MediaObjectsAlive(), mediaBefore);
    // The last transform closed the last handle of the shared mutex.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"QvDMFT_Sync_ExtUnitCmd"), nullptr);
    // OpenMutexW opens only an existing mutex, and this error tells a name that is gone from one
    // that could not be opened.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// One record line of the trace: level, flag and text.
struct TraceLine {
    std::string level;
    std::string flag;
    std::string text;
};

// Time, process and thread are read only to step over them; the rest of the line, spaces included,
// becomes the text. A log that cannot be opened gives an empty list.
std::vector<TraceLine> ReadTraceLines(const std::string& path) {
    std::vector<TraceLine> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string time;
        std::string process;
        std::string thread;
        TraceLine record;
        fields >> time >> process >> thread >> record.level >> record.flag;
        std::getline(fields >> std::ws, record.text);
        lines.push_back(record);
    }
    return lines;
}

// regex_match has to cover the whole text, so a pattern describes the complete message and not a
// part of it.
bool HasLine(const std::vector<TraceLine>& lines, const std::string& level, const std::string& flag,
             const std::string& pattern) {
    const std::regex expression(pattern);
    for (const TraceLine& line : lines) {
        if (line.level == level && line.flag == flag && std::regex_match(line.text, expression)) {
            return true;
        }
    }
    return false;
}

TEST_F(ModuleEndToEndTest, TraceFromTheEnvironment) {
    const std::string entry = "CQvDMFTIL::CQvDMFTIL enter: thread \\d+, \\d\\d:\\d\\d\\.\\d\\d\\d";
    const std::string exit =
        "CQvDMFTIL::CQvDMFTIL exit: thread \\d+, \\d\\d:\\d\\d\\.\\d\\d\\d, \\d+ ticks";
    const std::string failure =
        "dllmain\\.cpp \\d+ CreateTransformInstance: failure #\\d+, hr = 0x80004002";
    const std::string unload = "DllCanUnloadNow: server locks 0, objects 0: 0x00000000";
    const std::string version = "Current windows version is \\d+\\.\\d+\\.\\d+\\.\\d+\\.";
    // The line kinds a setting must let through; `functions` stands for both the enter and the
    // exit line. `failures` and `results` share flag 0x00000004 and differ only in level, which
    // separates the level filter from the flag filter.
    struct Case {
        const char* setting;
        bool functions;
        bool failures;
        bool results;
        bool information;
    };
    // The mask 0x14 is 0x10 | 0x04. With "verbose" it passes the function, failure and unload
    // lines; with "warning" the same mask leaves only the failure, because the others are INFO.
    // "error,0x01" admits the version line's flag but not its INFO level, so nothing is left.
    const Case cases[] = {
        {"verbose,0x14", true, true, true, false},   {"info,0x10", true, false, false, false},
        {"error,0x04", false, true, false, false},   {"warning,0x14", false, true, false, false},
        {"verbose,0x21", false, false, false, true}, {"error,0x01", false, false, false, false},
        {"verbose,0x0", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const std::string log = folder_ + "/trace.log";
        // All cases share one log path, so lines of the previous case must not be there to match.
        std::filesystem::remove(log);
        const dmft_test::ProcessResult result = RunProcess(
            {DMFT_TRACE_HOST, QVDMFT_MODULE_PATH},
            {{"HVX_TRACE", std::string(c.setting) + "," + log}, {"HVX_REGISTRY_DIR", folder_}});
        ASSERT_EQ(result.exit_code, 0) << result.output;
        const std::vector<TraceLine> lines = ReadTraceLines(log);
        EXPECT_EQ(HasLine(lines, "INFO", "0x00000010", entry), c.functions);
        EXPECT_EQ(HasLine(lines, "INFO", "0x00000010", exit), c.functions);
        EXPECT_EQ(HasLine(lines, "ERROR", "0x00000004", failure), c.failures);
        EXPECT_EQ(HasLine(lines, "INFO", "0x00000004", unload), c.results);
        EXPECT_EQ(HasLine(lines, "INFO", "0x00000001", version), c.information);
        // A case that expects none of the patterns demands an empty log, which also catches lines
        // no pattern describes. front() is evaluated only when the expectation fails, so there is
        // a line to print.
        if (!c.functions && !c.failures && !c.results && !c.information) {
            EXPECT_TRUE(lines.empty()) << lines.front().text;
        }
    }
}

}  // namespace
