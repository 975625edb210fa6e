// Mutexes: a robust, recursive pthread mutex per mutex object. An unnamed mutex keeps it
// in private memory; a named one in a POSIX shared-memory object of the user, so that
// every process that opens the name locks the same mutex.
//
// Shared-memory objects are set up race-free: whoever opens one takes flock() on it,
// initialises the lock if the object is not yet marked ready, and writes the ready mark
// last. A creator killed half-way releases the flock by dying and leaves the mark unset,
// so the next opener simply initialises the object again. A flock is waited for only
// kSetupLockWaitMs: any process of the user may take it and keep it, and a session must
// not hang on it (it fails with ERROR_TIMEOUT instead).
//
// The object's pages are reserved (posix_fallocate) before it is mapped: on a full /dev/shm
// the first touch of a merely truncated object would raise SIGBUS, where the reservation
// answers ENOSPC, and the creation fails with ERROR_NOT_ENOUGH_MEMORY.
//
// The object lists the processes that have it open. As the platform destroys a mutex with
// the last handle in any process, the last process to close its handles removes the name,
// and an object whose processes all ended without closing (killed, or exited with handles
// open) counts as gone: the next creator sets it up afresh.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <new>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "hvx/fault.h"
#include "hvx/kernel.h"
#include "hvx/lasterror.h"
#include "hvx/text.h"
#include "kernel/handles.h"
#include "kernel/names.h"
#include "kernel/testing.h"
#include "winerror.h"

