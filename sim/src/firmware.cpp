// The controller firmware: parses command records, answers from the device status block and
// notices exchanges that interleave. Its state can live in a shared file so that processes
// simulating one camera share one firmware.
#include "firmware.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "winerror.h"

namespace hvx::sim {
namespace {

constexpr uint64_t kStateMagic = 0x31574d4658564848ull;  // "HHVXFMW1"
constexpr uint32_t kStateVersion = 1;
constexpr size_t kSharedSize = 4096;
static_assert(sizeof(FirmwareState) <= kSharedSize);

#ifdef _WIN32
bool InitLock(FirmwareLock* lock, bool) {
    InitializeSRWLock(lock);
    return true;
}
#else
HRESULT FromErrno(int code) {
    switch (code) {
        case ENOENT:
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        case EACCES:
        case EPERM:
        case ELOOP:  // a symbolic link where the state file should be
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        case ENOMEM:
            return E_OUTOFMEMORY;
        default:
            return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    }
}

// Sets up the lock of a fresh state: robust and process-shared when `shared`.
bool InitLock(FirmwareLock* lock, bool shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    bool ok = true;
    if (shared) {
        ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
             pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
    }
    ok = ok && pthread_mutex_init(lock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

#endif

void InitState(FirmwareState* state) {
    state->version = kStateVersion;
    state->size = sizeof(FirmwareState);
    std::memset(state->record, 0, sizeof(state->record));
    state->has_record = 0;
    state->last_writer = 0;
    state->commands = state->reads = state->restores = 0;
    state->rejected = state->interleaved = state->stray_reads = 0;
}

uint16_t Word(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void PutWord(std::vector<uint8_t>& block, size_t offset, uint16_t value) {
    block[offset] = static_cast<uint8_t>(value);
    block[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Where a command record asks to read: a status query (flag 0x00, opcode 0xCD) of 1 to 8
// bytes that lie inside a status block of `block_size` bytes.
bool AnswerableRecord(const uint8_t* record, size_t block_size, uint32_t* address,
                      uint32_t* count) {
    *address = Word(record + 2) | static_cast<uint32_t>(Word(record + 6)) << 16;
    *count = Word(record + 4);
    return record[0] == kRecordCommand && record[1] == kOpDeviceStatus && *count >= 1 &&
           *count <= kRecordSize && *address < block_size && *count <= block_size - *address;
}

#ifndef _WIN32
// A file descriptor closed at the end of the scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

#endif

}  // namespace

HRESULT Firmware::Create(const FirmwareProfile& profile, std::unique_ptr<Firmware>* out) noexcept {
    out->reset();
    std::unique_ptr<Firmware> firmware(new (std::nothrow) Firmware());
    if (!firmware) {
        return E_OUTOFMEMORY;
    }
    try {
        firmware->status_block_.assign(profile.status_block_size, profile.status_fill);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    PutWord(firmware->status_block_, 0, profile.chip_vid);
    PutWord(firmware->status_block_, 2, profile.chip_pid);
    PutWord(firmware->status_block_, 10, profile.revision);
    PutWord(firmware->status_block_, 12, profile.revision2);
    const HRESULT hr = profile.shared_state.empty() ? firmware->OpenLocal()
                                                    : firmware->OpenShared(profile.shared_state);
    if (FAILED(hr)) {
        return hr;
    }
    *out = std::move(firmware);
    return S_OK;
}

HRESULT Firmware::OpenLocal() noexcept {
    state_ = new (std::nothrow) FirmwareState();
    if (state_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (!InitLock(&state_->lock, false)) {
        delete state_;
        state_ = nullptr;
        return E_OUTOFMEMORY;
    }
    InitState(state_);
    state_->magic = kStateMagic;
    return S_OK;
}

#ifdef _WIN32
HRESULT Firmware::OpenShared(const std::string&) noexcept {
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
}
#else
// The first process to open the file sets the state up under an exclusive flock and writes
// the magic last; a file with another magic is not ours and is left alone.
HRESULT Firmware::OpenShared(const std::string& path) noexcept {
    Fd file;
    file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) {
        return FromErrno(errno);
    }
    if (flock(file.fd, LOCK_EX) != 0) {
        return FromErrno(errno);
    }
    struct stat info {};
    if (fstat(file.fd, &info) != 0) {
        return FromErrno(errno);
    }
    if (!S_ISREG(info.st_mode) || (info.st_size != 0 && info.st_size != kSharedSize)) {
        return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    }
    if (info.st_size == 0 && ftruncate(file.fd, kSharedSize) != 0) {
        return FromErrno(errno);
    }
    void* view = mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (view == MAP_FAILED) {
        return FromErrno(errno);
    }
    auto* state = static_cast<FirmwareState*>(view);
    std::atomic_ref<uint64_t> magic(state->magic);
    HRESULT hr = S_OK;
    if (magic.load(std::memory_order_acquire) == 0) {
        if (InitLock(&state->lock, true)) {
            InitState(state);
            magic.store(kStateMagic, std::memory_order_release);
        } else {
            hr = E_OUTOFMEMORY;
        }
    } else if (magic.load(std::memory_order_acquire) != kStateMagic ||
               state->version != kStateVersion) {
        hr = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    }
    flock(file.fd, LOCK_UN);
    if (FAILED(hr)) {
        munmap(view, kSharedSize);
        return hr;
    }
    state_ = state;
    shared_ = true;
    return S_OK;
}

#endif

Firmware::~Firmware() {
    if (state_ == nullptr) {
        return;
    }
#ifdef _WIN32
    delete state_;
}

void Firmware::Lock() noexcept {
    AcquireSRWLockExclusive(&state_->lock);
}

void Firmware::Unlock() noexcept {
    ReleaseSRWLockExclusive(&state_->lock);
}
#else
    if (shared_) {
        munmap(state_, kSharedSize);
    } else {
        pthread_mutex_destroy(&state_->lock);
        delete state_;
    }
}

void Firmware::Lock() noexcept {
    if (pthread_mutex_lock(&state_->lock) == EOWNERDEAD) {
        // A process died inside an exchange step; the fields are each whole, so go on.
        pthread_mutex_consistent(&state_->lock);
    }
}

void Firmware::Unlock() noexcept {
    pthread_mutex_unlock(&state_->lock);
}
#endif

HRESULT Firmware::WriteCommand(const uint8_t* data, uint32_t length, uint64_t requester) noexcept {
    uint8_t record[kRecordSize] = {};
    std::memcpy(record, data, length < kRecordSize ? length : kRecordSize);
    const bool restore = record[0] == kRecordRestore;
    uint32_t address = 0;
    uint32_t count = 0;
    const bool valid = AnswerableRecord(record, status_block_.size(), &address, &count);
    Lock();
    if (restore) {
        ++state_->restores;
        state_->has_record = 0;
    } else if (valid) {
        ++state_->commands;
        std::memcpy(state_->record, record, kRecordSize);
        state_->has_record = 1;
        state_->last_writer = requester;
    } else {
        ++state_->rejected;
        state_->has_record = 0;
    }
    Unlock();
    return restore || valid ? S_OK : HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
}

void Firmware::ReadCommand(uint8_t* out, uint32_t length) noexcept {
    std::memset(out, 0, length);
    Lock();
    if (state_->has_record != 0) {
        std::memcpy(out, state_->record, length < kRecordSize ? length : kRecordSize);
    }
    Unlock();
}

HRESULT Firmware::ReadData(uint8_t* out, uint32_t length, uint64_t requester) noexcept {
    std::memset(out, 0, length);
    HRESULT hr = S_OK;
    Lock();
    ++state_->reads;
    if (state_->has_record == 0) {
        ++state_->stray_reads;
    } else {
        if (state_->last_writer != requester) {
            ++state_->interleaved;
        }
        // The kept record comes from a file other processes write, with status blocks of their
        // own size: it is checked again against ours, on a copy that cannot change meanwhile.
        // One that does not fit is answered as the device answers a bad record: a stall, and
        // the record is forgotten.
        uint8_t record[kRecordSize];
        std::memcpy(record, state_->record, kRecordSize);
        uint32_t address = 0;
        uint32_t count = 0;
        if (AnswerableRecord(record, status_block_.size(), &address, &count)) {
            count = count < length ? count : length;
            std::memcpy(out, status_block_.data() + address, count);
        } else {
            ++state_->rejected;
            state_->has_record = 0;
            hr = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
        }
    }
    Unlock();
    return hr;
}

FirmwareStats Firmware::Stats() noexcept {
    Lock();
    FirmwareStats stats{state_->commands, state_->reads,       state_->restores,
                        state_->rejected, state_->interleaved, state_->stray_reads};
    Unlock();
    return stats;
}

void Firmware::ResetStats() noexcept {
    Lock();
    state_->commands = state_->reads = state_->restores = 0;
    state_->rejected = state_->interleaved = state_->stray_reads = 0;
    Unlock();
}

}  // namespace hvx::sim
