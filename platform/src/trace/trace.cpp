// The event trace API and the layer's trace controller.
//
// Sessions: enabling a provider opens a session with a new id; its logger handle carries the
// id, the level and the flags. The live sessions sit in a fixed table of atomics, so that
// TraceMessage knows a stale handle with one load and no lock.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/locks.h"
#include "hvx/fault.h"
#include "hvx/lasterror.h"
#include "trace/record.h"
#include "winerror.h"

namespace hvx {
namespace {

using namespace trace_internal;
using internal::LockGuard;

// Also the largest number of sessions that can be live at once.
constexpr size_t kSessionSlots = 256;

// The controller's lock: its providers, and each provider's registration and session. In
// static storage and never torn down (its destructor is trivial), as the controller itself.
constinit internal::Mutex g_controller_lock;

// The live session of each slot (its logger handle), 0 when free. Written under the
// controller's lock, read by TraceMessage without one.
constinit std::atomic<TRACEHANDLE> g_sessions[kSessionSlots] = {};

// Ids that differ by a multiple of kSessionSlots share a slot: 1 and 257 both use slot 1.
std::atomic<TRACEHANDLE>& SlotOf(TRACEHANDLE handle) {
    return g_sessions[SessionOf(handle) % kSessionSlots];
}

// Compares the whole handle, so a stale handle of session 1 does not pass when session 257 holds
// the slot. IsLoggerHandle must come first: a handle of 0 would equal a free slot. The acquire
// load pairs with the release stores in OpenSession and EndSession.
bool IsLiveSession(TRACEHANDLE handle) {
    return IsLoggerHandle(handle) && SlotOf(handle).load(std::memory_order_acquire) == handle;
}

// One registration. The const members may be read without a lock; the session state belongs to the
// controller's lock. Providers are shared, so one that is unregistered while ForEach works on its
// copy of the list stays alive until that loop ends.
struct Provider {
    Provider(TRACEHANDLE reg, const GUID& guid, WMIDPREQUEST cb, void* ctx)
        : registration(reg), control_guid(guid), callback(cb), context(ctx) {}

    const TRACEHANDLE registration;
    const GUID control_guid;
    const WMIDPREQUEST callback;
    void* const context;
    // Held while the callback runs: requests reach a provider one at a time, and
    // unregistering waits for a running callback. Recursive, so that a callback may
    // unregister its own provider.
    internal::RecursiveMutex callback_lock ACQUIRED_BEFORE(g_controller_lock);
    // Goes to false once and never back. Whoever holds a provider from an earlier copy of the list
    // checks it under the lock before calling the callback.
    bool registered GUARDED_BY(g_controller_lock) = true;
    // The handle of the open session, 0 while the provider is disabled.
    TRACEHANDLE logger GUARDED_BY(g_controller_lock) = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// Keeps the providers and opens, replaces and ends their sessions. A request takes the provider's
// callback_lock first and g_controller_lock inside it, for the bookkeeping only; the callback then
// runs without g_controller_lock, so it may itself register, unregister or list providers. Taking
// the locks in the other order could deadlock.
class Controller {
  public:
    static Controller& Get() {
        // Never destroyed: providers may unregister from other libraries' destructors.
        static Controller* const controller = new Controller();
        return *controller;
    }

    ULONG Register(WMIDPREQUEST callback, void* context, const GUID& control_guid,
                   TRACEHANDLE* registration) {
        if (ShouldInjectFault(FaultKind::kAllocation)) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::shared_ptr<Provider> provider;
        {
            LockGuard lock(g_controller_lock);
            provider =
                std::make_shared<Provider>(next_registration_, control_guid, callback, context);
            providers_.push_back(provider);
            // Advanced only after the push succeeded, so a failed allocation uses up no number.
            ++next_registration_;
        }
        *registration = provider->registration;
        // Read without the lock, since it does not change after construction. The enable's result
        // is not passed on: the registration stands even when no session could be opened or the
        // callback returned an error.
        if (setting_) {
            EnableOne(*provider, setting_->level, setting_->flags);
        }
        return ERROR_SUCCESS;
    }

    // Works in two steps: under the controller's lock the provider leaves the list and its session
    // ends, then callback_lock is taken once to wait. The controller's lock must be released
    // before that wait, because a running callback may need it.
    ULONG Unregister(TRACEHANDLE registration) {
        std::shared_ptr<Provider> provider;
        {
            LockGuard lock(g_controller_lock);
            for (auto it = providers_.begin(); it != providers_.end(); ++it) {
                if ((*it)->registration == registration) {
                    provider = *it;
                    providers_.erase(it);
                    break;
                }
            }
            if (!provider) {
                return ERROR_INVALID_HANDLE;
            }
            provider->registered = false;
            // From here on TraceMessage refuses the provider's handle, even while a callback is
            // still running.
            EndSession(provider->logger);
            provider->logger = 0;
        }
        // Waits for a callback running on another thread.
        LockGuard wait(provider->callback_lock);
        // When called from outside the callback, no callback is running at this point and none can
        // start, since `registered` is false. A callback that unregisters its own provider passes
        // the recursive lock at once and is itself still running.
        return ERROR_SUCCESS;
    }

