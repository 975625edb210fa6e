// FindResourceW, LoadResource, SizeofResource, LockResource and FreeResource over modules
// whose resource sections are written by hand: lookups by number and by "#number", the
// not-found errors in Windows' order, sections the layer must refuse, and bad handles.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "hvx/system.h"
#include "hvx/text.h"

namespace {

// The variants of resource_modules/resource_module.cpp.
enum class Variant {
    // The value becomes part of the module's file name. Counting goes up from 1, so kOtherMagic is
    // 2 and kNoSection is 7; reordering the list or inserting an entry makes the tests load the
    // wrong modules.
    kThreeResources = 1,
    kOtherMagic,
    kLaterVersion,
    kCountTooLarge,
    kDataPastEnd,
    kNotLoaded,
    kNoSection,
};

std::wstring ModulePath(Variant variant) {
    return hvx::Utf8ToWide(std::string(HVX_RESOURCE_MODULE_DIR) + "/resource_module_" +
                           std::to_string(static_cast<int>(variant)) + ".so");
}

// Holds one load of a module for the test's duration.
class LoadedModule {
  public:
    // A constructor cannot use ASSERT, so a failed load is only recorded here and the object lives
    // on with a null handle. Tests therefore assert on get() before they use the module.
    explicit LoadedModule(Variant variant) : module_(LoadLibraryW(ModulePath(variant).c_str())) {
        EXPECT_NE(module_, nullptr) << "LoadLibraryW: " << GetLastError();
    }
    ~LoadedModule() {
        // Only a load that succeeded is given back, once per object.
        if (module_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(module_));
        }
    }
    // A copy would hold the same handle and call FreeLibrary a second time for a single load.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    HMODULE get() const { return module_; }

  private:
    HMODULE module_;
};

// Joins the three calls that lead from a handle to its bytes. The view owns nothing and points at
// the module's data, so it must not outlive the LoadedModule. Its length comes from
// SizeofResource, not from a terminator.
std::string_view Data(HMODULE module, HRSRC resource) {
    const HGLOBAL loaded = LoadResource(module, resource);
    EXPECT_NE(loaded, nullptr) << "LoadResource: " << GetLastError();
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, resource)};
}

