// The module's resource 200 (RCDATA), as a host finds it through the Windows API alone: a
// 1000 x 1000, 24-bit bitmap file of a camera whose eye is crossed out. Only windows.h and
// GoogleTest, so that the Linux and the Windows test programs build this same source; each
// says where the module lies (module_path.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "module_path.h"

namespace {

constexpr int kSide = 1000;
constexpr DWORD kHeaderBytes = 14 + 40;
constexpr DWORD kRowBytes = kSide * 3;  // a multiple of four: no padding
constexpr DWORD kFileBytes = kHeaderBytes + kRowBytes * kSide;

struct Rgb {
    BYTE r, g, b;
    bool operator==(const Rgb&) const = default;
};

void PrintTo(const Rgb& c, std::ostream* os) {
    *os << "(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}

template <typename T>
T Read(const BYTE* at) {
    T value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// The pixel at column x, row y counted from the top; the file stores rows bottom up, each
// pixel as blue, green, red.
Rgb Pixel(const BYTE* file, int x, int y) {
    const BYTE* at = file + kHeaderBytes + static_cast<size_t>(kSide - 1 - y) * kRowBytes + x * 3;
    return {at[2], at[1], at[0]};
}

class ModuleResourceTest : public testing::Test {
  protected:
    void SetUp() override {
        module_ = LoadLibraryW(TestModulePath());
        ASSERT_NE(module_, nullptr) << "LoadLibraryW: " << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(module_));
        }
    }

    // Resource 200's bytes and size.
    const BYTE* Bitmap(DWORD* size) {
        const HRSRC resource = FindResourceW(module_, MAKEINTRESOURCEW(200), RT_RCDATA);
        EXPECT_NE(resource, nullptr) << "FindResourceW: " << GetLastError();
        if (resource == nullptr) {
            return nullptr;
        }
        *size = SizeofResource(module_, resource);
        const HGLOBAL loaded = LoadResource(module_, resource);
        EXPECT_NE(loaded, nullptr) << "LoadResource: " << GetLastError();
        return static_cast<const BYTE*>(LockResource(loaded));
    }

    HMODULE module_ = nullptr;
};

TEST_F(ModuleResourceTest, BitmapHeaders) {
    DWORD size = 0;
    const BYTE* file = Bitmap(&size);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(size, 3000054u);
    ASSERT_GE(size, kHeaderBytes);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(Read<uint32_t>(file + 2), kFileBytes);
    EXPECT_EQ(Read<uint32_t>(file + 10), kHeaderBytes);  // where the pixels start
    EXPECT_EQ(Read<uint32_t>(file + 14), 40u);           // the information header's size
    EXPECT_EQ(Read<int32_t>(file + 18), kSide);
    EXPECT_EQ(Read<int32_t>(file + 22), kSide);  // positive: bottom up
    EXPECT_EQ(Read<uint16_t>(file + 26), 1u);    // planes
    EXPECT_EQ(Read<uint16_t>(file + 28), 24u);   // bits per pixel
    EXPECT_EQ(Read<uint32_t>(file + 30), 0u);    // no compression
}

// Points on the red stroke, on the camera under it, and on the background around it.
TEST_F(ModuleResourceTest, BitmapShowsTheCrossedOutEye) {
    DWORD size = 0;
    const BYTE* file = Bitmap(&size);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(size, kFileBytes);
    constexpr Rgb kStroke{211, 47, 47};
    constexpr Rgb kBackground{255, 255, 255};
    struct Case {
        const char* label;
        int x, y;
        Rgb colour;
    };
    const Case cases[] = {
        {"stroke, upper end", 250, 310, kStroke},
        {"stroke over the eye", 500, 560, kStroke},
        {"stroke, lower end", 760, 820, kStroke},
        {"top left corner", 20, 20, kBackground},
        {"top right corner", 980, 20, kBackground},
        {"bottom left corner", 20, 980, kBackground},
        {"bottom right corner", 980, 980, kBackground},
        {"below the camera", 500, 900, kBackground},
        {"camera body", 180, 720, Rgb{58, 64, 74}},
        {"flash", 770, 370, Rgb{242, 208, 96}},
        {"lens glass above the eye", 500, 420, Rgb{244, 246, 248}},
        {"iris beside the stroke", 550, 525, Rgb{46, 125, 209}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Pixel(file, c.x, c.y), c.colour);
    }
}

TEST_F(ModuleResourceTest, NumberStringsNameTheSameResource) {
    const HRSRC by_number = FindResourceW(module_, MAKEINTRESOURCEW(200), RT_RCDATA);
    ASSERT_NE(by_number, nullptr);
    const HRSRC by_string = FindResourceW(module_, L"#200", L"#10");
    ASSERT_NE(by_string, nullptr) << "FindResourceW: " << GetLastError();
    EXPECT_EQ(LockResource(LoadResource(module_, by_string)),
              LockResource(LoadResource(module_, by_number)));
    EXPECT_EQ(SizeofResource(module_, by_string), kFileBytes);
}

// A null resource gets nothing and leaves the last error alone; there is nothing to free.
TEST_F(ModuleResourceTest, NullHandlesGetNothing) {
    SetLastError(ERROR_INVALID_DATA);
    EXPECT_EQ(LoadResource(module_, nullptr), nullptr);
    EXPECT_EQ(SizeofResource(module_, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(LockResource(nullptr), nullptr);
    EXPECT_EQ(FreeResource(nullptr), FALSE);
}

TEST_F(ModuleResourceTest, OtherResourcesAreNotFound) {
    struct Case {
        const char* label;
        LPCWSTR name;
        LPCWSTR type;
        DWORD error;
    };
    const Case cases[] = {
        {"another id", MAKEINTRESOURCEW(201), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"a name", L"CAMERA", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"another type", MAKEINTRESOURCEW(200), RT_BITMAP, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"a named type", MAKEINTRESOURCEW(200), L"BITMAP", ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(FindResourceW(module_, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

}  // namespace
