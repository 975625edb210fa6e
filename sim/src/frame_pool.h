// The buffers of one stream: platform samples, each with one memory buffer, handed out and
// taken back when the last reference other than the pool's is gone, so that steady streaming
// allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "hvxsim/camera.h"
#include "mfobjects.h"

namespace hvx::sim {

class FramePool {
  public:
    explicit FramePool(uint32_t capacity) noexcept : capacity_(capacity) {}
    ~FramePool() { Reset(); }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Drops the pool's references (a new format needs other buffers). Samples still out
    // stay valid for their holders.
    void Reset() noexcept;

    // A sample whose one buffer holds at least `bytes`, with no attributes, no flags and,
    // when `untimed`, no sample time; *buffer is that buffer (not a new reference). A sample
    // comes back to the pool when only the pool holds it. An untimed sample that a consumer
    // stamped with a time cannot be cleared and is replaced by a new sample. Errors:
    // kSampleAllocatorEmpty when `capacity` samples are out, E_OUTOFMEMORY.
    HRESULT Acquire(uint32_t bytes, bool untimed, IMFSample** sample, IMFMediaBuffer** buffer,
                    FrameStats* stats) noexcept;

  private:
    struct Slot {
        IMFSample* sample = nullptr;       // one reference
        IMFMediaBuffer* buffer = nullptr;  // one reference
    };

    static bool IsIdle(IMFSample* sample) noexcept;
    HRESULT Recycle(Slot& slot, bool untimed, FrameStats* stats) noexcept;
    HRESULT AddSlot(uint32_t bytes, FrameStats* stats) noexcept;

    uint32_t capacity_;
    std::vector<Slot> slots_;
};

}  // namespace hvx::sim
