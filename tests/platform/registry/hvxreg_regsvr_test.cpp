// hvxreg regsvr: loads a module, calls its (un)registration entry point, reports the result.
#include "registry_fixture.h"
#include "subprocess.h"

namespace {

using hvx_test::Key;

// Runs hvxreg as a child process to register and unregister a module, then looks into the registry
// from the test process to see whether the module's entry point did its work. Both processes use
// the same registry folder, which Run passes in the environment; that is how a value written by
// the child becomes visible to Registered. Run returns the exit code and both output streams, so
// each test checks the message as well as the effect.
class HvxregRegsvrTest : public hvx_test::RegistryFixture {
  protected:
    struct Result {
        int exit_code = -1;
        std::string out;
        std::string err;
    };
    Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), HVXREG_PATH);
        // Assigned, not emplaced, so the fixture's folder replaces any folder named in a case's
        // environment.
        env["HVX_REGISTRY_DIR"] = registry_dir_;
        const std::string err_file = root_ + "/hvxreg.err";
        Result result;
        {
            hvx_test::Subprocess tool(args, env, {"HVX_REGISTRY_READONLY"}, err_file);
            tool.CloseStdin();
            // Reads to the end before waiting: a child that fills the pipe would otherwise block
            // and never exit.
            result.out = tool.ReadAll();
            result.exit_code = tool.Wait();
        }
        result.err = hvx_test::ReadFile(err_file);
        return result;
    }
    // Needs the key and the value in it. When the key does not open, the && stops before the
    // query, so an unopened key is not read.
    static bool Registered() {
        Key key;
        return RegOpenKeyExW(HKEY_CURRENT_USER, L"RegSvrTest", 0, KEY_READ, key.put()) ==
                   ERROR_SUCCESS &&
               Query(key, L"Registered").status == ERROR_SUCCESS;
    }
};

TEST_F(HvxregRegsvrTest, RegistersAndUnregisters) {
    const std::string module = REGSVR_MODULE;
    auto registered = Run({"regsvr", module});
    EXPECT_EQ(registered.exit_code, 0) << registered.err;
    EXPECT_EQ(registered.out, "DllRegisterServer in " + module + " succeeded (0x00000000).\n");
    EXPECT_TRUE(Registered());
    auto unregistered = Run({"regsvr", module, "/u"});
    EXPECT_EQ(unregistered.exit_code, 0) << unregistered.err;
    EXPECT_FALSE(Registered());
}

TEST_F(HvxregRegsvrTest, ReportsFailures) {
    const std::string module = REGSVR_MODULE;
    struct FailCase {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    };
    // The rows fail at three different stages: the entry point runs and returns E_FAIL
    // (0x80004005), the module cannot be loaded (126, ERROR_MOD_NOT_FOUND), and a library loads
    // but lacks the entry point.
    const FailCase cases[] = {
        {"entry point fails",
         {"regsvr", module},
         {{"HVX_TEST_REGSVR_FAIL", "1"}},
         "ERROR: DllRegisterServer in " + module + " failed: 0x80004005\n"},
        {"no such module",
         {"regsvr", "/nonexistent/module.so"},
         {},
         "ERROR: cannot load /nonexistent/module.so (error 126)\n"},
        {"no entry point",
         {"regsvr", HVX_PLATFORM_LIBRARY},
         {},
         std::string("ERROR: ") + HVX_PLATFORM_LIBRARY + " has no DllRegisterServer\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Run(c.args, c.env);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(Registered());
    }
}

}  // namespace
