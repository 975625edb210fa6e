// Sample recycling by reference count: the pool keeps one reference to each of its samples,
// so a sample whose count is back to one is held by nobody else and can be refilled.
#include "frame_pool.h"

#include "mfapi.h"

namespace hvx::sim {
namespace {

// Lends out Media Foundation samples from slots that each own one sample and one memory buffer.
// Acquire walks the slots in order, passes over samples still referenced elsewhere and buffers
// that are too small, and sends the first match through Recycle before lending it. With no match
// it grows the pool through AddSlot until capacity_ is reached. Nothing here takes a lock, so
// calls on one pool must not overlap.
template <class T>
void ReleaseAndClear(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// On success the caller owns the one reference in *out; on failure *out is null, so there is
// nothing to release. The sample takes its own reference to the buffer, and the slot keeps its
// separate one.
HRESULT NewSample(IMFMediaBuffer* buffer, IMFSample** out) {
    IMFSample* sample = nullptr;
    HRESULT hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr)) {
        hr = sample->AddBuffer(buffer);
        if (FAILED(hr)) {
            sample->Release();
            sample = nullptr;
        }
    }
    *out = sample;
    return hr;
}

}  // namespace

void FramePool::Reset() noexcept {
    for (Slot& slot : slots_) {
        ReleaseAndClear(slot.sample);
        ReleaseAndClear(slot.buffer);
    }
    slots_.clear();
}

bool FramePool::IsIdle(IMFSample* sample) noexcept {
    // COM offers no call that reads a reference count, but Release returns what is left: 1 when
    // only the pool holds the sample, 2 when one consumer still does.
    sample->AddRef();
    return sample->Release() == 1;
}

// Gives a returned sample its first state again: no attributes, no flags, exactly the
// slot's buffer, and no time where the stream has none.
HRESULT FramePool::Recycle(Slot& slot, bool untimed, FrameStats* stats) noexcept {
    LONGLONG time = 0;
    // GetSampleTime fails on a sample that has no time, so success means a holder stamped it.
    if (untimed && SUCCEEDED(slot.sample->GetSampleTime(&time))) {
        IMFSample* fresh = nullptr;
        HRESULT hr = NewSample(slot.buffer, &fresh);
        if (FAILED(hr)) {
            return hr;
        }
        ++stats->samples_created;
        // The old sample goes only after its replacement exists, so a failure above leaves the
        // slot whole.
        slot.sample->Release();
        slot.sample = fresh;
        return S_OK;
    }
    HRESULT hr = slot.sample->DeleteAllItems();
    if (SUCCEEDED(hr)) {
        hr = slot.sample->SetSampleFlags(0);
    }
    DWORD count = 0;
    if (SUCCEEDED(hr)) {
        hr = slot.sample->GetBufferCount(&count);
    }
    if (SUCCEEDED(hr)) {
        IMFMediaBuffer* first = nullptr;
        if (count == 1 && SUCCEEDED(slot.sample->GetBufferByIndex(0, &first))) {
            // A holder may have swapped or added buffers, so identity is checked as well as the
            // count. GetBufferByIndex returned a new reference, dropped once compared.
            const bool ours = first == slot.buffer;
            first->Release();
            if (ours) {
                return S_OK;
            }
        }
        hr = slot.sample->RemoveAllBuffers();
        if (SUCCEEDED(hr)) {
            hr = slot.sample->AddBuffer(slot.buffer);
        }
    }
    return hr;
}

HRESULT FramePool::AddSlot(uint32_t bytes, FrameStats* stats) noexcept {
    Slot slot;
    HRESULT hr = MFCreateMemoryBuffer(bytes, &slot.buffer);
    if (SUCCEEDED(hr)) {
        ++stats->buffers_created;
        hr = NewSample(slot.buffer, &slot.sample);
    }
    if (SUCCEEDED(hr)) {
        ++stats->samples_created;
        try {
            // The vector copies the raw pointers and thereby takes over both references; Slot has
            // no destructor, so leaving the scope releases nothing.
            slots_.push_back(slot);
            return S_OK;
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
    }
    ReleaseAndClear(slot.sample);
    ReleaseAndClear(slot.buffer);
    return hr;
}

HRESULT FramePool::Acquire(uint32_t bytes, bool untimed, IMFSample** sample,
                           IMFMediaBuffer** buffer, FrameStats* stats) noexcept {
    *sample = nullptr;
    *buffer = nullptr;
    Slot* chosen = nullptr;
    for (Slot& slot : slots_) {
        DWORD max_length = 0;
        if (IsIdle(slot.sample) && SUCCEEDED(slot.buffer->GetMaxLength(&max_length)) &&
            max_length >= bytes) {
            HRESULT hr = Recycle(slot, untimed, stats);
            if (FAILED(hr)) {
                return hr;
            }
            chosen = &slot;
            break;
        }
    }
    if (chosen == nullptr) {
        // Idle slots with too small a buffer count towards the limit too; they stay until Reset.
        if (slots_.size() >= capacity_) {
            return kSampleAllocatorEmpty;
        }
        if (slots_.capacity() < capacity_) {
            try {
                slots_.reserve(capacity_);
            } catch (...) {
                return E_OUTOFMEMORY;
            }
        }
        HRESULT hr = AddSlot(bytes, stats);
        if (FAILED(hr)) {
            return hr;
        }
        chosen = &slots_.back();
    }
    // This is the caller's reference. It raises the count to 2, which is what makes IsIdle skip
    // the slot until the caller releases it.
    chosen->sample->AddRef();
    *sample = chosen->sample;
    *buffer = chosen->buffer;
    return S_OK;
}

}  // namespace hvx::sim
