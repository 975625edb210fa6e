// COM activation through registration keys in a temporary registry, and the unloading of
// servers by CoFreeUnusedLibraries.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "hvx/registry.h"
#include "hvx/system.h"
#include "hvx/text.h"
#include "objbase.h"
#include "test_hooks.h"
#include "test_module.h"
#include "winreg.h"
#include "wrl/client.h"

namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;

namespace {

// RTLD_NOLOAD makes dlopen return a handle only when the library is already in the process, so the
// probe itself can never load it. A successful probe still adds a reference.
bool IsMapped(const char* path) {
    void* dl = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (dl != nullptr) {
        // Gives back the reference the probe took; without it every positive answer would pin the
        // module and the later unload checks would fail. The handle is only compared with null
        // afterwards.
        dlclose(dl);
    }
    return dl != nullptr;
}

// Builds the key path from the braced text of the id, giving Software\Classes\CLSID\{...}. The
// hive is left out so that the same path serves both the machine's and the user's registrations.
std::wstring ClassKey(REFCLSID clsid) {
    WCHAR text[CHARS_IN_GUID];
    StringFromGUID2(clsid, text, CHARS_IN_GUID);
    return std::wstring(L"Software\\Classes\\CLSID\\") + text;
}

// An outer object for aggregation requests that the server must refuse without using it.
class NeverCalledUnknown final : public IUnknown {
  public:
    // Clears the out pointer as COM requires of a failed query, but the recorded failure is what
    // matters: a server that refuses aggregation must not touch the outer object at all.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        ADD_FAILURE() << "outer object used";
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count is a constant because the object lives on the test's stack and is never freed
    // through Release.
    ULONG STDMETHODCALLTYPE AddRef() override {
        ADD_FAILURE() << "outer object used";
        return 1;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        ADD_FAILURE() << "outer object used";
        return 1;
    }
};

// Gives each test an empty registry folder and fresh hook counters, then checks afterwards that no
// server outlived the test.
class ActivationTest : public testing::Test {
  protected:
    void SetUp() override {
        // The counters outlive a single test, so they are cleared before anything can load the
        // module.
        hooks_->Reset();
        // The process id keeps concurrent runs apart, and the test name keeps tests of one run
        // apart.
        folder_ = fs::temp_directory_path() /
                  ("hvx_activation_" + std::to_string(getpid()) + "_" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed earlier run with the same process id could have left keys behind, and these
        // would turn up as registrations here.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        hvx::SetRegistryDirectory(folder_.string());
    }

    void TearDown() override {
        // The test body's smart pointers are already destroyed here, so one pass is enough to
        // unload any server that agrees to go.
        CoFreeUnusedLibraries();
        EXPECT_FALSE(IsMapped(HVX_TEST_MODULE)) << "a test left a server alive";
        // Also holds for tests that load nothing, where both counts are equal without any call.
        EXPECT_EQ(hooks_->attach_calls, hooks_->detach_calls);
        // The registry is pointed elsewhere before the folder it used is deleted.
        hvx::SetRegistryDirectory("");
        fs::remove_all(folder_);
    }

    // Writes InProcServer32 for clsid; a null path writes the key without a default value.
    // `root` is the hive whose classes hold the registration.
    static void Register(REFCLSID clsid, const wchar_t* path, DWORD type = REG_SZ,
                         HKEY root = HKEY_LOCAL_MACHINE) {
        HKEY key = nullptr;
        // A failed ASSERT leaves only Register, not the test that called it; the activation checks
        // in the test then fail in turn.
        ASSERT_EQ(RegCreateKeyExW(root, (ClassKey(clsid) + L"\\InProcServer32").c_str(), 0, nullptr,
                                  0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // A null path and an empty one are different cases: null leaves the default value absent,
        // while an empty string stores a value holding just the terminator.
        if (path != nullptr) {
            const std::wstring value = path;
            // The size is in bytes and includes the terminator, so a path of 10 characters is
            // written as 11 * sizeof(WCHAR) bytes.
            EXPECT_EQ(
                RegSetValueExW(key, nullptr, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }

    static void RegisterTestModule(REFCLSID clsid) { Register(clsid, kModule.c_str()); }

    static inline const std::wstring kModule = hvx::Utf8ToWide(HVX_TEST_MODULE);
    // The counters are read after the module has been unmapped, so they must live outside it.
    TestModuleHooks* hooks_ = HvxTestModuleHooks();
    fs::path folder_;
};

TEST_F(ActivationTest, CreatesThroughTheRegistrationAndKeepsTheServerLoaded) {
    RegisterTestModule(CLSID_TestCounter);
    ComPtr<ITestCounter> first;
    ASSERT_EQ(
        CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&first)),
        S_OK);
    EXPECT_EQ(first->Increment(), 1);
    EXPECT_EQ(first->LiveObjects(), 1) << "the factory is gone once CoCreateInstance returns";
    // CLSCTX_ALL includes the in-process context, so the same registration answers the wider
    // request.
    ComPtr<ITestCounter> second;
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&second)),
              S_OK);
    // A result of 1 shows a new object with its own count, not the first object handed out again.
    EXPECT_EQ(second->Increment(), 1);
    // Two activations share one load of the module.
    EXPECT_EQ(hooks_->attach_calls, 1);

    first.Reset();
    second.Reset();
    EXPECT_TRUE(IsMapped(HVX_TEST_MODULE)) << "servers stay until CoFreeUnusedLibraries";
    EXPECT_EQ(hooks_->detach_calls, 0);
    CoFreeUnusedLibraries();
    EXPECT_EQ(hooks_->detach_calls, 1);
    EXPECT_FALSE(IsMapped(HVX_TEST_MODULE));
}

TEST_F(ActivationTest, TheUsersRegistrationComesBeforeTheMachines) {
    const CLSID user_only = hvx::MakeGuid("{0F3E8D1C-6B2A-4C59-8E7D-1A2B3C4D5E80}");
    // The machine's entry names a file that does not exist, so the activation below can succeed
    // only if the user's entry is chosen.
    Register(CLSID_TestCounter, L"/nonexistent/server.so");
    Register(CLSID_TestCounter, kModule.c_str(), REG_SZ, HKEY_CURRENT_USER);
    Register(user_only, kModule.c_str(), REG_SZ, HKEY_CURRENT_USER);
    ComPtr<ITestCounter> counter;
    EXPECT_EQ(
        CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&counter)),
        S_OK);
    // The user's registration of another class names the module, which does not serve it.
    ComPtr<IUnknown> other;
    // The error comes from the server and not from the registry: a lookup that missed the user's
    // hive would give REGDB_E_CLASSNOTREG instead.
    EXPECT_EQ(CoCreateInstance(user_only, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&other)),
              CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(ActivationTest, UnloadsExactlyWhenTheServerAgrees) {
    RegisterTestModule(CLSID_TestCounter);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(
        CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)),
        S_OK);
    ComPtr<ITestCounter> counter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&counter)), S_OK);

    // Each step changes what keeps the server alive, runs an unload pass and compares the total
    // number of detach calls since the test began.
    struct Step {
        const char* label;
        std::function<void()> change;
        int detach_calls;
    };
    // The steps build on each other and cannot be reordered: object, factory and lock are dropped
    // one by one until nothing holds the server.
    const Step steps[] = {
        {"factory and object alive", [] {}, 0},
        {"object alive", [&] { factory.Reset(); }, 0},
        {"server locked",
         [&] {
             // The previous step released the factory, so a new one is fetched to reach
             // LockServer.
             ComPtr<IClassFactory> f;
             ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr,
                                        IID_PPV_ARGS(&f)),
                       S_OK);
             EXPECT_EQ(f->LockServer(TRUE), S_OK);
             factory = f;
             // Once the object and all factory pointers are gone, the lock alone must keep the
             // server loaded through the next pass.
             counter.Reset();
             factory.Reset();
         },
         0},
        {"unlocked",
         [&] {
             ComPtr<IClassFactory> f;
             ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr,
                                        IID_PPV_ARGS(&f)),
                       S_OK);
             EXPECT_EQ(f->LockServer(FALSE), S_OK);  // the lock taken in the previous step
         },
         1},
        {"nothing left to free", [] {}, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        // The first argument is the unload delay; zero asks for unloading in this very pass, which
        // the expected counts rely on.
        CoFreeUnusedLibrariesEx(0, 0);
        EXPECT_EQ(hooks_->detach_calls, step.detach_calls);
    }
    // Fetching the factory again in later steps found the server still loaded, so it was attached
    // just once.
    EXPECT_EQ(hooks_->attach_calls, 1);
}

