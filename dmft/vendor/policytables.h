// Fixed data of the platform and OEM policy: the cameras that run in TSP mode 4, the BIOS
// version prefix lists that pick the TSP mode on Lenovo, NEC and MEDION notebooks, and the
// cameras whose privacy control the platform manages. Every list is kept as the device data
// gives it (repeated codes included) so that it can be compared entry by entry; the lookups
// below are the only way the policy reads it.
#pragma once

#include <windows.h>

#include <span>

// ---------------------------------------------------------------------------------------
// USB id lists
// ---------------------------------------------------------------------------------------

// One product id, or an inclusive range of them, of one USB vendor.
struct UsbIdEntry {
    WORD vid;
    WORD firstPid;
    WORD lastPid;  // equal to firstPid for a single product
};

// clang-format off

// Cameras that run in TSP mode 4 whatever the BIOS says.
inline constexpr UsbIdEntry kTspModeDevices[] = {
    {0x04F2, 0xB7AA, 0xB7AA}, {0x04F2, 0xB7B4, 0xB7B4}, {0x04F2, 0xB7B5, 0xB7B5},
    {0x04F2, 0xB7B6, 0xB7B6}, {0x04F2, 0xB7B7, 0xB7B7}, {0x04F2, 0xB7BA, 0xB7BA},
    {0x04F2, 0xB7BB, 0xB7BB}, {0x04F2, 0xB7C6, 0xB7C6}, {0x04F2, 0xB7E8, 0xB7E8},
    {0x04F2, 0xB7EC, 0xB7EC}, {0x04F2, 0xB7F0, 0xB7F0}, {0x04F2, 0xB7F5, 0xB7F5},
    {0x04F2, 0xB808, 0xB808},

    {0x13D3, 0x5293, 0x5293}, {0x13D3, 0x52A6, 0x52A6}, {0x13D3, 0x52AB, 0x52AB},
    {0x13D3, 0x52AF, 0x52AF}, {0x13D3, 0x54B2, 0x54B2},

    {0x174F, 0x11A9, 0x11A9}, {0x174F, 0x11AA, 0x11AA}, {0x174F, 0x11AD, 0x11AD},
    {0x174F, 0x11B1, 0x11B1}, {0x174F, 0x181D, 0x181D}, {0x174F, 0x181E, 0x181E},
    {0x174F, 0x1820, 0x1820}, {0x174F, 0x1821, 0x1821}, {0x174F, 0x2469, 0x2469},
    {0x174F, 0x246A, 0x246A}, {0x174F, 0x246B, 0x246B}, {0x174F, 0x246C, 0x246C},
    {0x174F, 0x246D, 0x246D},

    {0x30C9, 0x0053, 0x0053}, {0x30C9, 0x009A, 0x009A}, {0x30C9, 0x00A4, 0x00A4},
    {0x30C9, 0x00A5, 0x00A5}, {0x30C9, 0x00A7, 0x00A7}, {0x30C9, 0x00C3, 0x00C3},
    {0x30C9, 0x00C5, 0x00C5}, {0x30C9, 0x00CA, 0x00CA},

    {0x5986, 0x118A, 0x118A}, {0x5986, 0x118B, 0x118B}, {0x5986, 0x1195, 0x1195},
    {0x5986, 0x1197, 0x1197}, {0x5986, 0x1198, 0x1198}, {0x5986, 0x1199, 0x1199},
    {0x5986, 0x119B, 0x119B}, {0x5986, 0x119C, 0x119C},
};

// Cameras whose privacy control the platform manages.
inline constexpr UsbIdEntry kPrivacyCapableDevices[] = {
    {0x0408, 0x4039, 0x4039}, {0x0408, 0x403D, 0x403D}, {0x0408, 0x4055, 0x4055},
    {0x0408, 0x4071, 0x407F},

    {0x04F2, 0xB6DB, 0xB6DB}, {0x04F2, 0xB76F, 0xB76F}, {0x04F2, 0xB799, 0xB799},
    {0x04F2, 0xB79C, 0xB79C}, {0x04F2, 0xB7A0, 0xB7A0}, {0x04F2, 0xB7B1, 0xB7B1},
    {0x04F2, 0xB7D8, 0xB7D8}, {0x04F2, 0xB7F1, 0xB7F1}, {0x04F2, 0xB81A, 0xB81A},
    {0x04F2, 0xB81F, 0xB81F}, {0x04F2, 0xB847, 0xB847}, {0x04F2, 0xB84A, 0xB84A},
    {0x04F2, 0xB84F, 0xB84F}, {0x04F2, 0xB853, 0xB853}, {0x04F2, 0xB855, 0xB855},
    {0x04F2, 0xB856, 0xB856}, {0x04F2, 0xB85F, 0xB85F}, {0x04F2, 0xB8A1, 0xB8AF},

    {0x13D3, 0x52C0, 0x52C0}, {0x13D3, 0x5526, 0x5526}, {0x13D3, 0x52E1, 0x52E5},
    {0x13D3, 0x54DA, 0x54DA}, {0x13D3, 0x5573, 0x5575}, {0x13D3, 0x5830, 0x5830},

    {0x322E, 0x2500, 0x2509},
};

