// QvDMFTIL.dll as Windows meets it: loaded from its file, registered into the machine's
// registry, activated through COM, asked for its interfaces, its class factory and its
// unload answer, and unloaded. Windows API only; runs under Wine, in a fresh prefix.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <windows.h>

#include <objbase.h>

#include "device_transform.h"
#include "loaded_module.h"
#include "module_path.h"
#include "registration_check.h"

namespace {

using namespace wintest;

// A multithreaded apartment and the module loaded for each test. Every test must leave
// nothing of the module alive: the module then agrees to be unloaded, and is gone once we
// and COM have let go of it.
class ModuleTest : public ::testing::Test {
  protected:
    // S_OK is demanded, not just success: S_FALSE would mean this thread was already initialised,
    // so an earlier test had left its CoInitializeEx unbalanced.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        module_ = std::make_unique<LoadedModule>();
        // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
        // both the pointer and Complete() before it calls into the module.
        ASSERT_TRUE(module_->Complete()) << "LoadLibraryW/GetProcAddress: " << GetLastError();
    }

    // The order matters. The module is asked while its code is still mapped, then our own load is
    // given back, then COM lets go of its load, and only after that can the module be expected to
    // be gone.
    void TearDown() override {
        if (module_ != nullptr && module_->Complete()) {
            EXPECT_EQ(module_->canUnloadNow(), S_OK) << "a factory, lock or transform lives on";
        }
        if (module_ != nullptr) {
            EXPECT_TRUE(module_->Free());
            module_.reset();
        }
        // Leaving the apartment makes COM free the in-process servers it loaded for
        // CoCreateInstance. Checked any earlier, ModuleLoaded() could still see COM's hold on the
        // DLL.
        CoUninitialize();
        EXPECT_FALSE(ModuleLoaded());
    }

    // The assertion leaves only this helper, not the calling test. After a failed registration the
    // test goes on to its CoCreateInstance call, which has its own check.
    void Register() { ASSERT_EQ(module_->registerServer(), S_OK); }

    // Uses EXPECT because googletest's ASSERT macros return void and cannot stand in a function
    // with a result. A failure is recorded and the caller carries on, so tests assert on the
    // returned Ref before they use it.
    Ref<IClassFactory> Factory() {
        Ref<IClassFactory> factory;
        EXPECT_EQ(module_->getClassObject(kTransformClass, kIClassFactory, factory.PutVoid()), S_OK);
        return factory;
    }

    // Tests that free the module themselves put a newly loaded one here before they end, so that
    // TearDown has a module to question and free.
    std::unique_ptr<LoadedModule> module_;
};

// --- Registration ---

TEST_F(ModuleTest, RegistrationWritesTheServerKeysAndUnregistrationRemovesThem) {
    // The second round registers over keys that already exist: it must succeed and leave the same
    // entries as the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "registration " << round + 1);
        EXPECT_EQ(module_->registerServer(), S_OK);
        dmft_test::ExpectRegistered(TestModulePath());
    }
    // The second round finds nothing left to remove, and that must count as success too.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "unregistration " << round + 1);
        EXPECT_EQ(module_->unregisterServer(), S_OK);
        EXPECT_FALSE(dmft_test::MachineKeyExists(dmft_test::kClassKey));
    }
    // The classes key above ours is the machine's, not ours to remove.
    EXPECT_TRUE(dmft_test::MachineKeyExists(L"Software\\Classes\\CLSID"));
}

// Reads the number of subkeys of `key`.
DWORD SubkeyCount(HKEY key) {
    // Stays 0 if the query fails. The failed expectation still marks the test, so a count of 0
    // from a broken query cannot pass unnoticed.
    DWORD subkeys = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    return subkeys;
}

