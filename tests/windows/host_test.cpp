// The host environment every Windows test program of ours gives the module: the Windows 10
// declaration of the embedded manifest, and a failing case the runner must report as a
// failure (run on purpose by the runner's own test, never in the ordinary run).
#include <gtest/gtest.h>

#include <windows.h>

namespace {

TEST(WindowsHost, ManifestDeclaresWindows10) {
    // Without the manifest's supportedOS entry Windows (and Wine) answer 6.2, and the
    // module's build check would skip the platform policies.
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExW(&version)) << GetLastError();
#pragma GCC diagnostic pop
    EXPECT_EQ(version.dwMajorVersion, 10u);
    EXPECT_EQ(version.dwMinorVersion, 0u);
    EXPECT_GT(version.dwBuildNumber, 16299u);
}

TEST(WindowsHost, DISABLED_FailsOnPurpose) {
    ADD_FAILURE() << "deliberate failure: the runner must pass it on";
}

}  // namespace