// Privacy-capable cameras that carry the Acer privacy-shutter extension unit.
inline constexpr UsbIdEntry kAcerExtUnitDevices[] = {
    {0x0408, 0x4072, 0x4072},
    {0x04F2, 0xB8A1, 0xB8A1},
    {0x322E, 0x2501, 0x2501},
};

// clang-format on

// Returns true when `pid` of vendor `vid` is an entry of `list` or lies in one of its ranges.
// The ids are compared at full width: a value above 0xFFFF matches nothing.
bool IsUsbIdOnList(std::span<const UsbIdEntry> list, DWORD vid, DWORD pid);

// ---------------------------------------------------------------------------------------
// BIOS version prefix lists
// ---------------------------------------------------------------------------------------

// BIOS vendors the policy knows, compared with the whole vendor string ignoring case.
inline constexpr char kBiosVendorLenovo[] = "Lenovo";
inline constexpr char kBiosVendorNec[] = "NEC";
inline constexpr char kBiosVendorMedion[] = "MEDION";

// What a matching list does to the platform privacy feature flags besides setting the mode.
enum class EcpEffect {
    kNone,      // the flags stay
    kSetEcp,    // m_bEcpSupported = 1
    kSetEcp2,   // m_bEcpSupported2 = 1
    kClearEcp,  // m_bEcpSupported = 0
};

// One list of BIOS version codes: a code matches a version whose first characters (as many
// as the code has) equal it ignoring case.
struct BiosPrefixList {
    const char* name;
    std::span<const char* const> codes;
    DWORD tspMode;
    EcpEffect ecp;
};

// clang-format off
inline constexpr const char* kLenovoL1[] = {
    "6S", "6V", "6U", "6W", "0G", "F4", "F8", "F9", "FA", "FN", "GJ", "GM", "HL", "HR", "HW",
    "HX", "HZ", "J7", "J9", "JC", "JF", "JP", "KE", "KJ", "LM"};
inline constexpr const char* kLenovoL2[] = {
    "FXCN", "HNCN", "HYCN", "J1CN", "J6CN", "JDCN", "JECN", "JLCN", "JMCN", "JNCN", "K3CN",
    "K6CN", "K5CN", "K4CN", "L6CN", "L7CN", "KCCN", "O5AK", "N20E", "N22E", "N23E", "N24E",
    "N25E", "N27E", "N2CE", "N2DE", "N2EE", "N2HE", "N2IE", "N2JE", "N2LE", "N2ME", "N2NE",
    "N2OE", "N2QE", "N2RE", "N2SE", "N2TE", "N2UE", "N2VE", "N2WE", "N2XE", "N2YE", "N30E",
    "N31E", "N32E", "N34E", "N35E", "N37E", "N38E", "N39E", "N3WE", "N40E", "R0PE", "R0QE",
    "R0RE", "R0SE", "R0WE", "R0XE", "R0YE", "R0ZE", "R10E", "R11E", "R12E", "R13E", "R15E",
    "R16E", "R17E", "R19E", "R1AE", "R1BE", "R1CE", "R1EE", "R1FE", "R1GE", "R1PE", "R1IE",
    "R1JE", "R1KE", "R1ME", "R1NE", "R1OE", "R1QE", "R1RE", "R1SE", "R1VE", "R20E", "R21E",
    "CJCN", "CQCN", "DJCN", "DSCN", "DTCN", "EHCN", "FKCN", "G5CN", "G6CN", "G6EC", "GQCN",
    "GWCN", "GXCN", "H3CN", "H4CN", "HFCN", "9YCN"};
inline constexpr const char* kLenovoL3[] = {"O5N", "N2D", "N2C"};
inline constexpr const char* kLenovoL4[] = {
    "N22E", "N24E", "N25E", "N2IE", "N2JE", "N2LE", "N2NE", "N2OE", "R0ZE", "R15E", "R16E"};
inline constexpr const char* kLenovoL5[] = {
    "L5CN", "N3AE", "N3BE", "N3CE", "N3EE", "N3FE", "N3GE", "N3IE", "N3JE", "N3KE", "N3ME",
    "R1TE", "R1UE", "R1WE", "R1XE", "R1YE", "R1ZE", "R22E", "R23E"};
inline constexpr const char* kLenovoL6[] = {
    "M4EK", "M4HK", "M4IK", "M4JK", "M4LK", "O5AK", "O5BK", "O5CK", "OSCK"};
inline constexpr const char* kLenovoL7[] = {"O5A", "O5R", "O5N", "O5P", "O5X", "O5Y", "O5Z"};
inline constexpr const char* kLenovoL8[] = {"11"};
inline constexpr const char* kLenovoL9[] = {"JVCN"};
inline constexpr const char* kLenovoL10[] = {
    "33", "JW", "KY", "KT", "LB", "LC", "LE", "LG", "LH", "LJ", "LV", "MF", "MG", "MK", "N1",
    "N8", "NA", "NB", "NJ", "NL", "NW", "P0", "P9"};
