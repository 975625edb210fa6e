// Shared between the trace controller's parts: the logger handle's layout and the record
// writer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include <evntrace.h>

#include "core/locks.h"
#include "hvx/trace_control.h"

namespace hvx::trace_internal {

// A logger handle: bits 0-31 the session's flags, bits 32-39 its level, bits 40-63 the
// session id (1 to kMaxSessionId; 0 and all-ones are never handles).
inline constexpr uint32_t kMaxSessionId = 0xFFFFFE;

constexpr TRACEHANDLE MakeLoggerHandle(uint32_t session, UCHAR level, ULONG flags) {
    return (TRACEHANDLE{session} << 40) | (TRACEHANDLE{level} << 32) | flags;
}
constexpr uint32_t SessionOf(TRACEHANDLE handle) {
    return static_cast<uint32_t>(handle >> 40);
}
constexpr UCHAR LevelOf(TRACEHANDLE handle) {
    return static_cast<UCHAR>(handle >> 32);
}
constexpr ULONG FlagsOf(TRACEHANDLE handle) {
    return static_cast<ULONG>(handle);
}
constexpr bool IsLoggerHandle(TRACEHANDLE handle) {
    return SessionOf(handle) != 0 && SessionOf(handle) <= kMaxSessionId;
}

// The MessageNumber convention of evntrace.h.
inline constexpr USHORT kLevelMask = 0x000F;
inline constexpr unsigned kFlagShift = 4;
inline constexpr USHORT kFlagMask = 0x03F0;
inline constexpr USHORT kWideBit = 0x0400;
inline constexpr USHORT kReservedBits = 0xF800;

inline constexpr ULONG kKnownMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_COMPONENTID |
    TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_PERFORMANCE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

// The most text bytes one record carries.
inline constexpr size_t kMaxRecordText = 8000;

// Owns a file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    int get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Where records go: the output (stderr, a file, nowhere) or, while a capture runs, memory.
class RecordSink {
  public:
    static RecordSink& Get() noexcept;
    RecordSink() = default;

    ULONG SetOutput(TraceOutput output, const char* path);
    // The HVX_TRACE file, opened when the first record arrives.
    void SetPendingFile(std::string path);
    void StartCapture();
    void StopCapture();
    std::vector<TraceRecord> TakeCapture();

    // Writes one record: `line` holds `length` characters and has room for a newline; its
    // text starts at `text_start`.
    ULONG Write(uint32_t process_id, uint32_t thread_id, UCHAR level, ULONG flag, char* line,
                size_t length, size_t text_start);

  private:
    // Writes a line to the output.
    void Emit(char* line, size_t length) REQUIRES(mutex_);
    void OpenPendingFile() REQUIRES(mutex_);

    internal::Mutex mutex_;
    TraceOutput output_ GUARDED_BY(mutex_) = TraceOutput::kStderr;
    UniqueFd file_ GUARDED_BY(mutex_);
    std::string pending_path_ GUARDED_BY(mutex_);
    bool capturing_ GUARDED_BY(mutex_) = false;
    std::vector<TraceRecord> captured_ GUARDED_BY(mutex_);
};

// Formats and writes the record of a TraceMessage call that passed the session's filter.
ULONG WriteRecord(UCHAR level, ULONG flag, bool wide, va_list args);

}  // namespace hvx::trace_internal