TEST_F(ModuleTest, RegistrationWithoutWriteAccessIsRefusedAndWritesNothing) {
    // The machine's keys stand in for a key this process may only read: HKLM is redirected
    // to an empty key opened for reading, so the module's create calls meet a handle
    // without the right to create subkeys.
    HKEY scratch = nullptr;
    // This handle keeps full rights to the same key that is opened read-only below. Through it the
    // test can count subkeys and remove the probe, whatever the read-only handle is refused.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\HvxReadOnlyMachine", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &scratch, nullptr),
              ERROR_SUCCESS);
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\HvxReadOnlyMachine", 0, KEY_READ,
                            &readOnly),
              ERROR_SUCCESS);
    // Undoes the setup on each way out of the test: the normal end, a failed ASSERT and
    // GTEST_SKIP, which all return from the body. It is declared once both handles are open, so it
    // has no invalid handle to close.
    struct Cleanup {
        HKEY scratch;
        HKEY readOnly;
        ~Cleanup() {
            // A null key restores the default mapping. This comes first, so that HKLM no longer
            // refers to the scratch key when its handles are closed and the key is deleted;
            // repeating it after the test's own restore changes nothing.
            RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
            RegCloseKey(readOnly);
            RegCloseKey(scratch);
            EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\HvxReadOnlyMachine"),
                      ERROR_SUCCESS);
        }
    } cleanup{scratch, readOnly};

    // Windows refuses a subkey through a handle without KEY_CREATE_SUB_KEY.
    HKEY probe = nullptr;
    // The platform is tried directly before HKLM is redirected. If the read-only handle let a
    // subkey through, a successful registerServer() would say nothing about the module.
    const LSTATUS probeStatus = RegCreateKeyExW(readOnly, L"Probe", 0, nullptr, 0, KEY_ALL_ACCESS,
                                                nullptr, &probe, nullptr);
    if (probeStatus == ERROR_SUCCESS) {
        RegCloseKey(probe);
        EXPECT_EQ(RegDeleteKeyW(scratch, L"Probe"), ERROR_SUCCESS);
        // Only Wine may take the skip. On Windows a subkey created here fails the test, because
        // the premise of the test would be wrong.
        ASSERT_TRUE(RunningUnderWine()) << "a read-only handle created a subkey";
        GTEST_SKIP() << "Wine difference: RegCreateKeyExW creates a subkey through a handle opened "
                        "with KEY_READ only (Windows answers ERROR_ACCESS_DENIED), so a machine "
                        "key without write access cannot be imitated under Wine";
    }
    ASSERT_EQ(probeStatus, ERROR_ACCESS_DENIED);

    // The redirection holds for the whole process, so it encloses just the one call. The result is
    // kept in a variable and judged after HKLM is back, because the last check must look at the
    // real machine key.
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, readOnly), ERROR_SUCCESS);
    const HRESULT result = module_->registerServer();
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);

    // ERROR_ACCESS_DENIED is 5, so the expected result is 0x80070005: the module has to pass on
    // the registry's own error and not a general failure.
    EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // Both handles name the same key, so a count of zero shows that no part of the registration
    // was left behind.
    EXPECT_EQ(SubkeyCount(scratch), 0u);
    EXPECT_FALSE(dmft_test::MachineKeyExists(dmft_test::kClassKey));
}

// --- Class factory ---

struct ClassObjectCase {
    // Shown by SCOPED_TRACE, so that a failure names its row.
    const char* what;
    const CLSID* clsid;
    const IID* iid;
    // Also selects the checks: S_OK rows must give a living object, and the others must give null
    // and leave nothing alive.
    HRESULT expected;
};

