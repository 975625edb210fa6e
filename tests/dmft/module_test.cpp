// The module's entry points, class factory, counters and self-registration, in process.
#include <gtest/gtest.h>

#include <string>

#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include "dmft_test_support.h"
#include "hvx/registry.h"
#include "hvx/trace_control.h"
#include "module/dllmain.h"
#include "registration_check.h"
#include "vendor/QvDMFTIL.h"

namespace {

using dmft_test::ModuleTest;
using Microsoft::WRL::ComPtr;

// A value no call writes, to see whether an out pointer was touched.
void* const kUntouched = reinterpret_cast<void*>(0x5A5A5A5A);

// Stands for a class the module does not serve. The row that uses it calls it different in the
// last byte only, so a comparison that stopped short of the last byte would hand out a factory and
// fail that row.
constexpr CLSID kOtherClass = {
    0x5E0C7A21, 0x94D3, 0x4B6F, {0xA1, 0x8E, 0x3C, 0x62, 0xD0, 0xF4, 0xB9, 0x18}};

using ClassObjectTest = ModuleTest;

// Each row asks for one pair of class and interface and then reads the two things a host relies
// on: the out pointer and the answer to DllCanUnloadNow. A living factory counts as one server
// lock, so a successful row goes from 0 to 1 and back to 0, while a refused row has to stay at 0.
TEST_F(ClassObjectTest, AnswersPerClassAndInterface) {
    struct Case {
        const char* name;
        CLSID clsid;
        IID iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"factory", CLSID_QvDMFTIL, IID_IClassFactory, S_OK},
        {"unknown", CLSID_QvDMFTIL, IID_IUnknown, S_OK},
        {"class differing in the last byte", kOtherClass, IID_IClassFactory,
         CLASS_E_CLASSNOTAVAILABLE},
        {"null class", GUID_NULL, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"interface of the transform", CLSID_QvDMFTIL, IID_IMFDeviceTransform, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each row, so that a null found after a refusal was written by the call
        // and is not left over from the row before.
        void* object = kUntouched;
        EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &object), c.expected);
        if (c.expected != S_OK) {
            EXPECT_EQ(object, nullptr);
            // In the last row the class is right and only the interface is wrong, so a factory may
            // exist for a moment. One left alive would show here as a lock count of 1 and keep the
            // module loaded for good.
            EXPECT_EQ(g_lServerLocks, 0);
            EXPECT_EQ(DllCanUnloadNow(), S_OK);
            // The remaining checks use the object, which a refused row does not have.
            continue;
        }
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(g_lServerLocks, 1);
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
        // The caller's reference is the only one, so this Release returns 0, destroys the factory
        // and takes its lock off the count. The cast holds for both successful rows, since
        // IClassFactory derives from IUnknown.
        EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u);
        EXPECT_EQ(g_lServerLocks, 0);
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }
}

TEST_F(ClassObjectTest, NullOutPointerIsRefused) {
    // Class and interface are both valid here, so the null pointer is the only reason left for the
    // refusal.
    EXPECT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(g_lServerLocks, 0);
}

TEST_F(ClassObjectTest, FactoryAnswersOnlyItsInterfaces) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_PPV_ARGS(&factory)), S_OK);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(factory.As(&unknown), S_OK);
    EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(factory.Get()));
    void* other = kUntouched;
    // The refusal must replace the marker value with null, as COM asks of a failed QueryInterface;
    // a caller that skips the result then cannot use a stale pointer.
    EXPECT_EQ(factory->QueryInterface(IID_IMFTransform, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
}

// Follows one count through two factories: the first adds 1, two locks make 3, one unlock makes 2.
// Destroying that factory leaves 1, the second factory makes 2, its unlock 1, and its own end 0.
TEST_F(ClassObjectTest, LocksKeepTheModuleUntilEveryOneIsReleased) {
    {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_PPV_ARGS(&factory)), S_OK);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        EXPECT_EQ(g_lServerLocks, 2);  // the factory and one lock
    }
    // The lock outlives the factory that took it, because the count belongs to the module and not
    // to the factory object.
    EXPECT_EQ(g_lServerLocks, 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_PPV_ARGS(&factory)), S_OK);
    // A different factory may give back the lock, for the same reason.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    // The factory counts as a lock itself, so it has to go before the count can read 0.
    factory.Reset();
    EXPECT_EQ(g_lServerLocks, 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, CreateInstanceRefusals) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_PPV_ARGS(&factory)), S_OK);
    ComPtr<IClassFactory> outer;  // any object will do as an outer one
    ASSERT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_PPV_ARGS(&outer)), S_OK);
    struct Case {
        const char* name;
        IUnknown* outer;
        IID iid;
        bool outPointer;
        HRESULT expected;
    };
    const Case cases[] = {
        {"aggregation", outer.Get(), IID_IMFDeviceTransform, true, CLASS_E_NOAGGREGATION},
        {"interface the transform lacks", nullptr, IID_IClassFactory, true, E_NOINTERFACE},
        {"null out pointer", nullptr, IID_IMFDeviceTransform, false, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = kUntouched;
        // Only the third row passes null for the out pointer; its class, interface and outer
        // object are otherwise acceptable, so E_POINTER can come from nothing else.
        EXPECT_EQ(factory->CreateInstance(c.outer, c.iid, c.outPointer ? &object : nullptr),
                  c.expected);
        // In the null row the variable's address was never passed on, so it still holds the marker
        // and says nothing about the call.
        if (c.outPointer) {
            EXPECT_EQ(object, nullptr);
        }
        EXPECT_EQ(g_lModuleObjects, 0);  // nothing lasting was created
    }
}

