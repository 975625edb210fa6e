// The stream controller: construction (path upper-cased in place, both keys opened, the
// source's references taken), its answer to every property request, and destruction that
// closes what it opened and leaves the extension unit to its owner.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <mftransform.h>

#include "controller/basecontroller.h"
#include "settings/registrystore.h"
#include "xu_test_support.h"

namespace {

using dmft_test::CameraTest;

// The path starts in lower case so that the upper-casing done by the constructor can be seen, both
// in the buffer and in the registry paths expected below.
constexpr wchar_t kLowerPath[] =
    L"\\\\?\\usb#vid_1f3c&pid_7a31&mi_00#6&2bbe0b5e&0&0000#{e5323777-f976-4f5b-9b55-"
    L"b94699c46e44}\\global";
// The key follows from the upper-cased path: the text between the first two '#' signs after the
// prefix gives one level (VID_1F3C&PID_7A31&MI_00), the text before the next '#' the level under
// it (6&2BBE0B5E&0&0000).
constexpr wchar_t kOwnKey[] =
    L"SOFTWARE\\Halvex\\DMFT\\VID_1F3C&PID_7A31&MI_00\\6&2BBE0B5E&0&0000\\Device "
    L"Parameters\\HvxSaveProperty";
// The sibling differs from the own key in two places: MI_00 becomes MI_02, and the last group of
// the instance goes from 0000 to 0002.
constexpr wchar_t kSiblingKey[] =
    L"SOFTWARE\\Halvex\\DMFT\\VID_1F3C&PID_7A31&MI_02\\6&2BBE0B5E&0&0002\\Device "
    L"Parameters\\HvxSaveProperty";

// A unit that notes its destruction.
class WatchedUnit : public ExtUnitDummy {
  public:
    // The flag belongs to the test and is written from the destructor, so it has to outlive the
    // unit.
    WatchedUnit(bool* destroyed) : ExtUnitDummy(kExtendedXuGuid), destroyed_(destroyed) {}
    ~WatchedUnit() override { *destroyed_ = true; }

  private:
    bool* destroyed_;
};

// Release returns the count that is left, so after the matching AddRef this is the count before
// the call. It is exact as long as no other thread takes or drops a reference in between.
ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

class ControllerTest : public CameraTest {
  protected:
    void SetUp() override {
        CameraTest::SetUp();
        Start();
        ASSERT_EQ(camera_->GetSource(IID_IMFDeviceTransform,
                                     reinterpret_cast<void**>(source_.GetAddressOf())),
                  S_OK);
    }
    // The fixture's own reference goes first, so it no longer holds the source when the base class
    // tears down.
    void TearDown() override {
        source_.Reset();
        CameraTest::TearDown();
    }

