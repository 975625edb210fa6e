// dmft-session: runs one camera session of the simulated pipeline through the camera
// transform module and reports it. See `dmft-session --help` and docs/session.md.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hvx/registry.h"
#include "hvx/text.h"
#include "hvxsim/camera.h"
#include "hvxsim/device_interface.h"
#include "hvxsim/machine.h"
#include "hvxsim/offer.h"
#include "hvxsim/pipeline.h"
#include "hvxsim/profile.h"
#include "hvxsim/status_names.h"
#include "listing.h"
#include "options.h"
#include "report.h"
#include "snapshot.h"
#include "versions.h"

namespace {

namespace fs = std::filesystem;
using dmft_session::Options;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Usage(const std::string& message) {
    std::cerr << "dmft-session: " << message << "\n"
              << "Try 'dmft-session --help'.\n";
    return kExitUsage;
}

#ifndef _WIN32
// An interrupted run (SIGINT, SIGTERM, SIGHUP) removes its scratch registry folder too. The
// signals are blocked in every thread (the mask is set before any thread starts, and threads
// inherit it) and taken by one thread with sigwait, where removing a folder tree is ordinary
// work rather than a signal handler's. That thread then ends the process by the same signal,
// so that a caller sees the run was interrupted.
class Interruption {
  public:
    // Before anything else in main: the signals must be blocked before the first thread.
    static bool Start() {
        sigset_t set = Signals();
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
            return false;
        }
        std::thread(Wait).detach();
        return true;
    }
    // Makes the folder (mkdtemp `pattern`) to remove when interrupted, under the lock, so that
    // an interruption cannot fall between its making and its being known. Empty on failure.
    static std::string MakeFolder(std::string pattern) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (mkdtemp(pattern.data()) == nullptr) {
            return std::string();
        }
        folder_ = pattern;
        return folder_;
    }
    // Removes it at the end of the run, under the same lock: an interruption meanwhile waits,
    // then finds nothing left to do.
    static void RemoveFolder() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
            folder_.clear();
        }
    }

  private:
    static sigset_t Signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        return set;
    }
    [[noreturn]] static void Wait() {
        const sigset_t set = Signals();
        int number = 0;
        while (sigwait(&set, &number) != 0) {
        }
        // Never released: main neither makes nor removes the folder meanwhile.
        mutex_.lock();
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
        const char* line = isatty(STDERR_FILENO) ? "\r\033[Kdmft-session: interrupted\n"
                                                 : "dmft-session: interrupted\n";
        if (write(STDERR_FILENO, line, std::strlen(line)) < 0) {
            // Nothing left to tell it to.
        }
        std::signal(number, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, number);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(number);
        _exit(128 + number);  // should the signal not end it
    }

    static inline std::mutex mutex_;
    static inline std::string folder_;
};