namespace hvx::internal {
namespace {

// "HVXMTX02" in memory (little-endian); a new block layout takes a new mark.
constexpr uint64_t kReadyMark = 0x323058544D585648ull;

// Processes a shared block can list; more attach as "untracked", and keep it for good.
constexpr size_t kAttachSlots = 240;

// The memory of one mutex, private or shared. Besides `mutex`, a shared block is changed
// only under the flock.
struct MutexBlock {
    uint64_t ready;      // kReadyMark once `mutex` is initialised; written last
    uint32_t untracked;  // attachments that found no free slot
    uint32_t reserved;
    pthread_mutex_t mutex;
    int32_t attached[kAttachSlots];  // pid per attachment of a process, 0 when free
};

bool ProcessEnded(int32_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Frees the slots of processes that ended without detaching; returns whether the block
// is still attached to a live (or untracked) process.
bool PruneAttachments(MutexBlock* block) {
    bool live = block->untracked != 0;
    for (int32_t& pid : block->attached) {
        if (pid != 0 && ProcessEnded(pid)) {
            pid = 0;
        }
        live = live || pid != 0;
    }
    return live;
}

void AddAttachment(MutexBlock* block, int32_t pid) {
    for (int32_t& slot : block->attached) {
        if (slot == 0) {
            slot = pid;
            return;
        }
    }
    ++block->untracked;
}

void RemoveAttachment(MutexBlock* block, int32_t pid) {
    for (int32_t& slot : block->attached) {
        if (slot == pid) {
            slot = 0;
            return;
        }
    }
}

// How often OpenShared starts over when the object it opened was removed meanwhile.
constexpr int kMaxOpenAttempts = 100;

// How long an opener waits for another process's flock on the object. Set-up holds it for
// well under a millisecond; only a process that keeps it (stopped, or hostile) makes a
// wait last this long.
constexpr DWORD kSetupLockWaitMs = 5000;

std::atomic<void (*)()> g_init_hook{nullptr};

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case ELOOP:  // a symbolic link where the object should be
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM:
        case ENOSPC:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// One line on stderr about the object `name` that a creation or open could not use.
void ReportRefusal(const char* name, const char* why) {
    char line[512];
    const int n =
        std::snprintf(line, sizeof(line), "hvx: named mutex object /dev/shm%s %s\n", name, why);
    if (n > 0) {
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
    }
}

// Whether the object opened as `name` may be trusted, checked on the descriptor before any
// blocking call: the flock of an object that another user planted under our name (or could
// write to) is theirs to hold for ever. A size other than empty (a creator still setting it
// up) or one block means it is not one of our mutexes. Refusals say why, in one line on
// stderr, and never wait.
bool VetObject(int fd, const char* name) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    const char* why = nullptr;
    DWORD error = ERROR_ACCESS_DENIED;
    if (st.st_uid != ::geteuid()) {
        why = "owned by another user";
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "writable by other users";
    } else if (st.st_size != 0 && static_cast<size_t>(st.st_size) != sizeof(MutexBlock)) {
        why = "not the size of a mutex";
        error = ERROR_INVALID_HANDLE;
    }
    if (why == nullptr) {
        return true;
    }
    char detail[256];
    std::snprintf(detail, sizeof(detail), "refused: %s (uid %u, mode %03o, %lld bytes)", why,
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<long long>(st.st_size));
    ReportRefusal(name, detail);
    SetLastError(error);
    return false;
}

// flock() on a shared-memory object for as long as it lives, waited for at most
// kSetupLockWaitMs (then error() is ETIMEDOUT). It unlocks explicitly: a mapping of the
// object keeps the locked file description open after its fd is closed.
class FileLock {
  public:
    explicit FileLock(int fd) {
        const auto deadline = DeadlineAfter(kSetupLockWaitMs);
        auto pause = std::chrono::microseconds(100);
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error_ = errno;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error_ = ETIMEDOUT;
                return;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(20000));
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
        }
    }
    // 0 when locked, else the errno of the failure.
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

int InitLock(pthread_mutex_t* mutex, bool process_shared) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        return rc;
    }
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    }
    if (rc == 0) {
        rc = pthread_mutexattr_setpshared(
            &attr, process_shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    }
    if (rc == 0) {
        rc = pthread_mutex_init(mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return rc;
}

MutexBlock* MapBlock(int fd) {
    void* p = fd >= 0
                  ? ::mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : ::mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<MutexBlock*>(p);
}

// ThreadSanitizer's interception of pthread_mutex_timedlock takes only a plain success
// for a lock; tell it about a lock won from a dead owner, as its other lock calls do.
void NoteTimedLockOfAbandonedMutex([[maybe_unused]] pthread_mutex_t* mutex) {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
#endif
}

// pthread_mutex_timedlock measures against the wall clock, which may jump. Waiting in
// slices of at most a second and measuring the whole wait on the steady clock keeps a
// jump from stretching or cutting the time-out by more than a slice.
int TimedLock(pthread_mutex_t* mutex, DWORD milliseconds) {
    using namespace std::chrono;
    const auto deadline = DeadlineAfter(milliseconds);
    for (;;) {
        const auto remaining = duration_cast<nanoseconds>(deadline - steady_clock::now());
        const auto slice = std::clamp(remaining, nanoseconds(0), nanoseconds(seconds(1)));
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        const long long ns = until.tv_nsec + slice.count();
        until.tv_sec += static_cast<time_t>(ns / 1000000000);
        until.tv_nsec = static_cast<long>(ns % 1000000000);
        const int rc = pthread_mutex_timedlock(mutex, &until);
        if (rc == EOWNERDEAD) {
            NoteTimedLockOfAbandonedMutex(mutex);
        }
        if (rc != ETIMEDOUT || steady_clock::now() >= deadline) {
            return rc;
        }
    }
}

int Lock(pthread_mutex_t* mutex, DWORD milliseconds) {
    if (milliseconds == 0) {
        return pthread_mutex_trylock(mutex);
    }
    if (milliseconds == INFINITE) {
        return pthread_mutex_lock(mutex);
    }
    return TimedLock(mutex, milliseconds);
}

// The state shared by the handles of one mutex in this process.
class MutexState final : public NamedState {
  public:
    MutexState() noexcept : NamedState(HandleKind::kMutex) {}

    // A new unnamed mutex; null with the last error set on failure.
    static Ref<MutexState> CreateLocal(bool initial_owner) noexcept;

    // Opens the named mutex `key`, creating it when `may_create`; null with the last error
    // set on failure. `*created` tells whether this call made (or remade) the mutex, and
    // only then does `initial_owner` make the caller its owner.
    static Ref<MutexState> OpenShared(const std::wstring& key, bool may_create, bool initial_owner,
                                      bool* created);

    DWORD Wait(DWORD milliseconds) noexcept {
        pending_.fetch_add(1, std::memory_order_relaxed);
        const int rc = Lock(&block_->mutex, milliseconds);
        pending_.fetch_sub(1, std::memory_order_relaxed);
        switch (rc) {
            case 0:
                NoteAcquired();
                return WAIT_OBJECT_0;
            case EOWNERDEAD:
                pthread_mutex_consistent(&block_->mutex);
                NoteAcquired();
                recursion_ = 1;  // whatever the dead owner held is gone
                return WAIT_ABANDONED;
            case EBUSY:
            case ETIMEDOUT:
                return WAIT_TIMEOUT;
            case EAGAIN:  // recursion limit
                SetLastError(ERROR_TOO_MANY_POSTS);
                return WAIT_FAILED;
            default:
                SetLastError(ERROR_GEN_FAILURE);
                return WAIT_FAILED;
        }
    }

    bool ReleaseOwnership() noexcept {
        if (owner_.load(std::memory_order_relaxed) != CurrentThreadId()) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--recursion_ == 0) {
            owner_.store(0, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&block_->mutex);
        return true;
    }

    uint32_t Pending() const noexcept { return pending_.load(std::memory_order_relaxed); }

  private:
    ~MutexState() override;

    void NoteAcquired() noexcept {
        const DWORD me = CurrentThreadId();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++recursion_;
        } else {
            owner_.store(me, std::memory_order_relaxed);
            recursion_ = 1;
        }
    }

    // Initialises the lock of a block that is not ready (under the flock for a shared one)
    // and marks it ready; with `initial_owner` the caller owns it before anyone can see it.
    bool InitBlock(bool process_shared, bool initial_owner) noexcept;

    bool AttachLocked(int fd, const struct stat& st, bool may_create, bool initial_owner,
                      bool* created) noexcept;

    void Detach() noexcept;

    MutexBlock* block_ = nullptr;
    std::string shm_name_;  // empty for an unnamed mutex
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::atomic<DWORD> owner_{0};  // thread of this process that owns the mutex
    uint32_t recursion_ = 0;       // its entries; touched by the owner only
    std::atomic<uint32_t> pending_{0};
};

bool MutexState::InitBlock(bool process_shared, bool initial_owner) noexcept {
    const int rc = InitLock(&block_->mutex, process_shared);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(rc));
        return false;
    }
    block_->untracked = 0;
    std::fill(std::begin(block_->attached), std::end(block_->attached), 0);
    if (initial_owner) {
        pthread_mutex_lock(&block_->mutex);  // fresh and unseen: cannot block
        NoteAcquired();
    }
    if (auto hook = g_init_hook.load(); process_shared && hook != nullptr) {
        hook();
    }
    __atomic_store_n(&block_->ready, kReadyMark, __ATOMIC_RELEASE);
    return true;
}