    // A GUID may be registered more than once; each registration gets a session and a handle of
    // its own.
    ULONG Enable(const GUID& control_guid, UCHAR level, ULONG flags) {
        return ForEach(control_guid,
                       [&](Provider& provider) { return EnableOne(provider, level, flags); });
    }

    ULONG Disable(const GUID& control_guid) {
        return ForEach(control_guid, [&](Provider& provider) { return DisableOne(provider); });
    }

    ULONG Send(const GUID& control_guid, WMIDPREQUESTCODE code, ULONG* size, void* buffer) {
        // These two codes announce a session's start and end, so they go through Enable and
        // Disable, which keep the session table in step.
        if (code == WMI_ENABLE_EVENTS || code == WMI_DISABLE_EVENTS) {
            return ERROR_INVALID_PARAMETER;
        }
        return ForEach(control_guid, [&](Provider& provider) -> ULONG {
            LockGuard callback_lock(provider.callback_lock);
            TRACEHANDLE logger;
            {
                LockGuard lock(g_controller_lock);
                if (!provider.registered) {
                    // Unregistered after ForEach copied the list; there is nobody left to ask,
                    // which counts as success.
                    return ERROR_SUCCESS;
                }
                logger = provider.logger;
            }
            // A caller's buffer goes to the callback as it is, with its size. Without one, the
            // callback gets a header carrying the current handle, 0 when the provider is disabled.
            if (buffer != nullptr) {
                return provider.callback(code, provider.context, size, buffer);
            }
            return Call(provider, code, logger);
        });
    }

    std::vector<TraceProviderInfo> List() {
        LockGuard lock(g_controller_lock);
        std::vector<TraceProviderInfo> list;
        list.reserve(providers_.size());
        for (const auto& p : providers_) {
            list.push_back(TraceProviderInfo{p->control_guid, p->registration, p->logger != 0,
                                             p->logger ? LevelOf(p->logger) : UCHAR{0},
                                             p->logger ? FlagsOf(p->logger) : ULONG{0}, p->logger});
        }
        return list;
    }

  private:
    // Runs once, at the first Get, so HVX_TRACE is read before the first provider is registered.
    Controller() { ReadEnvironment(); }

    void ReadEnvironment() {
        const char* value = std::getenv("HVX_TRACE");
        if (value == nullptr || *value == '\0') {
            return;
        }
        TraceSetting setting;
        // A malformed setting leaves setting_ empty, so providers then start disabled.
        if (!ParseTraceSetting(value, &setting)) {
            static constexpr char kMessage[] =
                "hvx trace: ignoring malformed HVX_TRACE (expected LEVEL,FLAGS[,FILE])\n";
            [[maybe_unused]] const ssize_t n =
                ::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
            return;
        }
        // Without a file name the sink keeps its present output, which is stderr unless something
        // changed it.
        if (!setting.file.empty()) {
            RecordSink::Get().SetPendingFile(setting.file);
        }
        setting_ = std::move(setting);
    }

    // Runs `action` on every registration of the GUID; the first answer that is not
    // ERROR_SUCCESS, else ERROR_SUCCESS.
    template <class Action>
    ULONG ForEach(const GUID& control_guid, Action action) {
        // The matches are copied under the lock and handled after its release, because `action`
        // takes callback_lock, which has to come before the controller's lock.
        ProviderList targets;
        {
            LockGuard lock(g_controller_lock);
            for (const auto& p : providers_) {
                if (p->control_guid == control_guid) {
                    targets.push_back(p);
                }
            }
        }
        if (targets.empty()) {
            return ERROR_WMI_GUID_NOT_FOUND;
        }
        ULONG answer = ERROR_SUCCESS;
        // An error does not stop the loop: the remaining registrations still get the request, and
        // the first error is the one returned.
        for (const auto& p : targets) {
            const ULONG result = action(*p);
            if (answer == ERROR_SUCCESS) {
                answer = result;
            }
        }
        return answer;
    }

