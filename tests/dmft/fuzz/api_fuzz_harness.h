// A stateful fuzzer of the transform's public surface: 2 to 4 threads run operation programs
// (stream queries and changes, samples, flushes, kernel-streaming requests good and bad,
// messages, events, Shutdown, Release) against one vendor transform over the simulated
// camera, while the pipeline's answers to input-stream change requests come from an
// answering thread or from the threads that pull events, or from nobody (then only
// Shutdown ends a wait). After the threads, the transform must answer as a shut-down one,
// release to nothing, and leave nothing of the module or the camera alive.
//
// A program comes from fuzzer bytes (Decode) or from a seed (Generate); Describe lists it,
// so a failure can be replayed. A run that hangs is ended by a watchdog that prints every
// thread's stack and the program, then aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dmft_fuzz {

enum class OpKind : uint8_t {
    kInitialize,
    kStreamCount,
    kStreamIds,
    kGetOutputState,
    kSetOutputState,
    kGetInputState,
    kSetInputState,
    kPreferredState,
    kProcessInput,
    kProcessOutput,
    kFlushInput,
    kFlushOutput,
    kKsProperty,
    kKsMethod,
    kKsEvent,
    kMessage,
    kGetEvent,
    kBeginGetEvent,
    kQueueEvent,
    kShutdown,
    kRelease,
    kTypesAndAttributes,
    kAllocatorAndQueue,
    kCount
};

// One call: `stream` picks the stream id, `variant` the form of the call (good or bad
// arguments, which message, which type), `value` a state or a size.
struct Op {
    OpKind kind = OpKind::kStreamCount;
    uint8_t stream = 0;
    uint8_t variant = 0;
    uint8_t value = 0;
};

struct Program {
    // Which simulated camera: 0 one colour stream, 1 a colour and a custom stream, 2 two
    // colour streams and a custom one.
    uint8_t camera = 0;
    // A thread that pulls events and answers every input-stream change request.
    bool answerer = true;
    std::vector<std::vector<Op>> threads;
};

inline constexpr size_t kMaxThreads = 4;
inline constexpr size_t kMaxOpsPerThread = 48;

// Bytes to a program: the first byte chooses the thread count, the answering thread and the
// camera; every following 4 bytes one operation (thread, kind, stream, variant and value).
Program Decode(const uint8_t* data, size_t size);
// The same from a seed.
Program Generate(uint64_t seed);
// The bytes that Decode turns into `program` (for keeping a seed's program as a corpus file).
std::vector<uint8_t> Encode(const Program& program);
// Every thread's operations, one line per thread.
std::string Describe(const Program& program);

// What a run found: contract answers that were wrong, objects left alive. Empty: no fault.
// `name` (a seed, a file) heads the program in the fatal-error and hang reports.
std::vector<std::string> Run(const Program& program, const std::string& name = "");

// What a run needs once per process: the module attached as the loader does, and a
// registry and drive folder of its own (removed at exit).
void PrepareProcess();

// In test runs: a crash or a sanitizer report also prints the program that was running.
void ReportProgramOnFatalError();

// Seconds without the run finishing after which the watchdog declares a hang
// (HVX_API_FUZZ_HANG_SECONDS, else `fallback`).
void SetHangSeconds(unsigned fallback);

}  // namespace dmft_fuzz