Ref<MutexState> MutexState::CreateLocal(bool initial_owner) noexcept {
    auto state = Ref<MutexState>::Adopt(new (std::nothrow) MutexState);
    if (!state || (state->block_ = MapBlock(-1)) == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!state->InitBlock(false, initial_owner)) {
        ::munmap(state->block_, sizeof(MutexBlock));
        state->block_ = nullptr;
        return nullptr;
    }
    return state;
}

Ref<MutexState> MutexState::OpenShared(const std::wstring& key, bool may_create, bool initial_owner,
                                       bool* created) {
    auto state = Ref<MutexState>::Adopt(new (std::nothrow) MutexState);
    if (!state) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    state->shm_name_ = MutexSharedMemoryName(key, ::geteuid());
    const char* name = state->shm_name_.c_str();
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
        UniqueFd fd;
        bool made = false;
        if (may_create) {
            fd.reset(::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            made = fd.valid();
            if (!made && errno != EEXIST) {
                SetLastError(ErrorFromErrno(errno));
                return nullptr;
            }
        }
        if (!fd.valid()) {
            fd.reset(::shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
            if (!fd.valid()) {
                if (errno == ENOENT && may_create) {
                    continue;  // removed since our attempt to create it
                }
                SetLastError(ErrorFromErrno(errno));
                return nullptr;
            }
        }
        if (!VetObject(fd.get(), name)) {
            if (made) {
                ::shm_unlink(name);
            }
            return nullptr;
        }
        const FileLock lock(fd.get());
        struct stat st;
        if (const int rc = lock.error(); rc != 0 || ::fstat(fd.get(), &st) != 0) {
            if (rc == ETIMEDOUT) {
                ReportRefusal(name, "refused: its lock is held by another process");
            }
            SetLastError(ErrorFromErrno(rc != 0 ? rc : errno));
            if (made) {
                ::shm_unlink(name);
            }
            return nullptr;
        }
        if (st.st_nlink == 0) {
            continue;  // its last user removed it while we waited for the flock
        }
        if (!state->AttachLocked(fd.get(), st, may_create, initial_owner, created)) {
            if (made) {
                ::shm_unlink(name);
            }
            return nullptr;
        }
        return state;
    }
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
}

bool MutexState::AttachLocked(int fd, const struct stat& st, bool may_create, bool initial_owner,
                              bool* created) noexcept {
    if (st.st_uid != ::geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);  // planted by another user: never trust it
        return false;
    }
    const auto size = static_cast<size_t>(st.st_size);
    if (size != 0 && size != sizeof(MutexBlock)) {
        SetLastError(ERROR_INVALID_HANDLE);  // not one of our mutexes
        return false;
    }
    if (size == 0 && !may_create) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // its creator died before setting it up
        return false;
    }
    // Sizes a new object and makes sure every page of the block is there, whoever sized it,
    // so that no touch of the mapping can fault for want of room.
    if (const int rc = ::posix_fallocate(fd, 0, sizeof(MutexBlock)); rc != 0) {
        if (size == 0) {
            [[maybe_unused]] const int undone = ::ftruncate(fd, 0);  // still "being set up"
        }
        if (rc == ENOSPC) {
            ReportRefusal(shm_name_.c_str(), "not made: no room left in /dev/shm");
        }
        SetLastError(ErrorFromErrno(rc));
        return false;
    }
    block_ = MapBlock(fd);
    if (block_ == nullptr) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    // Not ready: its creator died setting it up. Orphaned: every process that had it open
    // has ended, which ends the mutex too.
    const bool ready = __atomic_load_n(&block_->ready, __ATOMIC_ACQUIRE) == kReadyMark;
    *created = !ready || !PruneAttachments(block_);
    if (*created && (!may_create || !InitBlock(true, initial_owner))) {
        if (!may_create) {
            SetLastError(ERROR_FILE_NOT_FOUND);
        }
        ::munmap(block_, sizeof(MutexBlock));
        block_ = nullptr;
        return false;
    }
    AddAttachment(block_, ::getpid());
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

