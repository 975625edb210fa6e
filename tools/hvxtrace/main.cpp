// hvxtrace: prints the module's trace records as the lines of the Linux trace.
//
//   hvxtrace FILE.etl...      the records of log files (logman's, tracelog's)
//   hvxtrace --session NAME   the records of a running real-time session, until it stops
//
// Records of other providers are skipped and counted on standard error.
#include <windows.h>

#include <evntcons.h>
#include <evntrace.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "record_format.h"

namespace {

// EventTraceGuid (evntrace.h): the log file's own header record. MinGW-w64's libraries do
// not carry its value.
constexpr GUID kLogFileHeaderGuid = hvx::MakeGuid("{68FDD900-4A3E-11D1-84F4-0000F80464E3}");

struct Output {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool console = false;
    unsigned long long written = 0;
    unsigned long long skipped = 0;
};

// A console takes UTF-16; a file or a pipe gets the lines' UTF-8 bytes.
void WriteLine(Output& out, std::string line) {
    line += '\n';
    DWORD done = 0;
    if (out.console) {
        const int units =
            MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
        std::wstring wide(static_cast<size_t>(units), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(),
                            units);
        WriteConsoleW(out.handle, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
        return;
    }
    WriteFile(out.handle, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
}

void WINAPI OnRecord(PEVENT_RECORD record) {
    auto& out = *static_cast<Output*>(record->UserContext);
    if (auto line = hvxtrace::FormatRecord(*record)) {
        WriteLine(out, std::move(*line));
        ++out.written;
    } else if (!IsEqualGUID(record->EventHeader.ProviderId, kLogFileHeaderGuid)) {
        ++out.skipped;  // the log file's own header record is not counted
    }
}

// The usage, and how to capture a trace for it: the module's provider with all its flags.
int Usage() {
    const GUID& g = hvxtrace::kModuleControlGuid;
    char guid[40];
    std::snprintf(guid, sizeof(guid), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    std::fprintf(stderr,
                 "usage: hvxtrace FILE.etl...\n"
                 "       hvxtrace --session NAME\n"
                 "capture (as administrator): logman start hvxdmft -p %s 0x75 5 -o dmft.etl -ets\n"
                 "                            logman stop hvxdmft -ets\n",
                 guid);
    return 2;
}

// Opens one log file or session and delivers its records; answers a Windows error code.
ULONG Decode(const std::wstring& name, bool session, Output& out) {
    EVENT_TRACE_LOGFILEW logfile = {};
    std::wstring buffer = name;
    if (session) {
        logfile.LoggerName = buffer.data();
        logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    } else {
        logfile.LogFileName = buffer.data();
        logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
    }
    logfile.EventRecordCallback = OnRecord;
    logfile.Context = &out;
    TRACEHANDLE handle = OpenTraceW(&logfile);
    if (handle == INVALID_PROCESSTRACE_HANDLE) {
        return GetLastError();
    }
    const ULONG error = ProcessTrace(&handle, 1, nullptr, nullptr);
    CloseTrace(handle);
    return error;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> names;
    bool session = false;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--session") == 0) {
            if (session || i + 1 >= argc) {
                return Usage();
            }
            session = true;
            names.emplace_back(argv[++i]);
        } else if (argv[i][0] == L'-') {
            return Usage();
        } else {
            names.emplace_back(argv[i]);
        }
    }
    if (names.empty() || (session && names.size() != 1)) {
        return Usage();
    }
    Output out;
    out.handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    out.console = GetConsoleMode(out.handle, &mode) != FALSE;
    int status = 0;
    for (const std::wstring& name : names) {
        const ULONG error = Decode(name, session, out);
        if (error != ERROR_SUCCESS) {
            std::fprintf(stderr, "hvxtrace: cannot read %s %ls: error %lu\n",
                         session ? "session" : "file", name.c_str(), error);
            status = 1;
        }
    }
    std::fprintf(stderr, "hvxtrace: %llu records of the module, %llu others skipped\n", out.written,
                 out.skipped);
    return status;
}