TEST_F(ActivationTest, Failures) {
    const std::wstring plain = hvx::Utf8ToWide(HVX_PLAIN_MODULE);
    const CLSID unregistered = hvx::MakeGuid("{0F3E8D1C-6B2A-4C59-8E7D-1A2B3C4D5E6F}");
    const CLSID no_default = hvx::MakeGuid("{0F3E8D1C-6B2A-4C59-8E7D-1A2B3C4D5E70}");
    const CLSID empty_default = hvx::MakeGuid("{0F3E8D1C-6B2A-4C59-8E7D-1A2B3C4D5E71}");
    const CLSID missing_file = hvx::MakeGuid("{0F3E8D1C-6B2A-4C59-8E7D-1A2B3C4D5E72}");
    const CLSID plain_module = hvx::MakeGuid("{0F3E8D1C-6B2A-4C59-8E7D-1A2B3C4D5E73}");
    const CLSID binary_default = hvx::MakeGuid("{0F3E8D1C-6B2A-4C59-8E7D-1A2B3C4D5E74}");
    RegisterTestModule(CLSID_TestCounter);
    // The key is valid, but the module does not serve this class, so the refusal has to come from
    // the module itself.
    RegisterTestModule(CLSID_TestMissing);
    Register(no_default, nullptr);
    Register(empty_default, L"");
    Register(missing_file, L"/nonexistent/server.so");
    Register(plain_module, plain.c_str());
    // The path is the working one and only the value type is wrong, which ties the expected error
    // to the type check.
    Register(binary_default, kModule.c_str(), REG_BINARY);

    NeverCalledUnknown outer_object;
    IUnknown* outer = &outer_object;
    struct Case {
        const char* label;
        CLSID clsid;
        IUnknown* outer;
        DWORD context;
        IID iid;
        HRESULT hr;
    };
    // The rows fail at successive stages: registry lookup, loading, finding the export, the class,
    // the interface. The aggregation row asks for IID_IUnknown, the one interface allowed with an
    // outer object, so the refusal concerns aggregation itself.
    const Case cases[] = {
        {"not registered", unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"no default value", no_default, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"empty default value", empty_default, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"default value not text", binary_default, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
         REGDB_E_READREGDB},
        {"module file missing", missing_file, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"no DllGetClassObject", plain_module, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
         CO_E_ERRORINDLL},
        {"class the module does not serve", CLSID_TestMissing, nullptr, CLSCTX_INPROC_SERVER,
         IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {"interface the object lacks", CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER,
         IID_IClassFactory, E_NOINTERFACE},
        {"aggregation", CLSID_TestCounter, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
         CLASS_E_NOAGGREGATION},
        {"out-of-process only", CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from a non-null value proves that each failure writes null, not merely that it
        // leaves the pointer alone.
        void* object = &object;  // garbage the call must clear
        EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object), c.hr);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(
        CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
        E_POINTER);
    EXPECT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               nullptr),
              E_POINTER);
    EXPECT_FALSE(IsMapped(HVX_PLAIN_MODULE)) << "a module without the export is not kept";
    // Several rows reach the test module, yet it is loaded once and stays until TearDown runs its
    // unload pass.
    EXPECT_EQ(hooks_->attach_calls, 1);
}