void MutexState::Detach() noexcept {
    UniqueFd fd(::shm_open(shm_name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st;
    // Another object under the name is not ours to lock (and may be held for ever).
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
        const FileLock lock(fd.get());
        const bool same = lock.error() == 0 && ::fstat(fd.get(), &st) == 0 &&
                          st.st_dev == device_ && st.st_ino == inode_ && st.st_nlink > 0;
        if (same) {
            RemoveAttachment(block_, ::getpid());
            if (!PruneAttachments(block_)) {
                ::shm_unlink(shm_name_.c_str());
            }
        }
    }
    ::munmap(block_, sizeof(MutexBlock));
}

MutexState::~MutexState() {
    if (block_ == nullptr) {
        return;
    }
    if (owner_.load(std::memory_order_relaxed) != 0) {
        // A thread here still owns it (or ended owning it): glibc may have the lock linked
        // into that thread's robust list, so its memory must stay mapped. The process
        // stays listed as attached, so no later opener sets up a fresh mutex under the
        // name while this one is held.
        return;
    }
    if (shm_name_.empty()) {
        pthread_mutex_destroy(&block_->mutex);
        ::munmap(block_, sizeof(MutexBlock));
    } else {
        Detach();
    }
}

class MutexObject final : public KernelObject {
  public:
    explicit MutexObject(Ref<MutexState> state) noexcept
        : KernelObject(HandleKind::kMutex), state_(std::move(state)) {}

    DWORD Wait(DWORD milliseconds) noexcept override { return state_->Wait(milliseconds); }
    uint32_t PendingWaits() const noexcept override { return state_->Pending(); }
    MutexState& state() const noexcept { return *state_; }

  private:
    Ref<MutexState> state_;
};

// Finds the named mutex `key` in the process, or opens (creates) its shared object and
// lists it. Null with the last error set on failure.
Ref<MutexState> FindOrOpenNamed(const std::wstring& key, bool may_create, bool initial_owner,
                                bool* existed) {
    NameTable* const table = NameTable::Get();
    if (table == nullptr) {
        return nullptr;
    }
    NameTable& names = *table;
    {
        LockGuard lock(names.mutex());
        Ref<NamedState> found = names.FindLocked(key);
        if (found) {
            *existed = true;
            return ListedAs<MutexState>(std::move(found), HandleKind::kMutex);
        }
        if (!names.ReserveLocked(key)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    // Opened with the name reserved but the table unlocked: a creator that asked for
    // ownership locks the new mutex here.
    bool created = false;
    Ref<MutexState> state;
    try {
        state = MutexState::OpenShared(key, may_create, initial_owner, &created);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    LockGuard lock(names.mutex());
    if (!state) {
        names.CancelLocked(key);
        return nullptr;
    }
    if (!names.ListLocked(key, state.get())) {
        if (created && initial_owner) {
            state->ReleaseOwnership();
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *existed = !created;
    return state;
}

HANDLE OpenMutexInternal(LPCWSTR name, bool may_create, bool initial_owner) noexcept {
    return GuardedCreation([&]() -> HANDLE {
        std::wstring key;
        bool named = false;
        if (!NormalizeObjectName(name, &key, &named)) {
            return nullptr;
        }
        if (!named && !may_create) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        bool existed = false;
        Ref<MutexState> state = named ? FindOrOpenNamed(key, may_create, initial_owner, &existed)
                                      : MutexState::CreateLocal(initial_owner);
        if (!state) {
            return nullptr;
        }
        const bool owns = initial_owner && !existed;
        auto* object = new (std::nothrow) MutexObject(state);
        HANDLE handle =
            object != nullptr ? PublishHandle(Ref<KernelObject>::Adopt(object)) : nullptr;
        if (handle == nullptr) {
            if (owns) {
                state->ReleaseOwnership();
            }
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    });
}

}  // namespace
}  // namespace hvx::internal

using namespace hvx::internal;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
    return OpenMutexInternal(name, true, initial_owner != FALSE);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
    return WithWideName(
        name, [&](LPCWSTR wide) { return CreateMutexW(attributes, initial_owner, wide); });
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    HANDLE handle = OpenMutexInternal(name, false, false);
    if (handle != nullptr) {
        SetLastError(ERROR_SUCCESS);
    }
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
    Ref<MutexObject> object = ReferenceHandleAs<MutexObject>(mutex, HandleKind::kMutex);
    if (!object) {
        return FALSE;
    }
    return object->state().ReleaseOwnership() ? TRUE : FALSE;
}

namespace hvx::kernel_testing {

std::string NamedMutexSharedMemoryName(const wchar_t* name) {
    std::wstring key;
    bool named = false;
    if (!NormalizeObjectName(name, &key, &named) || !named) {
        return {};
    }
    return MutexSharedMemoryName(key, ::geteuid());
}

void SetNamedMutexInitHook(void (*hook)()) {
    g_init_hook.store(hook);
}

}  // namespace hvx::kernel_testing