// Two counters keep the module loaded: factories and locks go into g_lServerLocks, transforms into
// g_lModuleObjects. Either one above 0 makes DllCanUnloadNow answer S_FALSE.
TEST_F(ClassObjectTest, TransformKeepsTheModuleLoaded) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_PPV_ARGS(&factory)), S_OK);
    ComPtr<IMFDeviceTransform> transform;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&transform)), S_OK);
    // With the factory gone first, the S_FALSE below can be due to the transform alone.
    factory.Reset();
    EXPECT_EQ(g_lServerLocks, 0);
    EXPECT_EQ(g_lModuleObjects, 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(transform.Reset(), 0u);
    EXPECT_EQ(g_lModuleObjects, 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

using EntryPointTest = ModuleTest;

// How many registrations of the module's provider the trace controller holds.
size_t ProviderRegistrations() {
    size_t count = 0;
    // Counts matches instead of stopping at the first, so that a provider registered twice shows
    // as 2.
    for (const hvx::TraceProviderInfo& info : hvx::ListTraceProviders()) {
        count += info.control_guid == dmft::kTraceControlGuid ? 1 : 0;
    }
    return count;
}

TEST_F(EntryPointTest, AttachRegistersTheProviderAndDetachRemovesIt) {
    EXPECT_EQ(g_hModule, dmft_test::ExecutableModule());
    EXPECT_EQ(ProviderRegistrations(), 1u);
    // Thread notices come for each thread of the host, so they must leave the one registration as
    // it is; only the process notices add or remove it.
    EXPECT_TRUE(DllMain(g_hModule, DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(DllMain(g_hModule, DLL_THREAD_DETACH, nullptr));
    EXPECT_EQ(ProviderRegistrations(), 1u);
    EXPECT_TRUE(DllMain(g_hModule, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(ProviderRegistrations(), 0u);
    EXPECT_FALSE(dmft::TraceProviderRegistered());
    // Loading again registers again, once.
    EXPECT_TRUE(DllMain(g_hModule, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(ProviderRegistrations(), 1u);
}

// Self-registration into a fresh registry, with the test executable standing in for the
// module file.
class RegistrationTest : public ModuleTest {
  protected:
    // A null module handle asks for the running executable's own path. The returned length leaves
    // out the terminator, so it can size the string directly. On failure it is 0: the expectation
    // is recorded and an empty path is returned.
    std::wstring ExecutablePath() {
        WCHAR path[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        EXPECT_GT(length, 0u);
        return std::wstring(path, length);
    }

    // GoogleTest builds a new fixture for each test, so each one gets its own folder. As a member
    // it exists before SetUp runs and lasts until after TearDown.
    dmft_test::ScopedRegistryFolder registry_;
};

TEST_F(RegistrationTest, WritesTheServerKeysAndAgainTheSame) {
    EXPECT_EQ(DllRegisterServer(), S_OK);
    dmft_test::ExpectRegistered(ExecutablePath());
    EXPECT_EQ(DllRegisterServer(), S_OK);
    dmft_test::ExpectRegistered(ExecutablePath());
}

TEST_F(RegistrationTest, LastErrorLeftByEarlierCallsDoesNotFailIt) {
    // Registry functions return their status and need not clear the last error, so code that asked
    // GetLastError after a successful call would pick up this old value and report a failure.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DllRegisterServer(), S_OK);
    dmft_test::ExpectRegistered(ExecutablePath());
}

TEST_F(RegistrationTest, ModulePathFailureKeepsWhatWasWritten) {
    // The class key and its name are written before the module's path is asked for, so they stay
    // behind when that lookup fails; the server key, which comes later, is never created.
    g_hModule = reinterpret_cast<HMODULE>(0x1234);  // names no loaded module
    EXPECT_EQ(DllRegisterServer(), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    // g_hModule is global, so it is put back before the checks, whatever they find.
    g_hModule = dmft_test::ExecutableModule();
    dmft_test::ExpectKeyShape(dmft_test::kClassKey, 1, 0);
    dmft_test::ExpectStringValue(dmft_test::kClassKey, nullptr, L"QvDMFTIL");
    EXPECT_FALSE(dmft_test::MachineKeyExists(dmft_test::kServerKey));
}

TEST_F(RegistrationTest, WithoutAModuleHandleNothingIsWritten) {
    // Windows reads a null handle as the executable itself, so the path lookup would succeed with
    // it. The handle therefore has to be refused before the first key is written.
    g_hModule = nullptr;
    EXPECT_EQ(DllRegisterServer(), E_UNEXPECTED);
    g_hModule = dmft_test::ExecutableModule();
    EXPECT_FALSE(dmft_test::MachineKeyExists(dmft_test::kClassKey));
}

TEST_F(RegistrationTest, ReadOnlyMachineHiveIsAccessDenied) {
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, true);
    // This is Win32 error 5, access denied, in its HRESULT form.
    EXPECT_EQ(DllRegisterServer(), static_cast<HRESULT>(0x80070005u));
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, false);
    EXPECT_FALSE(dmft_test::MachineKeyExists(dmft_test::kClassKey));
}

// Takes unregistration through an empty registry, a locked one and a writable one. The answer is
// S_OK each time, so only the key checks tell whether the tree is really gone: it is still there
// after the locked attempt and absent after the last.
TEST_F(RegistrationTest, UnregisterRemovesTheTreeAndNeverFails) {
    EXPECT_EQ(DllUnregisterServer(), S_OK);  // nothing registered
    ASSERT_EQ(DllRegisterServer(), S_OK);
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, true);
    EXPECT_EQ(DllUnregisterServer(), S_OK);  // a denied deletion is still a success
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, false);
    EXPECT_TRUE(dmft_test::MachineKeyExists(dmft_test::kServerKey));
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_FALSE(dmft_test::MachineKeyExists(dmft_test::kClassKey));
}

}  // namespace
