// The policy lists as the device data gives them, and the lookups the policy reads them with.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "vendor/policytables.h"

namespace {

// The expected outline of one prefix list. The codes between the first and the last are not
// compared, so a change in the middle shows only if it alters the count or the length of a code.
struct ListShape {
    const char* name;
    size_t count;
    const char* first;
    const char* last;
    DWORD mode;
    EcpEffect ecp;
};

// Count, first and last code, mode and effect of every Lenovo list, in the order applied.
constexpr ListShape kLenovoShapes[] = {
    {"L1", 25, "6S", "LM", 2, EcpEffect::kSetEcp},
    {"L2", 105, "FXCN", "9YCN", 2, EcpEffect::kSetEcp},
    {"L3", 3, "O5N", "N2C", 2, EcpEffect::kSetEcp},
    {"L4", 11, "N22E", "R16E", 2, EcpEffect::kSetEcp},
    {"L5", 19, "L5CN", "R23E", 2, EcpEffect::kSetEcp2},
    {"L6", 9, "M4EK", "OSCK", 2, EcpEffect::kSetEcp},
    {"L7", 7, "O5A", "O5Z", 2, EcpEffect::kSetEcp},
    {"L8", 1, "11", "11", 1, EcpEffect::kNone},
    {"L9", 1, "JVCN", "JVCN", 1, EcpEffect::kNone},
    {"L10", 23, "33", "P9", 3, EcpEffect::kNone},
    {"L11", 3, "R2A", "R2C", 3, EcpEffect::kNone},
    {"L12", 36, "HTCN", "PGCN", 3, EcpEffect::kNone},
    {"L13", 7, "44", "NP", 4, EcpEffect::kNone},
    {"L14", 8, "MACN", "P8CN", 4, EcpEffect::kClearEcp},
    {"L15", 2, "O6A", "O6B", 4, EcpEffect::kNone},
    {"L16", 1, "55", "55", 5, EcpEffect::kNone},
    {"L17", 37, "KBCN", "R2LE", 5, EcpEffect::kNone},
    {"L18", 1, "66", "66", 6, EcpEffect::kNone},
    {"L19", 1, "N41E", "N41E", 6, EcpEffect::kNone},
};

TEST(VendorBiosListsTest, LenovoListsKeepTheirOrderSizeAndEffect) {
    // The loop reads both arrays with the same index, so their sizes have to agree before it
    // starts.
    ASSERT_EQ(std::size(kLenovoBiosLists), std::size(kLenovoShapes));
    for (size_t i = 0; i < std::size(kLenovoShapes); ++i) {
        const ListShape& want = kLenovoShapes[i];
        const BiosPrefixList& list = kLenovoBiosLists[i];
        SCOPED_TRACE(want.name);
        EXPECT_STREQ(list.name, want.name);
        // This has to stop the test on a mismatch: front() and back() are undefined for an empty
        // list, and no expected count is zero.
        ASSERT_EQ(list.codes.size(), want.count);
        EXPECT_STREQ(list.codes.front(), want.first);
        EXPECT_STREQ(list.codes.back(), want.last);
        EXPECT_EQ(list.tspMode, want.mode);
        EXPECT_EQ(list.ecp, want.ecp);
        for (const char* code : list.codes) {
            // The code length is what the prefix comparison uses: one length per list.
            EXPECT_EQ(std::string(code).size(), std::string(want.first).size()) << code;
        }
    }
}

TEST(VendorBiosListsTest, RepeatedCodesStayAsGiven) {
    // L17 names N3TE twice and O5AK is both in L2 and L6: the data is kept as given.
    const auto& l17 = kLenovoBiosLists[16].codes;
    // Lists are found by position, one less than the number in the name: index 16 is L17. The
    // codes are char pointers, so they are turned into strings to compare text and not addresses.
    EXPECT_EQ(std::count_if(l17.begin(), l17.end(),
                            [](const char* c) { return std::string(c) == "N3TE"; }),
              2);
    // Positions count from zero, so O5AK is the eighteenth code of L2 and the sixth of L6. Sorting
    // a list or dropping its repeats would move them.
    EXPECT_STREQ(kLenovoBiosLists[1].codes[17], "O5AK");
    EXPECT_STREQ(kLenovoBiosLists[5].codes[5], "O5AK");
}

TEST(VendorBiosListsTest, OtherVendors) {
    EXPECT_STREQ(kBiosVendorLenovo, "Lenovo");
    EXPECT_STREQ(kBiosVendorNec, "NEC");
    EXPECT_STREQ(kBiosVendorMedion, "MEDION");
    ASSERT_EQ(kNecBiosList.codes.size(), 2u);
    EXPECT_STREQ(kNecBiosList.codes[0], "MJCN");
    EXPECT_STREQ(kNecBiosList.codes[1], "N6CN");
    // Both lists here carry mode 3, the same as L10, L11 and L12 among the Lenovo lists.
    EXPECT_EQ(kNecBiosList.tspMode, 3u);
    ASSERT_EQ(kMedionBiosList.codes.size(), 2u);
    EXPECT_STREQ(kMedionBiosList.codes[0], "PBCN");
    EXPECT_STREQ(kMedionBiosList.codes[1], "PCCN");
    EXPECT_EQ(kMedionBiosList.tspMode, 3u);
}

TEST(VendorBiosListsTest, PrefixMatch) {
    struct Case {
        // The version is wide text and the code is narrow, so the comparison crosses two character
        // types. Upper and lower case count as equal, but U+FF2E must not be folded into a plain
        // N, as a comparison that ignores character width would do.
        const WCHAR* version;
        const char* code;
        bool match;
    };
    const Case cases[] = {
        {L"N2CET50W", "N2CE", true},
        {L"N2CET50W", "N2C", true},
        {L"n2cet50w", "N2CE", true},  // case is ignored
        {L"N2CET50W", "N2CN", false},
        {L"N2CE", "N2CE", true},  // the whole version
        {L"N2C", "N2CE", false},  // shorter than the code
        {L"", "11", false},
        {L"11", "", false},  // an empty code matches nothing
        {nullptr, "11", false},
        {L"\xFF2E"
         L"2CE",
         "N2CE", false},  // a full-width N is not an N
        {L"O5AK10WW", "O5A", true},
        {L"05AK10WW", "O5A", false},  // zero is not the letter O
    };
    for (const Case& c : cases) {
        // The trace gives the code and the row index, not the version, because one row has a null
        // version.
        SCOPED_TRACE(std::string(c.code) + " in case " + std::to_string(&c - cases));
        EXPECT_EQ(BiosVersionHasPrefix(c.version, c.code), c.match);
    }
}

// The Lenovo lists that match a version, by name.
std::set<std::string> MatchingLenovoLists(const WCHAR* version) {
    // Collects every list that matches instead of stopping at the first. The set sorts by name,
    // which puts L14 before L3, so the result says which lists match and not in what order they
    // apply.
    std::set<std::string> names;
    for (const BiosPrefixList& list : kLenovoBiosLists) {
        if (BiosListMatches(list, version))
            names.insert(list.name);
    }
    return names;
}

TEST(VendorBiosListsTest, ListsThatMatchAVersion) {
    struct Case {
        const WCHAR* version;
        std::set<std::string> lists;
    };
    // One version can match several lists because codes of different lengths overlap. O5AK21WW
    // begins with O5AK, which L2 and L6 hold, and also with O5A from L7. 55CN10WW needs only the
    // two characters of L16.
    const Case cases[] = {
        {L"N2CET50W", {"L2", "L3"}},   // N2CE and N2C; not L14's N2CN
        {L"N2CN20WW", {"L3", "L14"}},  // L14 comes last and clears the feature
        {L"KUCN12WW", {"L12"}},
        {L"kucn12ww", {"L12"}},
        {L"O5AK21WW", {"L2", "L6", "L7"}},
        {L"55CN10WW", {"L16"}},
        {L"N41ET10W", {"L19"}},
        {L"N3TE11WW", {"L17"}},
        {L"ZZZZ", {}},
        {L"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        EXPECT_EQ(MatchingLenovoLists(c.version), c.lists);
    }
    EXPECT_TRUE(BiosListMatches(kNecBiosList, L"N6CN31WW"));
    // N6C is one character short of the code N6CN, so having the start of a code is not enough.
    EXPECT_FALSE(BiosListMatches(kNecBiosList, L"N6C"));
    EXPECT_TRUE(BiosListMatches(kMedionBiosList, L"pccn01ww"));
}

TEST(VendorBiosListsTest, VendorIsComparedWhole) {
    struct Case {
        const WCHAR* vendor;
        const char* name;
        bool equal;
    };
    // Unlike a BIOS version, a vendor has to agree to its end. "Lenovo Group" would pass as a
    // prefix match and fails here, "Lenov" is too short, and a leading space is not trimmed. Only
    // case is ignored.
    const Case cases[] = {
        {L"LENOVO", "Lenovo", true},
        {L"lenovo", "Lenovo", true},
        {L"Lenovo Group", "Lenovo", false},
        {L"Lenov", "Lenovo", false},
        {L"", "Lenovo", false},
        {nullptr, "Lenovo", false},
        {L"nec", "NEC", true},
        {L"NECX", "NEC", false},
        {L"MEDION", "MEDION", true},
        {L" MEDION", "MEDION", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        EXPECT_EQ(BiosVendorEquals(c.vendor, c.name), c.equal);
    }
}

TEST(VendorUsbIdListsTest, Lookups) {
    struct Case {
        const char* list;
        // A span lets one column refer to three arrays of different sizes without copying them.
        std::span<const UsbIdEntry> entries;
        DWORD vid;
        DWORD pid;
        bool listed;
    };
    // An entry can cover a range of PIDs with both ends included: 0x4071 and 0x407F are listed for
    // 0x0408, while 0x4070 and 0x4080 are not. The VID has to come from the same entry, so 0xB8A5
    // is refused under 0x0408. The Acer list is the narrower one: it holds 0xB8A1 but not 0xB8A2.
    const Case cases[] = {
        {"tsp", kTspModeDevices, 0x04F2, 0xB7AA, true},
        {"tsp", kTspModeDevices, 0x04F2, 0xB808, true},
        {"tsp", kTspModeDevices, 0x13D3, 0x54B2, true},
        {"tsp", kTspModeDevices, 0x174F, 0x246D, true},
        {"tsp", kTspModeDevices, 0x30C9, 0x0053, true},
        {"tsp", kTspModeDevices, 0x5986, 0x119C, true},
        {"tsp", kTspModeDevices, 0x04F2, 0xB7AB, false},
        {"tsp", kTspModeDevices, 0x5986, 0x04F2, false},   // ids swapped
        {"tsp", kTspModeDevices, 0x104F2, 0xB7AA, false},  // not cut to 16 bits
        {"tsp", kTspModeDevices, 0x04F2, 0x1B7AA, false},
        {"privacy", kPrivacyCapableDevices, 0x0408, 0x4039, true},
        {"privacy", kPrivacyCapableDevices, 0x0408, 0x4070, false},  // range edges
        {"privacy", kPrivacyCapableDevices, 0x0408, 0x4071, true},
        {"privacy", kPrivacyCapableDevices, 0x0408, 0x407F, true},
        {"privacy", kPrivacyCapableDevices, 0x0408, 0x4080, false},
        {"privacy", kPrivacyCapableDevices, 0x04F2, 0xB6DB, true},
        {"privacy", kPrivacyCapableDevices, 0x04F2, 0xB8A0, false},
        {"privacy", kPrivacyCapableDevices, 0x04F2, 0xB8AF, true},
        {"privacy", kPrivacyCapableDevices, 0x04F2, 0xB8B0, false},
        {"privacy", kPrivacyCapableDevices, 0x13D3, 0x52E3, true},
        {"privacy", kPrivacyCapableDevices, 0x13D3, 0x5574, true},
        {"privacy", kPrivacyCapableDevices, 0x13D3, 0x5830, true},
        {"privacy", kPrivacyCapableDevices, 0x322E, 0x2500, true},
        {"privacy", kPrivacyCapableDevices, 0x322E, 0x250A, false},
        {"privacy", kPrivacyCapableDevices, 0x0408, 0xB8A5, false},  // another vendor's range
        {"privacy", kPrivacyCapableDevices, 0x174F, 0x1814, false},
        {"acer", kAcerExtUnitDevices, 0x0408, 0x4072, true},
        {"acer", kAcerExtUnitDevices, 0x04F2, 0xB8A1, true},
        {"acer", kAcerExtUnitDevices, 0x322E, 0x2501, true},
        {"acer", kAcerExtUnitDevices, 0x04F2, 0xB8A2, false},
        {"acer", kAcerExtUnitDevices, 0x0408, 0x4071, false},
    };
    for (const Case& c : cases) {
        // The row number counts from zero over the whole array and does not start again with each
        // list.
        SCOPED_TRACE(std::string(c.list) + " row " + std::to_string(&c - cases));
        EXPECT_EQ(IsUsbIdOnList(c.entries, c.vid, c.pid), c.listed);
    }
}

TEST(VendorUsbIdListsTest, ListSizesAndAcerCamerasArePrivacyCapable) {
    // The sums come to 47 and 29. They count entries, so an entry that covers a range of PIDs
    // counts once however many cameras it stands for.
    EXPECT_EQ(std::size(kTspModeDevices), 13u + 5u + 13u + 8u + 8u);
    EXPECT_EQ(std::size(kPrivacyCapableDevices), 4u + 18u + 6u + 1u);
    // The Acer unit is looked for only on privacy-capable cameras.
    for (const UsbIdEntry& acer : kAcerExtUnitDevices) {
        SCOPED_TRACE(acer.firstPid);
        // Only firstPid is looked up, so this speaks for a whole entry only while that entry
        // covers a single PID. An Acer entry given a range would need its other PIDs checked as
        // well.
        EXPECT_TRUE(IsUsbIdOnList(kPrivacyCapableDevices, acer.vid, acer.firstPid));
    }
}

}  // namespace