    // The value `name` of the key at `path`, read through a handle of the test's own.
    static BOOL ReadAt(const wchar_t* path, const wchar_t* name, DWORD* value) {
        // Opening the key by its full path proves where the controller's handles point. Reading
        // back through those same handles would succeed for a wrong path too. A missing key gives
        // 0 and leaves `value` as it was.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return 0;
        }
        const BOOL found = ReadRegistryWord(key, name, value);
        RegCloseKey(key);
        return found;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so the controllers of
    // each test find an empty registry folder of their own.
    dmft_test::ScopedRegistryFolder folder_;
    Microsoft::WRL::ComPtr<IMFDeviceTransform> source_;
};

TEST_F(ControllerTest, ConstructionUpperCasesThePathAndOpensBothKeys) {
    // A writable buffer is needed because the constructor changes the path in place.
    WCHAR path[kDevicePathChars] = {};
    std::wcscpy(path, kLowerPath);
    bool destroyed = false;
    WatchedUnit unit(&destroyed);
    const ULONG before = RefCount(source_.Get());
    auto controller = std::make_unique<BaseController>(source_.Get(), path, nullptr, &unit);
    EXPECT_STREQ(path,
                 L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2BBE0B5E&0&0000#{E5323777-F976-4F5B-9B55-"
                 L"B94699C46E44}\\GLOBAL");
    EXPECT_EQ(controller->ExtUnit(), &unit);
    EXPECT_NE(controller->SourceKsControl(), nullptr);
    EXPECT_EQ(RefCount(source_.Get()), before + 2);  // the source and its IKsControl

    ASSERT_NE(controller->SaveKey(), nullptr);
    ASSERT_NE(controller->SiblingSaveKey(), nullptr);
    // Two different numbers, 5 and 6, would show the keys being swapped or both handles leading to
    // one key.
    WriterRegistryWord(controller->SaveKey(), L"Stream", 5);
    WriterRegistryWord(controller->SiblingSaveKey(), L"Stream", 6);
    DWORD own = 0;
    DWORD sibling = 0;
    EXPECT_EQ(ReadAt(kOwnKey, L"Stream", &own), 1);
    EXPECT_EQ(ReadAt(kSiblingKey, L"Stream", &sibling), 1);
    EXPECT_EQ(own, 5u);
    EXPECT_EQ(sibling, 6u);

    // The handles are copied while the controller exists, because its accessors cannot be called
    // after the reset.
    const HKEY ownKey = controller->SaveKey();
    const HKEY siblingKey = controller->SiblingSaveKey();
    controller.reset();
    // Closed: the handles are no longer known.
    EXPECT_EQ(RegCloseKey(ownKey), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(siblingKey), ERROR_INVALID_HANDLE);
    // Back at the starting count: both references counted above have been given up.
    EXPECT_EQ(RefCount(source_.Get()), before);
    EXPECT_FALSE(destroyed);
    // The call goes through the unit after the controller is gone, backing up the flag with a real
    // use of the object.
    EXPECT_EQ(unit.ReadControl(25, nullptr, 0), E_NOTIMPL);  // still alive, still the owner's
}

TEST_F(ControllerTest, EveryPropertyRequestIsLeftToTheDevice) {
    WCHAR path[kDevicePathChars] = {};
    std::wcscpy(path, kLowerPath);
    BaseController controller(source_.Get(), path, nullptr, nullptr);
    struct Row {
        const char* name;
        GUID set;
        ULONG id;
        ULONG flags;
        // The length announced in the call; the buffer behind it has 64 bytes in each row.
        ULONG dataLength;
    };
    const Row rows[] = {
        {"camera control get", PROPSETID_VIDCAP_CAMERACONTROL, 8, KSPROPERTY_TYPE_GET, 36},
        {"procamp set", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_SET, 36},
        {"extended get", KSPROPERTYSETID_ExtendedCameraControl, 35, KSPROPERTY_TYPE_GET, 0},
        {"unit basic support", kExtendedXuGuid, 25,
         KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KSP_NODE request = {};
        request.Property.Set = row.set;
        request.Property.Id = row.id;
        request.Property.Flags = row.flags;
        // The copy shows whether the call writes into the request itself.
        KSP_NODE original = request;
        BYTE data[64];
        // The fill covers all 64 bytes while the largest announced length is 36, so a write into
        // the data and one into the 28 or more bytes behind it are both noticed.
        std::memset(data, 0x5A, sizeof(data));
        ULONG returned = 0xABCD;
        // The result is spelled out as a number here, which pins the value itself. Its top bit is
        // set, so FAILED() is true for it.
        EXPECT_EQ(controller.KsProperty(&request.Property, sizeof(request), data, row.dataLength,
                                        &returned),
                  static_cast<HRESULT>(0x8FFFFFFF));
        EXPECT_EQ(std::memcmp(&request, &original, sizeof(request)), 0);
        EXPECT_EQ(std::vector<BYTE>(data, data + 64), std::vector<BYTE>(64, 0x5A));
        EXPECT_EQ(returned, 0xABCDu);
    }
    EXPECT_EQ(controller.KsProperty(nullptr, 0, nullptr, 0, nullptr), kControllerNotHandled);
    EXPECT_TRUE(camera_->Log().empty());  // nothing of it reached the device
}

TEST_F(ControllerTest, PathWithoutVidOpensNothingAndStillReleasesTheSource) {
    WCHAR path[kDevicePathChars] = {};
    std::wcscpy(path, L"\\\\?\\root#image#0000#{x}");
    // The count is taken before the inner scope and compared after it, when the destructor has
    // run.
    const ULONG before = RefCount(source_.Get());
    {
        BaseController controller(source_.Get(), path, nullptr, nullptr);
        EXPECT_EQ(controller.SaveKey(), nullptr);
        EXPECT_EQ(controller.SiblingSaveKey(), nullptr);
        EXPECT_STREQ(path, L"\\\\?\\ROOT#IMAGE#0000#{X}");
    }
    EXPECT_EQ(RefCount(source_.Get()), before);
    HKEY key = nullptr;
    // Even the parent key is absent, so the constructor created no part of the path. This relies
    // on the fresh registry folder of the fixture.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Halvex", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(ControllerTest, MissingSourceOrPathLeavesMembersNull) {
    BaseController controller(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(controller.Source(), nullptr);
    EXPECT_EQ(controller.SourceKsControl(), nullptr);
    EXPECT_EQ(controller.SaveKey(), nullptr);
    BYTE block[kControllerSettingsBytes] = {};
    // Neither call returns anything to compare; the controller only has to accept a filled-in call
    // and one with zeros and a null block while it has no source.
    controller.SetDeviceInfo(0x0000000300000001ULL, 0x1F3C, 0x7A31, 0x1F3C, 0x7A31, block);
    controller.SetDeviceInfo(0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(controller.KsProperty(nullptr, 0, nullptr, 0, nullptr), kControllerNotHandled);
}

}  // namespace