TEST_F(ModuleTest, ClassObjectAnswersOnlyItsClassAndTheFactoryInterfaces) {
    // The rows keep the two reasons for refusal apart. The right class with a foreign interface
    // gives E_NOINTERFACE, while a wrong class gives CLASS_E_CLASSNOTAVAILABLE even for an
    // interface the factory does have.
    const ClassObjectCase cases[] = {
        {"factory as IClassFactory", &kTransformClass, &kIClassFactory, S_OK},
        {"factory as IUnknown", &kTransformClass, &kIUnknown, S_OK},
        {"factory as a transform", &kTransformClass, &kIMFTransform, E_NOINTERFACE},
        {"factory as the device transform", &kTransformClass, &kIMFDeviceTransform, E_NOINTERFACE},
        {"other class", &kOtherClass, &kIClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"other class as IUnknown", &kOtherClass, &kIUnknown, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const ClassObjectCase& row : cases) {
        SCOPED_TRACE(row.what);
        // Starts as a non-null marker. A null afterwards proves that the module cleared the
        // pointer, as COM requires on failure, and did not merely leave it alone.
        IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_EQ(module_->getClassObject(*row.clsid, *row.iid, reinterpret_cast<void**>(&object)),
                  row.expected);
        if (row.expected != S_OK) {
            EXPECT_EQ(object, nullptr);
            EXPECT_EQ(module_->canUnloadNow(), S_OK) << "a refused factory must not live on";
            continue;
        }
        ASSERT_NE(object, nullptr);
        // The factory is the only object alive, so it alone must hold the module. Release()
        // returning 0 then shows that the call handed out exactly one reference.
        EXPECT_EQ(module_->canUnloadNow(), S_FALSE);
        EXPECT_EQ(object->Release(), 0u);
        EXPECT_EQ(module_->canUnloadNow(), S_OK);
    }
}

TEST_F(ModuleTest, FactoryCountsItsReferencesAndAnswersOnlyItsInterfaces) {
    Ref<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    // The Ref from Factory() holds the first reference, so AddRef gives 2 and Release returns to
    // 1.
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(factory->QueryInterface(kIUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // Compared as raw addresses: IUnknown and IClassFactory must be the same pointer. The query
    // raised the count to 2, so the Release below leaves 1.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(factory.Get()));
    EXPECT_EQ(unknown->Release(), 1u);

    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->QueryInterface(kIMFTransform, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Reaching 0 also proves that the refused query took no reference.
    EXPECT_EQ(factory.Reset(), 0u);
}

TEST_F(ModuleTest, FactoryCreatesTransformsButNoAggregatesAndNoOtherInterfaces) {
    Ref<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);

    // Any outer object is refused: the transform cannot be aggregated.
    void* aggregate = nullptr;
    // The factory serves merely as a convenient non-null outer object. IUnknown is the interface
    // COM demands when aggregating, so the refusal can only be about the outer object.
    EXPECT_EQ(factory->CreateInstance(factory.Get(), kIUnknown, &aggregate), CLASS_E_NOAGGREGATION);

    EXPECT_EQ(factory->CreateInstance(nullptr, kIMFDeviceTransform, nullptr), E_POINTER);

    // A transform asked for an interface it lacks is destroyed at once.
    void* wrong = reinterpret_cast<void*>(0x1);
    // The factory itself has IClassFactory but the transform does not, so this fails only if the
    // new transform is the one asked.
    EXPECT_EQ(factory->CreateInstance(nullptr, kIClassFactory, &wrong), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    // The factory's count falls to 0 and the module agrees to unload, so none of the three failed
    // creations left a reference or a transform behind.
    EXPECT_EQ(factory.Reset(), 0u);
    EXPECT_EQ(module_->canUnloadNow(), S_OK);

    // A transform keeps the module loaded after its factory has gone.
    factory = Factory();
    Ref<IMFDeviceTransform> transform;
    ASSERT_EQ(factory->CreateInstance(nullptr, kIMFDeviceTransform, transform.PutVoid()), S_OK);
    EXPECT_EQ(factory.Reset(), 0u);
    // The factory is already gone, so S_FALSE can come only from the transform.
    EXPECT_EQ(module_->canUnloadNow(), S_FALSE);
    EXPECT_EQ(transform.Reset(), 0u);
    EXPECT_EQ(module_->canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, ServerLocksKeepTheModuleUntilEachIsRemoved) {
    {
        // Two locks and one unlock leave a count of 1. The factory is released at the end of this
        // block, so the S_FALSE that follows is owed to the lock alone.
        Ref<IClassFactory> factory = Factory();
        ASSERT_TRUE(factory);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    }
    EXPECT_EQ(module_->canUnloadNow(), S_FALSE) << "one lock is left";
    {
        Ref<IClassFactory> factory = Factory();
        EXPECT_EQ(module_->canUnloadNow(), S_FALSE);
        // The last lock is removed through a different factory than the one that set it: the count
        // belongs to the module, not to a factory object.
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        EXPECT_EQ(module_->canUnloadNow(), S_FALSE) << "the factory itself still lives";
    }
    EXPECT_EQ(module_->canUnloadNow(), S_OK);
}

// --- The transform through COM ---

struct InterfaceCase {
    // Used only as the trace text of a failing row.
    const char* name;
    const IID* iid;
};

// Shared by the activation test and the identity test, so an interface added to the transform
// needs just one new row here.
constexpr InterfaceCase kTransformInterfaces[] = {
    {"IUnknown", &kIUnknown},
    {"IMFDeviceTransform", &kIMFDeviceTransform},
    {"IMFMediaEventGenerator", &kIMFMediaEventGenerator},
    {"IMFShutdown", &kIMFShutdown},
    {"IMFTransform", &kIMFTransform},
    {"IKsControl", &kIKsControl},
    {"IMFRealTimeClientEx", &kIMFRealTimeClientEx},
    {"IMFSampleAllocatorControl", &kIMFSampleAllocatorControl},
};

// Interfaces the transform must refuse. IClassFactory belongs to its factory, and IMFAttributes to
// the store that GetAttributes returns, not to the transform itself; the last row is a class id
// and names no interface at all.
constexpr InterfaceCase kForeignInterfaces[] = {
    {"IClassFactory", &kIClassFactory},
    {"IMFAttributes", &kIMFAttributes},
    {"IMFMediaType", &kIMFMediaType},
    {"IMFSample", &kIMFSample},
    {"other class id", &kOtherClass},
};

TEST_F(ModuleTest, CoCreateInstanceGivesATransformForEachOfItsInterfaces) {
    Register();
    // Each row activates a new transform, so every interface is tried as the first one requested
    // and not merely reached by a later query.
    for (const InterfaceCase& row : kTransformInterfaces) {
        SCOPED_TRACE(row.name);
        IUnknown* object = nullptr;
        ASSERT_EQ(CoCreateInstance(kTransformClass, nullptr, CLSCTX_INPROC_SERVER, *row.iid,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        ASSERT_NE(object, nullptr);
        // COM loads the same DLL file that module_ holds, and a process maps a file once, so this
        // export sees the objects that COM created.
        EXPECT_EQ(module_->canUnloadNow(), S_FALSE);
        EXPECT_EQ(object->Release(), 0u);
        EXPECT_EQ(module_->canUnloadNow(), S_OK);
    }
    for (const InterfaceCase& row : kForeignInterfaces) {
        SCOPED_TRACE(row.name);
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(kTransformClass, nullptr, CLSCTX_INPROC_SERVER, *row.iid, &object),
                  E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(module_->canUnloadNow(), S_OK) << "the refused transform must be gone";
    }
    // Registry entries outlive the process, so the test takes its own away again.
    EXPECT_EQ(module_->unregisterServer(), S_OK);
}

TEST_F(ModuleTest, EveryInterfaceSharesOneReferenceCountAndOneIdentity) {
    Register();
    Ref<IMFDeviceTransform> primary;
    ASSERT_EQ(CoCreateInstance(kTransformClass, nullptr, CLSCTX_INPROC_SERVER, kIMFDeviceTransform,
                               primary.PutVoid()),
              S_OK);
    EXPECT_EQ(primary->AddRef(), 2u);
    EXPECT_EQ(primary->Release(), 1u);

    // The count for each row runs 1, query 2, AddRef 3, Release 2, identity query 3, Release 2,
    // and the last Release back to 1, ready for the next row. A view with a counter of its own
    // would break the sequence.
    for (const InterfaceCase& row : kTransformInterfaces) {
        SCOPED_TRACE(row.name);
        IUnknown* view = nullptr;
        ASSERT_EQ(primary->QueryInterface(*row.iid, reinterpret_cast<void**>(&view)), S_OK);
        ASSERT_NE(view, nullptr);
        // One count behind all of them: up through one interface, down through another.
        EXPECT_EQ(view->AddRef(), 3u);
        EXPECT_EQ(primary->Release(), 2u);
        // One identity: IUnknown from any interface is the primary interface.
        IUnknown* identity = nullptr;
        ASSERT_EQ(view->QueryInterface(kIUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(static_cast<void*>(identity), static_cast<void*>(primary.Get()));
        EXPECT_EQ(identity->Release(), 2u);
        // A null result pointer must be refused before a reference is taken; the Release below,
        // expected to give 1, would reveal a stray one.
        EXPECT_EQ(view->QueryInterface(kIUnknown, nullptr), E_POINTER);
        EXPECT_EQ(view->Release(), 1u);
    }
    for (const InterfaceCase& row : kForeignInterfaces) {
        SCOPED_TRACE(row.name);
        void* view = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(primary->QueryInterface(*row.iid, &view), E_NOINTERFACE);
        EXPECT_EQ(view, nullptr);
    }
    // Reaching 0 shows that the refused queries above left the count alone.
    EXPECT_EQ(primary.Reset(), 0u);
    EXPECT_EQ(module_->unregisterServer(), S_OK);
}

TEST_F(ModuleTest, FreshTransformAnswersThroughTheSdkSlotOrder) {
    // Called through interfaces declared independently of the module's own declarations:
    // a shifted slot would call another method and answer differently.
    Register();
    Ref<IMFDeviceTransform> device;
    ASSERT_EQ(CoCreateInstance(kTransformClass, nullptr, CLSCTX_INPROC_SERVER, kIMFDeviceTransform,
                               device.PutVoid()),
              S_OK);
    // 9 is no expected answer, so reading 0 afterwards proves that the call wrote its results.
    DWORD inputs = 9;
    DWORD outputs = 9;
    EXPECT_EQ(device->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(outputs, 0u);
    // The exact code matters: a null count pointer gives E_INVALIDARG here, whereas a null result
    // pointer in QueryInterface gives E_POINTER.
    EXPECT_EQ(device->GetStreamCount(nullptr, &outputs), E_INVALIDARG);
    // With no streams yet there are no ids to return, so empty null arrays are enough.
    EXPECT_EQ(device->GetStreamIDs(0, nullptr, 0, nullptr), S_OK);

    Ref<IMFTransform> transform;
    ASSERT_EQ(device->QueryInterface(kIMFTransform, transform.PutVoid()), S_OK);
    // Asked again through IMFTransform, whose table of methods has its own slot order, so the
    // answers above do not vouch for it.
    inputs = outputs = 9;
    EXPECT_EQ(transform->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(outputs, 0u);
    EXPECT_EQ(transform->SetInputType(0, nullptr, 0), E_NOTIMPL);
    EXPECT_EQ(transform->ProcessInput(0, nullptr, 0), E_NOTIMPL);

    // The transform's own store, made by Media Foundation's MFCreateAttributes.
    Ref<IMFAttributes> attributes;
    ASSERT_EQ(transform->GetAttributes(attributes.Put()), S_OK);
    for (const GUID* key : {&kMF_TRANSFORM_ASYNC, &kMFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, &kMF_SA_D3D_AWARE}) {
        UINT32 value = 0;
        EXPECT_EQ(attributes->GetUINT32(*key, &value), S_OK);
        EXPECT_EQ(value, 1u);
    }
    WCHAR url[64] = {};
    UINT32 length = 0;
    EXPECT_EQ(attributes->GetString(kMFT_ENUM_HARDWARE_URL_Attribute, url, 64, &length), S_OK);
    EXPECT_EQ(std::wstring(url), L"VuduvaZavevEdiRid");
    // The length leaves out the terminating null: the text has 17 characters and takes 18 of the
    // 64 in the buffer.
    EXPECT_EQ(length, 17u);
    UINT32 count = 0;
    EXPECT_EQ(attributes->GetCount(&count), S_OK);
    // The three flags and the string make four, so an attribute added to the module's store must
    // be added to this test as well.
    EXPECT_EQ(count, 4u);

    // Shut down without having been initialised: the event queue made by Media
    // Foundation's MFCreateEventQueue goes down with it.
    Ref<IMFShutdown> shutdown;
    ASSERT_EQ(device->QueryInterface(kIMFShutdown, shutdown.PutVoid()), S_OK);
    // Preset to a value other than the final MFSHUTDOWN_COMPLETED. The first query must fail and
    // leave it as it is; the one after Shutdown() must change it.
    MFSHUTDOWN_STATUS status = MFSHUTDOWN_INITIATED;
    EXPECT_EQ(shutdown->GetShutdownStatus(&status), MF_E_INVALIDREQUEST);
    EXPECT_EQ(status, MFSHUTDOWN_INITIATED);
    EXPECT_EQ(shutdown->Shutdown(), S_OK);
    EXPECT_EQ(shutdown->GetShutdownStatus(&status), S_OK);
    EXPECT_EQ(status, MFSHUTDOWN_COMPLETED);
    Ref<IMFMediaEventGenerator> events;
    ASSERT_EQ(device->QueryInterface(kIMFMediaEventGenerator, events.PutVoid()), S_OK);
    Ref<IMFMediaEvent> event;
    // MF_EVENT_FLAG_NO_WAIT keeps the test from hanging: on a queue still running but empty, a
    // waiting call would block.
    EXPECT_EQ(events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()), MF_E_SHUTDOWN);
    events.Reset();

    attributes.Reset();
    shutdown.Reset();
    transform.Reset();
    // The views of the transform share its count, so they have to be released first for this last
    // reference to bring it to 0.
    EXPECT_EQ(device.Reset(), 0u);
    EXPECT_EQ(module_->unregisterServer(), S_OK);
}

// --- Unloading ---

TEST_F(ModuleTest, ComUnloadsTheModuleOnlyWhenItAgrees) {
    Register();
    ASSERT_TRUE(module_->Free());  // from here on only COM holds the module
    Ref<IMFDeviceTransform> transform;
    ASSERT_EQ(CoCreateInstance(kTransformClass, nullptr, CLSCTX_INPROC_SERVER, kIMFDeviceTransform,
                               transform.PutVoid()),
              S_OK);
    ASSERT_TRUE(ModuleLoaded());
    // A zero delay: unload at once whatever agrees (the default waits ten minutes in a
    // multithreaded apartment).
    CoFreeUnusedLibrariesEx(0, 0);
    // COM asks the module before unloading it, and the living transform makes the answer S_FALSE.
    EXPECT_TRUE(ModuleLoaded()) << "unloaded under a living transform";
    EXPECT_EQ(transform.Reset(), 0u);
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(ModuleLoaded());

    // Loaded again, to remove the registration.
    module_ = std::make_unique<LoadedModule>();
    // The newly loaded module also serves TearDown, which expects one it can question and free.
    ASSERT_TRUE(module_->Complete());
    EXPECT_EQ(module_->unregisterServer(), S_OK);
}

TEST_F(ModuleTest, RepeatedLoadsLeaveNothingBehind) {
    // The fixture's own load would keep the DLL mapped throughout. Without it, each round's load
    // is the first and its Free() really unloads.
    ASSERT_TRUE(module_->Free());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        LoadedModule loaded;
        ASSERT_TRUE(loaded.Complete()) << GetLastError();
        {
            // The inner block releases the transform and then the factory before the module is
            // freed. Their Release() code lies in the DLL and could not run once that is unmapped.
            Ref<IClassFactory> factory;
            ASSERT_EQ(loaded.getClassObject(kTransformClass, kIClassFactory, factory.PutVoid()), S_OK);
            Ref<IMFDeviceTransform> transform;
            ASSERT_EQ(factory->CreateInstance(nullptr, kIMFDeviceTransform, transform.PutVoid()), S_OK);
            EXPECT_EQ(loaded.canUnloadNow(), S_FALSE);
        }
        EXPECT_EQ(loaded.canUnloadNow(), S_OK);
        EXPECT_TRUE(loaded.Free());
        EXPECT_FALSE(ModuleLoaded());
    }
    // The last transform closed the last handle of the mutex its vendor commands share.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"QvDMFT_Sync_ExtUnitCmd"), nullptr);
    // Tells a mutex that no longer exists from one that exists but cannot be opened. It must
    // directly follow the failed call, before another call replaces the error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    module_ = std::make_unique<LoadedModule>();
    ASSERT_TRUE(module_->Complete());
}

}  // namespace