    ULONG EnableOne(Provider& provider, UCHAR level, ULONG flags) EXCLUDES(g_controller_lock) {
        LockGuard callback_lock(provider.callback_lock);
        TRACEHANDLE logger;
        {
            LockGuard lock(g_controller_lock);
            if (!provider.registered) {
                return ERROR_SUCCESS;
            }
            // The new session is opened before the old one ends, so with a full table the provider
            // keeps the session it had.
            if (!OpenSession(level, flags, &logger)) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            // Enabling again always changes the handle; messages sent with the old one get
            // ERROR_INVALID_HANDLE until the callback has stored the new one.
            EndSession(provider.logger);
            provider.logger = logger;
        }
        return Call(provider, WMI_ENABLE_EVENTS, logger);
    }

    ULONG DisableOne(Provider& provider) EXCLUDES(g_controller_lock) {
        LockGuard callback_lock(provider.callback_lock);
        TRACEHANDLE logger;
        {
            LockGuard lock(g_controller_lock);
            // A provider that is already disabled gets no second callback.
            if (!provider.registered || provider.logger == 0) {
                return ERROR_SUCCESS;
            }
            logger = provider.logger;
            // The session ends before the callback hears of it, so messages sent from within that
            // callback are refused. The callback still gets the old handle and can tell which
            // session ended.
            EndSession(logger);
            provider.logger = 0;
        }
        return Call(provider, WMI_DISABLE_EVENTS, logger);
    }

    // Calls the callback with a WNODE_HEADER that carries the logger handle.
    static ULONG Call(Provider& provider, WMIDPREQUESTCODE code, TRACEHANDLE logger) {
        // The header lives on this stack frame, so a callback must copy what it wants to keep.
        // GetTraceLoggerHandle reads the handle back from HistoricalContext.
        WNODE_HEADER header{};
        header.BufferSize = sizeof(header);
        header.HistoricalContext = logger;
        header.Guid = provider.control_guid;
        header.Flags = WNODE_FLAG_TRACED_GUID;
        ULONG size = sizeof(header);
        return provider.callback(code, provider.context, &size, &header);
    }

    // Passes over ids whose slot is taken: with session 1 still live, id 257 is skipped and 258
    // takes slot 2 if that is free. Fails after kSessionSlots tries.
    bool OpenSession(UCHAR level, ULONG flags, TRACEHANDLE* logger) REQUIRES(g_controller_lock) {
        for (size_t tries = 0; tries < kSessionSlots; ++tries) {
            const uint32_t id = next_session_;
            // The counter moves on even when the slot was taken, and after kMaxSessionId it
            // returns to 1. An id therefore comes back only after the whole range has been used,
            // which keeps old handles recognisable.
            next_session_ = id == kMaxSessionId ? 1 : id + 1;
            const TRACEHANDLE handle = MakeLoggerHandle(id, level, flags);
            auto& slot = SlotOf(handle);
            // Relaxed is enough here, as slots are written only under the lock held now.
            if (slot.load(std::memory_order_relaxed) == 0) {
                slot.store(handle, std::memory_order_release);
                *logger = handle;
                return true;
            }
        }
        return false;
    }

    // Accepts 0, so callers need not ask whether the provider had a session. The slot is cleared
    // without a comparison, so `logger` must be a live handle.
    static void EndSession(TRACEHANDLE logger) REQUIRES(g_controller_lock) {
        if (logger != 0) {
            SlotOf(logger).store(0, std::memory_order_release);
        }
    }