inline constexpr const char* kLenovoL11[] = {"R2A", "R2B", "R2C"};
inline constexpr const char* kLenovoL12[] = {
    "HTCN", "KUCN", "KYCN", "KZCN", "L0CN", "L1CN", "L4CN", "L8CN", "L9CN", "LACN", "LFCN",
    "LRCN", "LTCN", "LUCN", "M4CN", "MCCN", "MDCN", "MECN", "MJCN", "MMCN", "MNCN", "MSCN",
    "N6CN", "N7CN", "NACN", "NGCN", "NNCN", "NQCN", "P1CN", "P2CN", "P3CN", "P4CN", "P5CN",
    "P6CN", "PFCN", "PGCN"};
inline constexpr const char* kLenovoL13[] = {"44", "LN", "LW", "ML", "N9", "NC", "NP"};
inline constexpr const char* kLenovoL14[] = {
    "MACN", "N0CN", "N2CN", "NDCN", "NKCN", "NVCN", "NXCN", "P8CN"};
inline constexpr const char* kLenovoL15[] = {"O6A", "O6B"};
inline constexpr const char* kLenovoL16[] = {"55"};
inline constexpr const char* kLenovoL17[] = {
    "KBCN", "L2CN", "L3CN", "N3NE", "N3OE", "N3PE", "N3QE", "N3TE", "N3UE", "N3RE", "N3SE",
    "N3TE", "N3VE", "N3XE", "N3YE", "N3ZE", "N43E", "N44E", "N45E", "N46E", "N47E", "N48E",
    "R24E", "R25E", "R26E", "R27E", "R28E", "R29E", "R2DE", "R2EE", "R2FE", "R2GE", "R2HE",
    "R2IE", "R2JE", "R2KE", "R2LE"};
inline constexpr const char* kLenovoL18[] = {"66"};
inline constexpr const char* kLenovoL19[] = {"N41E"};

inline constexpr const char* kNecCodes[] = {"MJCN", "N6CN"};
inline constexpr const char* kMedionCodes[] = {"PBCN", "PCCN"};

// The Lenovo lists in the order they are applied: a later match overrides an earlier mode.
inline constexpr BiosPrefixList kLenovoBiosLists[] = {
    {"L1", kLenovoL1, 2, EcpEffect::kSetEcp},
    {"L2", kLenovoL2, 2, EcpEffect::kSetEcp},
    {"L3", kLenovoL3, 2, EcpEffect::kSetEcp},
    {"L4", kLenovoL4, 2, EcpEffect::kSetEcp},
    {"L5", kLenovoL5, 2, EcpEffect::kSetEcp2},
    {"L6", kLenovoL6, 2, EcpEffect::kSetEcp},
    {"L7", kLenovoL7, 2, EcpEffect::kSetEcp},
    {"L8", kLenovoL8, 1, EcpEffect::kNone},
    {"L9", kLenovoL9, 1, EcpEffect::kNone},
    {"L10", kLenovoL10, 3, EcpEffect::kNone},
    {"L11", kLenovoL11, 3, EcpEffect::kNone},
    {"L12", kLenovoL12, 3, EcpEffect::kNone},
    {"L13", kLenovoL13, 4, EcpEffect::kNone},
    {"L14", kLenovoL14, 4, EcpEffect::kClearEcp},
    {"L15", kLenovoL15, 4, EcpEffect::kNone},
    {"L16", kLenovoL16, 5, EcpEffect::kNone},
    {"L17", kLenovoL17, 5, EcpEffect::kNone},
    {"L18", kLenovoL18, 6, EcpEffect::kNone},
    {"L19", kLenovoL19, 6, EcpEffect::kNone},
};

inline constexpr BiosPrefixList kNecBiosList = {"NEC", kNecCodes, 3, EcpEffect::kNone};
inline constexpr BiosPrefixList kMedionBiosList = {"MEDION", kMedionCodes, 3, EcpEffect::kNone};
// clang-format on

// Returns true when the first characters of `version` (as many as `code` has) equal `code`,
// ignoring the case of ASCII letters. A version shorter than the code, a null version and
// an empty code never match. Reads `version` only up to its terminator or the code's length.
bool BiosVersionHasPrefix(const WCHAR* version, const char* code);

// Returns true when any code of `list` is a prefix of `version` (see BiosVersionHasPrefix).
// Every matching code has the same effect, so one match decides.
bool BiosListMatches(const BiosPrefixList& list, const WCHAR* version);

// Returns true when the whole of `vendor` equals `name` ignoring the case of ASCII letters
// ("lenovo" equals "Lenovo", "Lenovo Group" does not). A null vendor equals nothing.
bool BiosVendorEquals(const WCHAR* vendor, const char* name);
