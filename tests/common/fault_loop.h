// Fault loops in the manner of SQLite: for n = 1, 2, ... the n-th allocation or creation
// fails, first on its own (a transient failure), then together with every later one (memory
// that stays gone), until the operation runs without the fault firing. After each run the
// caller checks the outcome: the exact status, nothing leaked, the object still shuts down.
//
// Both kinds of fault injection count from 1 (the very next call) and are driven through
// one interface, FaultInjector: the layer's (PlatformFaults, here) and the C++ heap's
// (HeapFaults, alloc_failure.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "hvx/fault.h"

namespace hvx_test {

// Makes calls fail while an operation runs.
class FaultInjector {
  public:
    // Runs `operation` with the `nth` matching call from now failing (1: the very next
    // one), and every later one too when `persistent`; returns whether a call was failed.
    virtual bool RunArmed(uint64_t nth, bool persistent,
                          const std::function<void()>& operation) const = 0;

  protected:
    ~FaultInjector() = default;
};

// The platform layer's allocations and object creations (hvx::ScopedFault).
class PlatformFaults final : public FaultInjector {
  public:
    // By default every kind, counted on the thread that runs the operation only, so that
    // the work queue's threads neither fail nor use up the count.
    explicit PlatformFaults(hvx::FaultKind kind = hvx::FaultKind::kAny,
                            bool this_thread_only = true)
        : kind_(kind), this_thread_only_(this_thread_only) {}

    bool RunArmed(uint64_t nth, bool persistent,
                  const std::function<void()>& operation) const override {
        hvx::ScopedFault fault({.kind = kind_,
                                .nth = nth,
                                .persistent = persistent,
                                .this_thread_only = this_thread_only_});
        operation();
        return hvx::FaultFired();
    }

  private:
    hvx::FaultKind kind_;
    bool this_thread_only_;
};

// One run of a fault loop: which call fails, and whether the failure fired.
class FaultRun {
  public:
    FaultRun(const FaultInjector& injector, uint64_t n, bool persistent)
        : injector_(injector), n_(n), persistent_(persistent) {}
    FaultRun(const FaultRun&) = delete;
    FaultRun& operator=(const FaultRun&) = delete;

    // The call that fails (1: the first the operation makes).
    uint64_t n() const { return n_; }
    // Whether every call after the n-th fails too.
    bool persistent() const { return persistent_; }
    // Whether the fault made a call fail; known once Armed returned.
    bool fired() const { return fired_; }
    // Whether Armed was called (the loop checks that every run armed its fault).
    bool armed() const { return armed_; }

    // Runs `operation` (once per run) with the fault armed, and returns what it returns.
    // Only the operation runs armed: what the caller checks afterwards does not fail.
    template <class Operation>
    std::invoke_result_t<Operation&> Armed(Operation&& operation) {
        using Result = std::invoke_result_t<Operation&>;
        armed_ = true;
        if constexpr (std::is_void_v<Result>) {
            const std::function<void()> run = [&] { operation(); };
            fired_ = injector_.RunArmed(n_, persistent_, run);
        } else {
            std::optional<Result> result;
            const std::function<void()> run = [&] { result.emplace(operation()); };
            fired_ = injector_.RunArmed(n_, persistent_, run);
            return std::move(*result);
        }
    }

  private:
    const FaultInjector& injector_;
    const uint64_t n_;
    const bool persistent_;
    bool armed_ = false;
    bool fired_ = false;
};

// How many runs had their fault fire, per pass.
struct FaultLoopResult {
    uint64_t transient_faults = 0;
    uint64_t persistent_faults = 0;
};

// Far above the calls of any operation the tests walk; reaching it means the loop never
// got to a run without a failure, which fails the test instead of spinning.
inline constexpr uint64_t kMaxFaultRuns = 10000;

namespace internal {

inline int FailedPartsSoFar() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    }
    return failed;
}

// One pass; returns the runs whose fault fired, or nothing when a run failed (one broken
// run says enough).
template <class Body>
std::optional<uint64_t> RunFaultPass(const FaultInjector& injector, bool persistent, Body& body,
                                     uint64_t max_runs, uint64_t stride) {
    for (uint64_t run_index = 0; run_index < max_runs; ++run_index) {
        const uint64_t n = 1 + run_index * stride;
        SCOPED_TRACE(::testing::Message() << (persistent ? "calls from " : "call ") << n
                                          << (persistent ? " on fail" : " fails"));
        const int failedBefore = FailedPartsSoFar();
        FaultRun run(injector, n, persistent);
        body(run);
        if (!run.armed()) {
            ADD_FAILURE() << "the run never armed its fault (FaultRun::Armed)";
            return std::nullopt;
        }
        if (FailedPartsSoFar() != failedBefore) {
            return std::nullopt;
        }
        if (!run.fired()) {
            return run_index;
        }
    }
    ADD_FAILURE() << "no run without the fault firing within " << max_runs << " runs";
    return std::nullopt;
}

}  // namespace internal

// Calls `body(FaultRun&)` for n = 1, 2, ... until a run in which the fault did not fire,
// first with the n-th call failing alone, then with every call from the n-th on failing.
// `body` builds what it needs, runs the operation under test through run.Armed, and checks
// the outcome (run.fired() tells a failed run from the last, untouched one). The loop stops
// at the first run that fails a check. A `stride` above 1 takes only every stride-th call
// (n = 1, 1 + stride, ...), for operations too long to walk call by call; `max_runs`
// bounds the runs of each pass.
template <class Body>
FaultLoopResult ForEachFault(const FaultInjector& injector, Body&& body,
                             uint64_t max_runs = kMaxFaultRuns, uint64_t stride = 1) {
    FaultLoopResult result;
    const std::optional<uint64_t> transient =
        internal::RunFaultPass(injector, false, body, max_runs, stride);
    if (!transient) {
        return result;
    }
    result.transient_faults = *transient;
    result.persistent_faults =
        internal::RunFaultPass(injector, true, body, max_runs, stride).value_or(0);
    return result;
}

}  // namespace hvx_test