TEST_F(ActivationTest, ServerRefusingToInitialise) {
    RegisterTestModule(CLSID_TestCounter);
    hooks_->attach_result = FALSE;
    void* object = &object;
    EXPECT_EQ(
        CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
        HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(object, nullptr);
    // A refused attach is still followed by one detach call, which also keeps the two counters
    // equal for TearDown.
    EXPECT_EQ(hooks_->detach_calls, 1);
}

TEST_F(ActivationTest, ExpandableModulePath) {
    const std::string module = HVX_TEST_MODULE;
    const size_t slash = module.rfind('/');
    setenv("HVX_TEST_SERVER_DIR", module.substr(0, slash).c_str(), 1);
    // The slash stays with the file name: /a/b/m.so becomes %HVX_TEST_SERVER_DIR%/m.so, with /a/b
    // in the variable.
    const std::wstring value = L"%HVX_TEST_SERVER_DIR%" + hvx::Utf8ToWide(module.substr(slash));
    // The type REG_EXPAND_SZ marks the value as holding variables to expand before the path is
    // loaded.
    Register(CLSID_TestCounter, value.c_str(), REG_EXPAND_SZ);
    ComPtr<ITestCounter> counter;
    EXPECT_EQ(
        CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&counter)),
        S_OK);
    // The variable is needed only while the activation reads the path, and removing it keeps it
    // from later tests.
    unsetenv("HVX_TEST_SERVER_DIR");
}

TEST_F(ActivationTest, ServerRegistersAndUnregistersItself) {
    HMODULE module = LoadLibraryW(kModule.c_str());
    ASSERT_NE(module, nullptr);
    auto register_server =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    auto unregister_server =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
    ASSERT_NE(register_server, nullptr);
    ASSERT_NE(unregister_server, nullptr);
    ASSERT_EQ(register_server(), S_OK);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            (ClassKey(CLSID_TestCounter) + L"\\InProcServer32").c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    WCHAR value[PATH_MAX];
    DWORD size = sizeof(value);
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    char canonical[PATH_MAX];
    // The server registers its resolved path, so the build's path must go through realpath before
    // the two can be compared.
    ASSERT_NE(realpath(HVX_TEST_MODULE, canonical), nullptr);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(hvx::WideToUtf8(value), canonical);
    // The previous query replaced size with the length of the path, so the full capacity is
    // restored before the buffer is reused.
    size = sizeof(value);
    ASSERT_EQ(RegQueryValueExW(key, L"ThreadingModel", nullptr, &type,
                               reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(value), L"Both");
    RegCloseKey(key);

    ComPtr<ITestCounter> counter;
    EXPECT_EQ(
        CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&counter)),
        S_OK);
    EXPECT_EQ(hooks_->attach_calls, 1) << "activation reuses the module loaded by hand";
    counter.Reset();

    // The module is still loaded at this point, so the failure that follows shows that activation
    // consults the registry again each time.
    ASSERT_EQ(unregister_server(), S_OK);
    EXPECT_EQ(
        CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&counter)),
        REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(FreeLibrary(module));
    // FreeLibrary drops the reference from LoadLibraryW; the one activation took remains until the
    // pass in TearDown.
    EXPECT_EQ(hooks_->detach_calls, 0) << "activation still holds it";
}

}  // namespace
