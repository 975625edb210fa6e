// What the unit tests of the module share: a fixture that attaches the module as the loader
// would and ends by checking that nothing of it is still alive, a trace session that
// captures the module's records, and a temporary registry folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <mfapi.h>
#include <windows.h>

#include "diag/multipinmftutils.h"
#include "hvx/media.h"
#include "hvx/registry.h"
#include "hvx/trace_control.h"
#include "module/dllmain.h"

namespace dmft_test {

// The test executable's own handle: what the module believes is its handle in these tests.
inline HMODULE ExecutableModule() {
    return GetModuleHandleW(nullptr);
}

// Attaches the module (DllMain) for each test with tracing off, and detaches it at the end,
// checking that every object of the module is gone and the counters are back at 0.
class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(DllMain(ExecutableModule(), DLL_PROCESS_ATTACH, nullptr));
        // Whatever the environment says, tests start with the provider off.
        hvx::DisableTraceProvider(dmft::kTraceControlGuid);
        media_objects_ = hvx::MediaObjectsAlive();
    }

    void TearDown() override {
        EXPECT_TRUE(DllMain(ExecutableModule(), DLL_PROCESS_DETACH, nullptr));
        EXPECT_EQ(dmft::LiveObjectCount(), 0);
        EXPECT_EQ(g_lServerLocks, 0);
        EXPECT_EQ(g_lModuleObjects, 0);
        MFShutdown();  // lets queued work items go
        EXPECT_EQ(hvx::MediaObjectsAlive(), media_objects_);
    }

  private:
    int64_t media_objects_ = 0;
};

// Enables the module's provider with `level` and `flags` and captures its records until
// the end of the scope.
class TraceSession {
  public:
    TraceSession(UCHAR level, ULONG flags) {
        EXPECT_EQ(hvx::EnableTraceProvider(dmft::kTraceControlGuid, level, flags),
                  static_cast<ULONG>(ERROR_SUCCESS));
        hvx::StartTraceCapture();
    }
    ~TraceSession() {
        hvx::StopTraceCapture();
        hvx::DisableTraceProvider(dmft::kTraceControlGuid);
    }
    TraceSession(const TraceSession&) = delete;
    TraceSession& operator=(const TraceSession&) = delete;

    std::vector<hvx::TraceRecord> Take() { return hvx::TakeTraceCapture(); }
};

// A fresh registry folder for the scope; the process goes back to its default folder after.
class ScopedRegistryFolder {
  public:
    ScopedRegistryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dmft-reg-XXXXXX");
        char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        folder_ = pattern;
        hvx::SetRegistryDirectory(folder_);
    }
    ~ScopedRegistryFolder() {
        hvx::SetRegistryDirectory("");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ScopedRegistryFolder(const ScopedRegistryFolder&) = delete;
    ScopedRegistryFolder& operator=(const ScopedRegistryFolder&) = delete;

    const std::string& path() const { return folder_; }

  private:
    std::string folder_;
};

}  // namespace dmft_test