// A registry folder made for this run only, removed with everything in it at the end, or
// when the run is interrupted.
class ScratchFolder {
  public:
    ~ScratchFolder() {
        if (!path_.empty()) {
            Interruption::RemoveFolder();
        }
    }
    bool Create() {
        path_ =
            Interruption::MakeFolder((fs::temp_directory_path() / "dmft-session-XXXXXX").string());
        return !path_.empty();
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

#endif  // !_WIN32

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// The module the session registers when the machine hive does not know it yet: the one
// built beside this program.
std::wstring ModulePath() {
#ifdef _WIN32
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::wstring();
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return (fs::path(path).parent_path() / L"QvDMFTIL.dll").wstring();
#else
    return hvx::Utf8ToWide(QVDMFT_MODULE_PATH);
#endif
}

// What the Windows build cannot do, as a usage error: its registry is the Wine prefix's (or
// the system's), its trace goes to the platform's event tracing, and it has no PNG library.
std::string UnsupportedOption(const Options& options) {
#ifdef _WIN32
    if (!options.registry.empty()) {
        return "--registry: the Windows build uses the registry of its Wine prefix (or of "
               "the system); scripts/run --windows --registry DIR keeps the prefix in DIR";
    }
    if (!options.trace.empty() || !options.trace_file.empty()) {
        return "--trace: the Windows build traces through the platform's event tracing, "
               "which a trace session of the system enables";
    }
    if (options.snapshot_format == "png") {
        return "--snapshot-format: the Windows build has no PNG library; raw is its format";
    }
#else
    (void)options;
#endif
    return std::string();
}

#ifndef _WIN32
// Makes `folder` and the folders above it that are missing, each for the user alone (the
// hives hold the user's and the machine's settings), whatever the umask; a folder that
// exists stays as it is. Answers 0 or the errno.
int CreatePrivateFolder(const fs::path& folder) {
    if (mkdir(folder.c_str(), 0700) == 0) {
        return 0;
    }
    int error = errno;
    const fs::path parent = folder.parent_path();
    if (error == ENOENT && !parent.empty() && parent != folder) {
        error = CreatePrivateFolder(parent);
        if (error != 0) {
            return error;
        }
        if (mkdir(folder.c_str(), 0700) == 0) {
            return 0;
        }
        error = errno;
    }
    struct stat st = {};
    if (error == EEXIST && stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    return error;
}
#endif

// A progress line on standard error, rewritten in place.
class ProgressLine {
  public:
    void Show(const hvx::sim::SessionProgress& progress) {
        if (progress.planned <= 1.0 && progress.elapsed < 1.0) {
            return;  // short sessions show nothing
        }
        if (progress.planned > 0) {
            std::fprintf(stderr, "\rsession: %.1f s of %.1f s", progress.elapsed, progress.planned);
        } else {
            std::fprintf(stderr, "\rsession: %.1f s", progress.elapsed);
        }
        for (const hvx::sim::StreamProgress& stream : progress.streams) {
            std::fprintf(stderr, ", output %u: %llu frames at %.1f fps", stream.output_id,
                         static_cast<unsigned long long>(stream.received), stream.fps);
        }
        std::fprintf(stderr, "\033[K");  // what a longer line before left
        std::fflush(stderr);
        shown_ = true;
    }
    ~ProgressLine() {
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
        }
    }

  private:
    bool shown_ = false;
};

bool RawSnapshots(const Options& options) {
    return options.snapshot_format == "raw" ||
           (options.snapshot_format.empty() && !dmft_session::CanWritePng());
}

bool CreateSnapshotFolder(const std::string& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        std::cerr << "dmft-session: cannot create " << folder << ": " << error.message() << "\n";
        return false;
    }
    return true;
}

// The last frame of each stream.
bool WriteLastFrames(const Options& options, const dmft_session::SessionResult& result) {
    for (const hvx::sim::StreamReport& stream : result.session.streams) {
        if (stream.last_frame.empty() || !stream.has_format) {
            continue;
        }
        if (!CreateSnapshotFolder(options.snapshot)) {
            return false;
        }
        std::string reason;
        const std::string path = dmft_session::SnapshotPath(options.snapshot, *stream.output_id,
                                                            std::nullopt, RawSnapshots(options));
        if (!dmft_session::WriteSnapshot(path, stream.format, stream.last_frame,
                                         RawSnapshots(options), &reason)) {
            std::cerr << "dmft-session: cannot write " << path << ": " << reason << "\n";
            return false;
        }
    }
    return true;
}

// The folder --list reads: --profiles, else the folder of --profile, else the source tree's.
std::string ProfilesFolder(const Options& options) {
    if (!options.profiles.empty()) {
        return options.profiles;
    }
    if (!options.profile.empty()) {
        const fs::path folder = fs::path(options.profile).parent_path();
        return folder.empty() ? std::string(".") : folder.string();
    }
    return HVX_PROFILES_DIR;
}

// --list-formats and --list-controls: a session that stops after initialisation.
int ListOffer(const Options& options, hvx::sim::Camera* camera, hvx::sim::SessionOptions session) {
    hvx::sim::CameraOffer offer;
    session.offer = &offer;
    session.offer_from_source = options.no_transform;
    hvx::sim::SessionReport report;
    (void)hvx::sim::RunSession(camera, session, &report);
    if (!report.failed_step.empty()) {
        std::cerr << "dmft-session: cannot read what the camera offers: " << report.failed_step
                  << " failed: " << dmft_session::StatusText(report.status) << "\n";
        return kExitFailed;
    }
    const std::string& name = camera->profile().name;
    if (options.list_formats) {
        std::cout << dmft_session::RenderFormats(name, offer);
    }
    if (options.list_controls) {
        std::cout << (options.list_formats ? "\n" : "")
                  << dmft_session::RenderControls(name, offer);
    }
    std::cout.flush();
    return 0;
}

bool WriteTimestamps(const std::string& path, const dmft_session::SessionResult& result) {
    // The name is UTF-8 on every platform (Windows' narrow names are the code page's).
    std::ofstream file(fs::path(std::u8string(path.begin(), path.end())),
                       std::ios::binary | std::ios::trunc);
    file << dmft_session::RenderTimestamps(result);
    file.close();
    if (!file) {
        std::cerr << "dmft-session: cannot write " << path << "\n";
        return false;
    }
    return true;
}

int Run(const Options& options) {
    hvx::sim::Profile profile = hvx::sim::DefaultProfile();
    std::string profile_name = "default";
    if (!options.profile.empty()) {
        hvx::sim::ProfileError error;
        if (FAILED(hvx::sim::LoadProfile(options.profile, &profile, &error))) {
            std::cerr << "dmft-session: bad profile: " << error.Message() << "\n";
            return kExitUsage;
        }
        profile_name =
            profile.name.empty() ? fs::path(options.profile).stem().string() : profile.name;
    }
    if (options.list) {
        std::cout << dmft_session::RenderCameraList(
            dmft_session::FindCameras(ProfilesFolder(options)));
        if (!options.list_formats && !options.list_controls) {
            return 0;
        }
    }
    if (const std::string refused = dmft_session::CheckTypeChoices(
            profile.camera, options.stream_type, options.stream_type_text, options.formats);
        !refused.empty() && !options.Listing()) {
        return Usage(refused);
    }

    if (const std::string unsupported = UnsupportedOption(options); !unsupported.empty()) {
        return Usage(unsupported);
    }
#ifdef _WIN32
    const std::string registry;
#else
    if (!options.trace.empty()) {
        const std::string setting =
            options.trace + (options.trace_file.empty() ? "" : "," + options.trace_file);
        setenv("HVX_TRACE", setting.c_str(), 1);
    }
    ScratchFolder scratch;
    std::string registry = options.registry;
    if (registry.empty()) {
        if (!scratch.Create()) {
            std::cerr << "dmft-session: cannot create a registry folder\n";
            return kExitFailed;
        }
        registry = scratch.path();
    } else if (const int error = CreatePrivateFolder(registry); error != 0) {
        std::cerr << "dmft-session: cannot create " << registry << ": " << std::strerror(error)
                  << "\n";
        return kExitFailed;
    }
#endif
    const LSTATUS machine = hvx::sim::ApplyMachine(profile.machine, registry);
    if (machine != ERROR_SUCCESS) {
        std::cerr << "dmft-session: cannot write the machine's registry values (error "
                  << hvx::sim::ErrorText(static_cast<uint32_t>(machine)) << ")\n";
        return kExitFailed;
    }
    const LSTATUS interface_key = hvx::sim::WriteDeviceInterface(profile.camera);
    if (interface_key != ERROR_SUCCESS) {
        std::cerr << "dmft-session: cannot write the camera's device interface key (error "
                  << hvx::sim::ErrorText(static_cast<uint32_t>(interface_key)) << ")\n";
        return kExitFailed;
    }
    std::unique_ptr<hvx::sim::Camera> camera;
    const HRESULT created = hvx::sim::Camera::Create(profile.camera, &camera);
    if (FAILED(created)) {
        std::cerr << "dmft-session: cannot build the camera: " << dmft_session::StatusText(created)
                  << "\n";
        return kExitFailed;
    }

    hvx::sim::SessionOptions session;
    session.module_path = ModulePath();
    session.frames = options.frames;
    session.seconds = options.seconds;
    session.stream_type = options.stream_type;
    for (const dmft_session::StreamFormatChoice& choice : options.formats) {
        session.stream_choices.push_back({choice.stream, choice.request});
    }
    if (options.Listing()) {
        return ListOffer(options, camera.get(), session);
    }
    std::optional<dmft_session::SnapshotWriter> frames;
    if (options.snapshot_every != 0) {
        if (!CreateSnapshotFolder(options.snapshot)) {
            return kExitFailed;
        }
        frames.emplace(options.snapshot, RawSnapshots(options));
        session.frame_every = options.snapshot_every;
        session.on_frame = [&frames](uint32_t stream, uint64_t sequence,
                                     const hvx::sim::MediaFormat& format,
                                     std::vector<uint8_t> bytes) {
            frames->Add(stream, sequence, format, std::move(bytes));
        };
    } else {
        session.keep_last_frames = !options.snapshot.empty();
    }
    session.keep_frame_times = !options.timestamps.empty();
    hvx::sim::SessionReport report;
    {
        ProgressLine progress;
        if (StderrIsTerminal()) {
            session.progress = [&](const hvx::sim::SessionProgress& now) { progress.Show(now); };
        }
        (void)hvx::sim::RunSession(camera.get(), session, &report);
    }
    dmft_session::SessionResult result =
        dmft_session::CollectResult(profile_name, *camera, std::move(report));
    result.tool_version = dmft_session::ToolVersion();
    result.module_version = dmft_session::ModuleVersion(session.module_path);
    std::cout << (options.json ? dmft_session::RenderJson(result)
                               : dmft_session::RenderText(result));
    std::cout.flush();
    bool ok = result.Succeeded();
    if (frames) {
        if (const std::string error = frames->Finish(); !error.empty()) {
            std::cerr << "dmft-session: cannot write " << error << "\n";
            ok = false;
        }
    } else if (!options.snapshot.empty() && !WriteLastFrames(options, result)) {
        ok = false;
    }
    if (!options.timestamps.empty() && !WriteTimestamps(options.timestamps, result)) {
        ok = false;
    }
    camera.reset();
    hvx::SetRegistryDirectory("");
    return ok ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    if (!Interruption::Start()) {
        std::cerr << "dmft-session: cannot set up the handling of interruptions\n";
        return kExitFailed;
    }
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!dmft_session::ParseOptions(args, &options, &error)) {
        return Usage(error);
    }
    if (options.help) {
        std::cout << dmft_session::Usage();
        return 0;
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::cerr << "dmft-session: " << e.what() << "\n";
        return kExitFailed;
    }
}
