// Trace records: the line of one record and where it goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/static_object.h"
#include "core/utf8.h"
#include "trace/record.h"
#include "winerror.h"

namespace hvx::trace_internal {
namespace {

// "2024-05-06T07:08:09.123456Z 4294967295 4294967295 CRITICAL 0x00000000 ".
constexpr size_t kHeaderCapacity = 96;
// Emit stores the newline at line[length], so the last byte must stay free even when the text is
// cut at kMaxRecordText.
constexpr size_t kLineCapacity = kHeaderCapacity + kMaxRecordText + 1;  // and the newline

// Indexed by the level's number, so the order matters.
constexpr const char* kLevelNames[] = {"NONE", "CRITICAL", "ERROR", "WARNING", "INFO", "VERBOSE"};

// Fills from the right, which gives the leading zeros: 7 in two digits becomes "07". A value with
// more digits than asked for loses its high ones.
char* PutPadded(char* out, uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

char* PutDecimal(char* out, uint64_t value) {
    // Twenty digits hold the largest uint64_t. They come out lowest first and are copied back in
    // reverse; the do-while makes 0 print as "0".
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

char* PutText(char* out, const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

// A level past the table is still printed, by number: 9 becomes "LEVEL9".
char* PutLevel(char* out, UCHAR level) {
    if (level < std::size(kLevelNames)) {
        return PutText(out, kLevelNames[level]);
    }
    return PutDecimal(PutText(out, "LEVEL"), level);
}

char* PutHex32(char* out, ULONG value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out = PutText(out, "0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        *out++ = kDigits[(value >> shift) & 0xF];
    }
    return out;
}

char* PutTime(char* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    out = PutPadded(out, static_cast<uint64_t>(utc.tm_year) + 1900, 4);
    *out++ = '-';
    out = PutPadded(out, static_cast<uint64_t>(utc.tm_mon) + 1, 2);
    *out++ = '-';
    out = PutPadded(out, static_cast<uint64_t>(utc.tm_mday), 2);
    *out++ = 'T';
    out = PutPadded(out, static_cast<uint64_t>(utc.tm_hour), 2);
    *out++ = ':';
    out = PutPadded(out, static_cast<uint64_t>(utc.tm_min), 2);
    *out++ = ':';
    out = PutPadded(out, static_cast<uint64_t>(utc.tm_sec), 2);
    *out++ = '.';
    // Cut, not rounded, to microseconds: 123456789 ns prints as 123456, so the field never needs a
    // seventh digit.
    out = PutPadded(out, static_cast<uint64_t>(now.tv_nsec / 1000), 6);
    *out++ = 'Z';
    return out;
}

// Returns the header's length, which is where the text starts. Nothing is terminated with a NUL.
// The longest header, with two ten-digit ids and an eight-character level, takes 70 bytes and so
// fits kHeaderCapacity.
size_t FormatHeader(char* line, UCHAR level, ULONG flag, uint32_t process_id, uint32_t thread_id) {
    char* p = PutTime(line);
    *p++ = ' ';
    p = PutDecimal(p, process_id);
    *p++ = ' ';
    p = PutDecimal(p, thread_id);
    *p++ = ' ';
    p = PutLevel(p, level);
    *p++ = ' ';
    p = PutHex32(p, flag);
    *p++ = ' ';
    return static_cast<size_t>(p - line);
}

// Narrow text up to its first NUL, cut to `room` bytes without splitting a character.
size_t AppendNarrow(char* out, size_t room, const char* text, size_t bytes, bool* cut) {
    size_t n = strnlen(text, bytes);
    if (n > room) {
        n = room;
        *cut = true;
        // text[n] is the first byte left out; while it is a continuation byte, the character it
        // belongs to began earlier and must go too. With "abc" followed by E2 82 AC and a room of
        // 4, n steps from 4 to 3 and "abc" remains.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memcpy(out, text, n);
    return n;
}

// Wide text up to its first NUL, as UTF-8, cut to `room` bytes on a character boundary.
size_t AppendWide(char* out, size_t room, const void* data, size_t bytes, bool* cut) {
    const auto* units = static_cast<const char*>(data);
    size_t used = 0;
    // Takes whole wchar_t units only; leftover bytes at the end are ignored.
    for (size_t i = 0; i + sizeof(wchar_t) <= bytes; i += sizeof(wchar_t)) {
        wchar_t wc;
        std::memcpy(&wc, units + i, sizeof(wc));  // the caller's data need not be aligned
        if (wc == L'\0') {
            break;
        }
        char encoded[utf8::kMaxUnits];
        const size_t n = utf8::Encode(static_cast<uint32_t>(wc), encoded);
        // `used` never exceeds `room`, so the subtraction cannot wrap. A character that does not
        // fit is left out whole.
        if (n > room - used) {
            *cut = true;
            break;
        }
        std::memcpy(out + used, encoded, n);
        used += n;
    }
    return used;
}

// The (PVOID, size_t) argument pairs up to the null pointer, as one text.
size_t AppendArguments(char* out, size_t room, bool wide, va_list* args) {
    size_t used = 0;
    bool cut = false;
    // A cut ends the loop, so a later, shorter argument cannot slip in behind truncated text.
    while (!cut) {
        // The closing null pointer has no size after it, so the size may be read only once the
        // pointer has been tested.
        const void* data = va_arg(*args, const void*);
        if (data == nullptr) {
            break;
        }
        const size_t bytes = va_arg(*args, size_t);
        used += wide ? AppendWide(out + used, room - used, data, bytes, &cut)
                     : AppendNarrow(out + used, room - used, static_cast<const char*>(data), bytes,
                                    &cut);
    }
    return used;
}

// Keeps the record on one line.
size_t CleanText(char* line, size_t text_start, size_t end) {
    // Line ends at the tail are removed before the replacement below, which would otherwise turn
    // them into trailing spaces: "ready\r\n" becomes "ready", while "a\nb" becomes "a b".
    while (end > text_start && (line[end - 1] == '\n' || line[end - 1] == '\r')) {
        --end;
    }
    for (size_t i = text_start; i < end; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // Bytes from 0x80 up are left alone, which keeps UTF-8 sequences whole.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            line[i] = ' ';
        }
    }
    return end;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped; an interrupted
// call is repeated.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a trace write that fails loses the record, nothing else
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Translates the errno of OpenForAppend for SetOutput's callers; the EINVAL of something that is
// not a regular file ends up as ERROR_GEN_FAILURE.
ULONG ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:  // a symbolic link, which the trace never writes through
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Why the trace file was refused, for the line on stderr.
const char* OpenFailure(int error) {
    switch (error) {
        case ELOOP:
            return "it is a symbolic link";
        case ENXIO:  // a FIFO without a reader, or a device that is not there
        case EINVAL:
            return "not a regular file";
        default:
            return std::strerror(error);
    }
}

// Opens the trace file for appending, created owner-only (a camera stack's log is nobody
// else's to read). Only a regular file is taken: never through a final symbolic link, and
// never blocking, so that a FIFO without a reader cannot hang the process. -1 with errno
// set (EINVAL: not a regular file).
int OpenForAppend(const char* path) {
    // Held in a UniqueFd so that each refusal below closes the descriptor.
    UniqueFd fd(
        ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
        return -1;
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so the answer concerns the very file that will
    // be written.
    if (::fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK served only the open. It is cleared by itself, so that O_APPEND and the other
    // status flags stay set.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -1;
    }
    return fd.Release();
}

}  // namespace

// Closes the descriptor held so far, if there is one, before taking the new one; -1 leaves the
// object empty.
void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

RecordSink& RecordSink::Get() noexcept {
    // Never destroyed: records may still arrive from threads while the process exits.
    return internal::StaticObject<RecordSink>();
}

// Opens the file before taking the lock, so a failure leaves the current output as it was and a
// slow open does not hold up threads that write records.
ULONG RecordSink::SetOutput(TraceOutput output, const char* path) {
    UniqueFd file;
    if (output == TraceOutput::kFile) {
        if (path == nullptr || *path == '\0') {
            return ERROR_INVALID_PARAMETER;
        }
        file.Reset(OpenForAppend(path));
        if (file.get() < 0) {
            return ErrorFromErrno(errno);
        }
    }
    internal::LockGuard lock(mutex_);
    output_ = output;
    // Closes the previous file. For stderr and no output `file` is empty, so no descriptor stays
    // open.
    file_ = std::move(file);
    // An explicit choice replaces a file from HVX_TRACE that has not been opened yet.
    pending_path_.clear();
    return ERROR_SUCCESS;
}

// Opens nothing: kFile together with an empty file_ is the state that makes Emit open the path.
void RecordSink::SetPendingFile(std::string path) {
    internal::LockGuard lock(mutex_);
    output_ = TraceOutput::kFile;
    file_.Reset();
    pending_path_ = std::move(path);
}

void RecordSink::StartCapture() {
    internal::LockGuard lock(mutex_);
    // Captured records that nobody has taken are dropped when a new capture starts.
    captured_.clear();
    capturing_ = true;
}

// Keeps the captured records for TakeCapture; new ones go to the output again.
void RecordSink::StopCapture() {
    internal::LockGuard lock(mutex_);
    capturing_ = false;
}

std::vector<TraceRecord> RecordSink::TakeCapture() {
    internal::LockGuard lock(mutex_);
    // Hands over the records and leaves an empty list. A running capture goes on, so it can be
    // drained in parts.
    return std::exchange(captured_, {});
}

ULONG RecordSink::Write(uint32_t process_id, uint32_t thread_id, UCHAR level, ULONG flag,
                        char* line, size_t length, size_t text_start) {
    internal::LockGuard lock(mutex_);
    // While a capture runs, records go to memory alone and the output sees nothing.
    if (capturing_) {
        try {
            // The text is stored twice, once without the header and once as the full line; neither
            // has a newline.
            captured_.push_back(TraceRecord{process_id, thread_id, level, flag,
                                            std::string(line + text_start, length - text_start),
                                            std::string(line, length)});
        } catch (...) {
            return ERROR_OUTOFMEMORY;
        }
        return ERROR_SUCCESS;
    }
    Emit(line, length);
    return ERROR_SUCCESS;
}

void RecordSink::Emit(char* line, size_t length) {
    // Checked first, so that nothing is opened or written when the output is off.
    if (output_ == TraceOutput::kNone) {
        return;
    }
    if (output_ == TraceOutput::kFile && file_.get() < 0) {
        // May switch output_ to stderr, which is why output_ is read again for the write below.
        OpenPendingFile();
    }
    // Placed in the caller's buffer so that line and newline go to write together, not in two
    // calls.
    line[length] = '\n';
    WriteAll(output_ == TraceOutput::kFile ? file_.get() : STDERR_FILENO, line, length + 1);
}

void RecordSink::OpenPendingFile() {
    file_.Reset(OpenForAppend(pending_path_.c_str()));
    if (file_.get() >= 0) {
        return;
    }
    char message[512];
    const int n = std::snprintf(message, sizeof(message),
                                "hvx trace: cannot open HVX_TRACE file: %s; writing to stderr\n",
                                OpenFailure(errno));
    // snprintf returns the length the whole message would have had, so it is limited to what the
    // buffer holds, without the NUL.
    if (n > 0) {
        WriteAll(STDERR_FILENO, message, std::min(static_cast<size_t>(n), sizeof(message) - 1));
    }
    // The fallback stays in force until another output is set, so the message appears once and
    // later records do not retry the open.
    output_ = TraceOutput::kStderr;
    pending_path_.clear();
}

// Builds the whole line on the stack, with no lock held; only the sink's Write takes one.
ULONG WriteRecord(UCHAR level, ULONG flag, bool wide, va_list args) {
    char line[kLineCapacity];
    const auto process_id = static_cast<uint32_t>(::getpid());
    const auto thread_id = static_cast<uint32_t>(::gettid());
    const size_t text_start = FormatHeader(line, level, flag, process_id, thread_id);
    va_list copy;
    // Reads from a copy, so the caller's list is not advanced and remains the caller's to end.
    va_copy(copy, args);
    size_t end = text_start + AppendArguments(line + text_start, kMaxRecordText, wide, &copy);
    va_end(copy);
    end = CleanText(line, text_start, end);
    return RecordSink::Get().Write(process_id, thread_id, level, flag, line, end, text_start);
}

}  // namespace hvx::trace_internal