    ProviderList providers_ GUARDED_BY(g_controller_lock);
    // Starts at 1, so 0 is no registration's number.
    TRACEHANDLE next_registration_ GUARDED_BY(g_controller_lock) = 1;
    uint32_t next_session_ GUARDED_BY(g_controller_lock) = 1;
    std::optional<TraceSetting> setting_;  // from HVX_TRACE, fixed after construction
};

}  // namespace

// ---- the C++ interface of hvx/trace_control.h

std::vector<TraceProviderInfo> ListTraceProviders() {
    // Copying the list can run out of memory; the caller then sees an empty list.
    try {
        return Controller::Get().List();
    } catch (...) {
        return {};
    }
}

ULONG EnableTraceProvider(const GUID& control_guid, UCHAR level, ULONG flags) {
    // Catches whatever leaves the controller, an exception thrown by a provider's callback
    // included.
    try {
        return Controller::Get().Enable(control_guid, level, flags);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

ULONG DisableTraceProvider(const GUID& control_guid) {
    try {
        return Controller::Get().Disable(control_guid);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

ULONG SendTraceRequest(const GUID& control_guid, WMIDPREQUESTCODE code, ULONG* buffer_size,
                       void* buffer) {
    try {
        // With a null `buffer` the callback gets the controller's own header and size, and
        // `buffer_size` is not used.
        return Controller::Get().Send(control_guid, code, buffer_size, buffer);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

ULONG SetTraceOutput(TraceOutput output, const char* path) {
    Controller::Get();  // the environment's output first, so that this one wins
    return RecordSink::Get().SetOutput(output, path);
}

void StartTraceCapture() {
    Controller::Get();
    RecordSink::Get().StartCapture();
}

void StopTraceCapture() {
    RecordSink::Get().StopCapture();
}

std::vector<TraceRecord> TakeTraceCapture() {
    return RecordSink::Get().TakeCapture();
}

}  // namespace hvx

// ---- the platform's functions

using hvx::trace_internal::IsLoggerHandle;

ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                 LPCGUID ControlGuid, ULONG GuidCount,
                                 PTRACE_GUID_REGISTRATION TraceGuidReg, LPCWSTR MofImagePath,
                                 LPCWSTR MofResourceName, PTRACEHANDLE RegistrationHandle) {
    if (RequestAddress == nullptr || ControlGuid == nullptr || RegistrationHandle == nullptr ||
        (GuidCount != 0 && TraceGuidReg == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    // With HVX_TRACE set, the enable callback runs inside Register, before RegistrationHandle and
    // the RegHandle fields are filled in; a callback must not rely on them yet.
    TRACEHANDLE registration = 0;
    ULONG result;
    try {
        result = hvx::Controller::Get().Register(RequestAddress, RequestContext, *ControlGuid,
                                                 &registration);
    } catch (...) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Each entry gets the same value, the registration's number; no separate handles are made.
    for (ULONG i = 0; i < GuidCount; ++i) {
        TraceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(registration));
    }
    *RegistrationHandle = registration;
    return ERROR_SUCCESS;
}

ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
    try {
        // An unknown number, or one that was already unregistered, gives ERROR_INVALID_HANDLE.
        return hvx::Controller::Get().Unregister(RegistrationHandle);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Meant for the buffer that a callback receives. It checks the handle's form only, not whether the
// session is live, so it also works in the disable callback, where the session has already ended.
TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer) {
    constexpr auto kInvalid = static_cast<TRACEHANDLE>(-1);
    if (Buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kInvalid;
    }
    TRACEHANDLE handle;
    // Copied bytewise, so `Buffer` need not be aligned.
    std::memcpy(&handle,
                static_cast<const char*>(Buffer) + offsetof(WNODE_HEADER, HistoricalContext),
                sizeof(handle));
    if (!IsLoggerHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kInvalid;
    }
    return handle;
}

// 0 is also a valid level, so only the last error tells a bad handle from a session at level 0.
// The level comes out of the handle itself, which works after the session has ended too.
UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle) {
    if (!IsLoggerHandle(TraceHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return hvx::trace_internal::LevelOf(TraceHandle);
}

ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle) {
    if (!IsLoggerHandle(TraceHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return hvx::trace_internal::FlagsOf(TraceHandle);
}

// The checks run in a fixed order: a dead session is reported first, then bad arguments, and only
// then does the filter drop a message. A malformed call is thus reported even when its level is
// disabled.
ULONG WINAPI TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                            USHORT MessageNumber, va_list MessageArgList) {
    using namespace hvx::trace_internal;
    if (!hvx::IsLiveSession(LoggerHandle)) {
        return ERROR_INVALID_HANDLE;
    }
    // MessageNumber 0x0034 holds level 4 and flag number 3, which becomes the flag 1 << 2 = 0x4.
    const unsigned flag_number = (MessageNumber & kFlagMask) >> kFlagShift;
    if ((MessageFlags & ~kKnownMessageFlags) != 0 || (MessageNumber & kReservedBits) != 0 ||
        flag_number > 32) {
        return ERROR_INVALID_PARAMETER;
    }
    const auto level = static_cast<UCHAR>(MessageNumber & kLevelMask);
    const ULONG flag = flag_number == 0 ? 0 : ULONG{1} << (flag_number - 1);
    // A message without a flag is filtered by level alone. One with a flag needs both: its level
    // within the session's and its bit among the session's flags.
    if (level > LevelOf(LoggerHandle) || (flag != 0 && (flag & FlagsOf(LoggerHandle)) == 0)) {
        return ERROR_SUCCESS;  // not enabled: dropped before any formatting
    }
    try {
        return WriteRecord(level, flag, (MessageNumber & kWideBit) != 0, MessageArgList);
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
}

// The platform's signature puts a USHORT before the variable arguments; va_start after a
// promoted parameter works on every ABI the layer builds for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
ULONG __cdecl TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                           USHORT MessageNumber, ...) {
    va_list args;
    va_start(args, MessageNumber);
    // TraceMessageVa does all the work, so both entry points check and filter alike.
    const ULONG result =
        TraceMessageVa(LoggerHandle, MessageFlags, MessageGuid, MessageNumber, args);
    va_end(args);
    return result;
}
#pragma GCC diagnostic pop
