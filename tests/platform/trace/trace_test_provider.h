// A trace provider for the tests: records every request its callback sees and keeps the
// logger handle of its session as the module's provider does.
#pragma once

#include <evntrace.h>
#include <winerror.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hvx/trace_control.h"

namespace hvx_test {

inline constexpr GUID kProviderGuid = hvx::MakeGuid("{6A1D3E90-4B2C-4F7E-9D15-08C7B3A2E461}");
inline constexpr GUID kOtherGuid = hvx::MakeGuid("{E2B47C1A-93D0-4A65-B8F2-7C10D95E3B04}");

struct SeenRequest {
    WMIDPREQUESTCODE code;
    ULONG size;          // *BufferSize as the callback saw it
    void* buffer;        // the buffer pointer as the callback saw it
    TRACEHANDLE logger;  // HistoricalContext of the WNODE_HEADER (when it is one)
    GUID guid;
};

class TestProvider {
  public:
    TestProvider() = default;
    ~TestProvider() { Unregister(); }
    TestProvider(const TestProvider&) = delete;
    TestProvider& operator=(const TestProvider&) = delete;

    ULONG Register(const GUID& guid = kProviderGuid) {
        TRACE_GUID_REGISTRATION reg{&guid, nullptr};
        const ULONG result =
            RegisterTraceGuidsW(&Callback, this, &guid, 1, &reg, nullptr, nullptr, &registration_);
        registered_ = result == ERROR_SUCCESS;
        return result;
    }

    ULONG Unregister() {
        if (!registered_) {
            return ERROR_SUCCESS;
        }
        registered_ = false;
        return UnregisterTraceGuids(registration_);
    }

    TRACEHANDLE registration() const { return registration_; }
    TRACEHANDLE logger() const { return logger_.load(); }

    std::vector<SeenRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // What the callback answers (and does first) for a request.
    void set_answer(ULONG answer) { answer_ = answer; }
    void set_hook(std::function<void(WMIDPREQUESTCODE)> hook) { hook_ = std::move(hook); }

    // Writes a narrow record through the current session.
    ULONG Trace(UCHAR level, ULONG flag, const char* text) const {
        return TraceMessage(logger(), 0, nullptr, hvx::TraceMessageNumber(level, flag), text,
                            std::strlen(text), nullptr);
    }

  private:
    static ULONG WINAPI Callback(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
        auto* self = static_cast<TestProvider*>(context);
        SeenRequest seen{code, size ? *size : 0, buffer, 0, GUID{}};
        if (buffer != nullptr && size != nullptr && *size >= sizeof(WNODE_HEADER)) {
            const auto* header = static_cast<const WNODE_HEADER*>(buffer);
            seen.logger = header->HistoricalContext;
            seen.guid = header->Guid;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->requests_.push_back(seen);
        }
        if (code == WMI_ENABLE_EVENTS) {
            self->logger_ = GetTraceLoggerHandle(buffer);
        } else if (code == WMI_DISABLE_EVENTS) {
            self->logger_ = 0;
        }
        if (self->hook_) {
            self->hook_(code);
        }
        return self->answer_;
    }

    TRACEHANDLE registration_ = 0;
    bool registered_ = false;
    std::atomic<TRACEHANDLE> logger_{0};
    std::atomic<ULONG> answer_{ERROR_SUCCESS};
    std::function<void(WMIDPREQUESTCODE)> hook_;
    std::mutex mutex_;
    std::vector<SeenRequest> requests_;
};

}  // namespace hvx_test
