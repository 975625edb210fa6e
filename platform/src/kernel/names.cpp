// Object names: checking, the in-process name table, and the mapping of mutex names onto
// POSIX shared-memory names.
#include <array>
#include <cstdio>
#include <cwchar>
#include <new>

#include "hvx/lasterror.h"
#include "kernel/names.h"
#include "kernel/testing.h"
#include "winerror.h"

namespace hvx::internal {
namespace {

// Turns a caller's object name into a key, tracks the process's live objects by key, and derives a
// shared-memory name for a mutex. NormalizeObjectName yields the key, which MutexSharedMemoryName
// encodes and, when the result is long, hashes. The table maps a key to a state without owning a
// reference; a null entry marks a reservation. Callers hold the table's mutex across FindLocked
// and the ReserveLocked or ListLocked that follows it, and end a reservation with ListLocked or
// CancelLocked, since lookups of that key wait until then. A listed state removes itself when
// destroyed.
constexpr std::wstring_view kNamespacePrefixes[] = {L"Global\\", L"Local\\"};

// Longer encoded names are hashed, keeping the whole shared-memory name well under the
// 255 bytes a file name may have.
constexpr size_t kMaxEncodedLength = 200;

// Explicit ASCII ranges keep the answer independent of the locale, and let EncodeObjectName narrow
// an accepted character to char without loss.
bool IsPlainNameChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L'_' || c == L'-' || c == L'.';
}

// ---------------------------------------------------------------------------------------
// SHA-256 (FIPS 180-4).

constexpr std::array<uint32_t, 64> kSha256Rounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr uint32_t Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Folds one 64-byte block into h, so blocks must be passed in message order, each call starting
// from the h the last one left.
void Sha256Block(std::array<uint32_t, 8>& h, const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        // Words are read big-endian whatever the host's byte order: bytes 61 62 63 80 give
        // 0x61626380.
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on copies, because the starting h is added back at the end. k is the eighth
    // working variable, not a round constant.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                            kSha256Rounds[i] + w[i];
        const uint32_t t2 =
            (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
    std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string padded(data);
    // The length counts the message alone, in bits, so it is taken from data and not from the
    // growing padded copy.
    const uint64_t bits = uint64_t(data.size()) * 8;
    padded.push_back('\x80');
    // Stopping at 56 modulo 64 leaves room for the 8 length bytes. 3 bytes of data grow to 4, then
    // 56, then 64: one block. 56 bytes grow to 57, then 120, then 128: two blocks.
    while (padded.size() % 64 != 56) {
        padded.push_back('\0');
    }
    // The length goes in most significant byte first; the cast keeps the low 8 bits of each shift.
    for (int i = 7; i >= 0; --i) {
        padded.push_back(static_cast<char>(bits >> (8 * i)));
    }
    for (size_t off = 0; off < padded.size(); off += 64) {
        Sha256Block(h, reinterpret_cast<const uint8_t*>(padded.data() + off));
    }
    std::string hex;
    for (uint32_t word : h) {
        // Eight digits and the terminator. The zero padding in %08x keeps each word at eight
        // digits, so the result has 64.
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", word);
        hex += buf;
    }
    return hex;
}

bool NormalizeObjectName(LPCWSTR name, std::wstring* key, bool* named) {
    // Cleared first, so an unnamed object or a rejected name leaves an empty key and not an old
    // one.
    key->clear();
    *named = name != nullptr && name[0] != L'\0';
    if (!*named) {
        return true;
    }
    std::wstring_view rest(name);
    // The limit applies to the name as given, prefix included; exactly MAX_PATH characters still
    // pass.
    if (rest.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // At most one prefix is removed, and the match is case-sensitive. "Global\Local\x" becomes
    // "Local\x", whose remaining backslash is then refused with ERROR_PATH_NOT_FOUND.
    for (std::wstring_view prefix : kNamespacePrefixes) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    if (rest.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (rest.find(L'\\') != std::wstring_view::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    key->assign(rest);
    return true;
}

std::string EncodeObjectName(std::wstring_view key) {
    std::string out;
    out.reserve(key.size());
    for (wchar_t c : key) {
        if (IsPlainNameChar(c)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // The longest form, %u and eight digits, takes 10 characters and a terminator.
        char buf[12];
        const auto unit = static_cast<uint32_t>(c);
        // A space becomes %20 and U+20AC becomes %u000020AC. The percent sign is itself escaped,
        // as %25, and the lowercase u is no uppercase hex digit, so the two forms cannot be
        // confused.
        if (unit < 0x100) {
            std::snprintf(buf, sizeof buf, "%%%02X", unit);
        } else {
            std::snprintf(buf, sizeof buf, "%%u%08X", unit);
        }
        out += buf;
    }
    return out;
}

std::string MutexSharedMemoryName(std::wstring_view key, unsigned uid) {
    std::string encoded = EncodeObjectName(key);
    if (encoded.size() > kMaxEncodedLength) {
        encoded = Sha256Hex(encoded);
        // EncodeObjectName writes '#' as %23, so a hashed name cannot equal one that was short
        // enough to be kept. The hashed part is 65 characters long.
        encoded.insert(0, 1, '#');
    }
    // Appended piece by piece: GCC 12 at -O3 misreads `"literal" + std::string` as an
    // overlapping copy (-Wrestrict).
    std::string name("/hvx-mutex.");
    name += std::to_string(uid);
    name += '.';
    name += encoded;
    return name;
}

// ---------------------------------------------------------------------------------------
// The name table.

NamedState::~NamedState() {
    if (!name_.empty()) {
        NameTable::Get()->Unlist(this);  // listed, so the table exists
    }
}

NameTable* NameTable::Get() noexcept {
    try {
        // Never destroyed: named objects may be released by other static destructors. A
        // failed initialisation is tried again by the next call.
        static NameTable* const table = new NameTable;
        return table;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// The caller should hold the mutex just once: the wait unlocks it a single time, and a second hold
// would keep out the thread that has to end the reservation.
Ref<NamedState> NameTable::FindLocked(const std::wstring& key) noexcept {
    for (;;) {
        // Looked up afresh on each pass, since the map may change during the wait, and the wake-up
        // may concern another key.
        auto it = states_.find(key);
        if (it == states_.end()) {
            return nullptr;
        }
        if (it->second == nullptr) {
            reservation_ended_.wait(mutex_);  // returns with it held again
            continue;
        }
        // The table holds no reference, so a listed state may already have dropped its last one
        // while its destructor has yet to unlist it.
        if (!it->second->TryAddRef()) {
            return nullptr;  // dying: the name is free for a new object
        }
        return Ref<NamedState>::Adopt(it->second);
    }
}

bool NameTable::ReserveLocked(const std::wstring& key) noexcept {
    try {
        // Creates the map node now. An existing entry is overwritten, so call this only after
        // FindLocked returned null under the same hold of the lock.
        states_[key] = nullptr;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool NameTable::ListLocked(const std::wstring& key, NamedState* state) noexcept {
    try {
        // Set before the map entry, so that a listed state can always find itself to unlist. The
        // key must not be empty, as an empty name_ means unlisted.
        state->name_ = key;
        states_[key] = state;
    } catch (const std::bad_alloc&) {
        // With the name cleared, the destructor will not try to unlist a state that never got in.
        state->name_.clear();
        CancelLocked(key);
        return false;
    }
    reservation_ended_.notify_all();
    return true;
}

void NameTable::CancelLocked(const std::wstring& key) noexcept {
    auto it = states_.find(key);
    // Only a null entry is a reservation; a state listed under the key stays.
    if (it != states_.end() && it->second == nullptr) {
        states_.erase(it);
    }
    // Every waiter is woken, because they share one condition variable whichever key they wait
    // for.
    reservation_ended_.notify_all();
}

void NameTable::Unlist(NamedState* state) noexcept {
    LockGuard lock(mutex_);
    auto it = states_.find(state->name_);
    // The pointer is compared because a new object or a reservation may have taken the name while
    // this state was dying; erasing by name alone would remove the successor.
    if (it != states_.end() && it->second == state) {
        states_.erase(it);
    }
}

}  // namespace hvx::internal

std::string hvx::kernel_testing::Sha256Hex(std::string_view data) {
    return hvx::internal::Sha256Hex(data);
}