TEST(ResourceTest, FindsByNumberAndByNumberString) {
    const LoadedModule module(Variant::kThreeResources);
    ASSERT_NE(module.get(), nullptr);
    struct Case {
        const char* label;
        LPCWSTR name;
        LPCWSTR type;
        std::string_view data;
    };
    // RT_RCDATA is 10 and RT_BITMAP is 2, so L"#10" and L"#002" must reach the same types as the
    // constants. Id 1 exists under both types with different data, which shows that the type takes
    // part in the lookup.
    const Case cases[] = {
        {"numbers", MAKEINTRESOURCEW(1), RT_RCDATA, "first"},
        {"number strings", L"#300", L"#10", "second resource"},
        {"a number and a number string", MAKEINTRESOURCEW(300), L"#10", "second resource"},
        {"same id, another type", MAKEINTRESOURCEW(1), RT_BITMAP, "\x01\x02\x03"},
        {"leading zeros", L"#0001", L"#002", "\x01\x02\x03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const HRSRC resource = FindResourceW(module.get(), c.name, c.type);
        ASSERT_NE(resource, nullptr) << "FindResourceW: " << GetLastError();
        // Comparing string views checks the length as well as the bytes, so a wrong SizeofResource
        // fails here too.
        EXPECT_EQ(Data(module.get(), resource), c.data);
    }
}

TEST(ResourceTest, NotFoundErrorsTellTypeFromName) {
    const LoadedModule module(Variant::kThreeResources);
    ASSERT_NE(module.get(), nullptr);
    struct Case {
        const char* label;
        LPCWSTR name;
        LPCWSTR type;
        LONG error;
    };
    // The type decides first: an unknown type gives the type error even for id 1, which exists
    // under other types. Id 300 exists, but only as RT_RCDATA, so asking for it as RT_BITMAP is a
    // name error. L"#65537" must not be cut to 16 bits, since 65537 - 65536 = 1 would find
    // "first".
    const Case cases[] = {
        {"another id", MAKEINTRESOURCEW(2), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"id of another type", MAKEINTRESOURCEW(300), RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"id 0", nullptr, RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"a named resource", L"FIRST", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"a bare #", L"#", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"# and letters", L"#1a", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"# beyond 16 bits", L"#65537", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"another type", MAKEINTRESOURCEW(1), RT_STRING, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"a named type", MAKEINTRESOURCEW(1), L"RCDATA", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"type 0", MAKEINTRESOURCEW(1), nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clearing the code first keeps one left by an earlier case from passing as this call's
        // result.
        SetLastError(0);
        EXPECT_EQ(FindResourceW(module.get(), c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    }
}

// A section that is absent, not loaded, or not a directory the layer can trust: the module
// has no resource data, and nothing outside the section is read.
TEST(ResourceTest, ModulesWithoutUsableSectionHaveNoResourceData) {
    // These are all the variants except kThreeResources.
    const Variant variants[] = {Variant::kOtherMagic,    Variant::kLaterVersion,
                                Variant::kCountTooLarge, Variant::kDataPastEnd,
                                Variant::kNotLoaded,     Variant::kNoSection};
    for (const Variant variant : variants) {
        SCOPED_TRACE(static_cast<int>(variant));
        const LoadedModule module(variant);
        // Loading must still work for these modules; only the resource lookup is refused. The
        // lookup then reports missing data, not a missing type or name.
        ASSERT_NE(module.get(), nullptr);
        SetLastError(0);
        EXPECT_EQ(FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_RCDATA), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    }
}

TEST(ResourceTest, NullModuleIsTheExecutable) {
    // A null module and the handle from GetModuleHandleW(nullptr) must behave alike. The
    // executable is a valid module without resource data, so the error is not
    // ERROR_INVALID_HANDLE.
    SetLastError(0);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    SetLastError(0);
    EXPECT_EQ(FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
}

// LoadResource and SizeofResource take the resource from the module they are given: a
// handle of another module, or an address that is no entry, gets nothing. (The module's
// test, which runs on both builds, covers a null handle.)
TEST(ResourceTest, HandlesThatNameNoResourceOfTheModule) {
    const LoadedModule module(Variant::kThreeResources);
    const LoadedModule other(Variant::kOtherMagic);
    ASSERT_NE(module.get(), nullptr);
    ASSERT_NE(other.get(), nullptr);
    const HRSRC resource = FindResourceW(module.get(), MAKEINTRESOURCEW(300), RT_RCDATA);
    ASSERT_NE(resource, nullptr);
    // This address is one DWORD past a real entry, so it still lies within the directory. A check
    // of the section's bounds alone would accept it; the handle has to match the start of an
    // entry.
    const HRSRC inside_entry =
        reinterpret_cast<HRSRC>(reinterpret_cast<BYTE*>(resource) + sizeof(DWORD));
    struct Case {
        const char* label;
        HMODULE module;
        HRSRC resource;
    };
    // The first two cases pair a genuine handle with the wrong module, the last a shifted handle
    // with the right one.
    const Case cases[] = {
        {"another module", other.get(), resource},
        {"the executable", nullptr, resource},
        {"inside an entry", module.get(), inside_entry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(LoadResource(c.module, c.resource), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // LoadResource has just set the same error, so without this reset SizeofResource could
        // pass without setting any.
        SetLastError(0);
        EXPECT_EQ(SizeofResource(c.module, c.resource), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(ResourceTest, HandleOfNoLoadedModule) {
    // The address of a local variable is not null, yet belongs to no loaded module. That must give
    // ERROR_INVALID_HANDLE, unlike a known module that merely has no resources.
    int not_a_module = 0;
    const HMODULE unknown = reinterpret_cast<HMODULE>(&not_a_module);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(unknown, MAKEINTRESOURCEW(1), RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The data lies in the loaded image, and a module loaded anew has its section read anew.
TEST(ResourceTest, DataIsTheLoadedImageOfEachLoad) {
    // The module object lives inside the loop body, so the first load is given back before the
    // second begins.
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        const LoadedModule module(Variant::kThreeResources);
        ASSERT_NE(module.get(), nullptr);
        const HRSRC resource = FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_RCDATA);
        ASSERT_NE(resource, nullptr);
        const HGLOBAL loaded = LoadResource(module.get(), resource);
        // Locking hands back the very pointer that LoadResource returned.
        EXPECT_EQ(LockResource(loaded), loaded);
        // An exported function serves as a known address inside the module, to compare with the
        // address of the data.
        const auto* variant_export =
            reinterpret_cast<const void*>(GetProcAddress(module.get(), "HvxResourceModuleVariant"));
        Dl_info data_info{};
        Dl_info code_info{};
        // dladdr answers zero on failure. On success dli_fbase is the base of the object holding
        // the address, so equal bases show that the data was not copied elsewhere.
        ASSERT_NE(dladdr(loaded, &data_info), 0);
        ASSERT_NE(dladdr(variant_export, &code_info), 0);
        EXPECT_EQ(data_info.dli_fbase, code_info.dli_fbase);
        EXPECT_EQ(std::string_view(static_cast<const char*>(loaded), 5), "first");
        // Freeing is not needed, and succeeds by answering zero.
        EXPECT_EQ(FreeResource(loaded), FALSE);
    }
}

}  // namespace
