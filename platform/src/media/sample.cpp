// Samples and system-memory buffers.
#include <atomic>
#include <new>

#include "media/attributes.h"
#include "mfapi.h"

namespace hvx::media {
namespace {

// Implements media samples and the memory buffers they carry, and exports the functions that
// create both. A sample keeps an ordered list of buffers, owns one reference per entry, and
// reaches their data only through IMFMediaBuffer, so buffers of other implementations work too.
// Copying and merging both add up the lengths first and then gather the bytes, all under the lock
// of the sample's attribute store. The time and the duration bypass that lock and use atomics.
constexpr DWORD kDefaultAlignmentMask = MF_16_BYTE_ALIGNMENT;

// A valid mask is one less than a power of two, so adding 1 carries through all its set bits: 15 &
// 16 is 0 and passes, 5 & 6 is 4 and fails. Zero passes too and means byte alignment.
bool IsAlignmentMask(DWORD mask) {
    return (mask & (mask + 1)) == 0;
}

class MemoryBuffer final : public RefCounted<IMFMediaBuffer> {
  public:
    // A buffer of max_length bytes aligned to alignment_mask + 1; null when out of memory.
    static MemoryBuffer* Create(DWORD max_length, DWORD alignment_mask) noexcept {
        // Widened before the addition: in 32 bits, a mask of 0xFFFFFFFF would wrap to an alignment
        // of 0.
        const std::align_val_t alignment{static_cast<size_t>(alignment_mask) + 1};
        Ref<MemoryBuffer> buffer(NewObject<MemoryBuffer>(max_length, alignment));
        if (buffer.get() == nullptr || hvx::ShouldInjectFault(hvx::FaultKind::kAllocation)) {
            return nullptr;
        }
        // At least one byte, so that Lock always hands out a valid pointer.
        buffer->data_ = static_cast<BYTE*>(
            ::operator new(max_length == 0 ? 1 : max_length, alignment, std::nothrow));
        // On failure the Ref drops the object, whose destructor copes with a null data_. On
        // success detach passes the single reference to the caller.
        return buffer->data_ != nullptr ? buffer.detach() : nullptr;
    }

    MemoryBuffer(DWORD max_length, std::align_val_t alignment) noexcept
        : max_length_(max_length), alignment_(alignment) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QueryInterfaceAs<IMFMediaBuffer>(this, riid, ppv);
    }

    // Excludes nobody: several callers can hold the buffer at once, and they share the same
    // pointer. The count only pairs Lock with Unlock, which is why relaxed ordering is enough for
    // it.
    STDMETHODIMP Lock(BYTE** ppbBuffer, DWORD* pcbMaxLength, DWORD* pcbCurrentLength) override {
        if (ppbBuffer == nullptr) {
            return E_POINTER;
        }
        locks_.fetch_add(1, std::memory_order_relaxed);
        *ppbBuffer = data_;
        if (pcbMaxLength != nullptr) {
            *pcbMaxLength = max_length_;
        }
        if (pcbCurrentLength != nullptr) {
            *pcbCurrentLength = current_length_.load(std::memory_order_acquire);
        }
        return S_OK;
    }

    // Each Unlock ends one Lock; one without a Lock to end is a caller's error.
    STDMETHODIMP Unlock() override {
        uint32_t locks = locks_.load(std::memory_order_relaxed);
        // A plain decrement at zero would wrap the count to its maximum. A failed exchange reloads
        // locks, so the zero check runs again on the fresh value before the next try.
        do {
            if (locks == 0) {
                return MF_E_INVALIDREQUEST;
            }
        } while (!locks_.compare_exchange_weak(locks, locks - 1, std::memory_order_relaxed));
        return S_OK;
    }

    STDMETHODIMP GetCurrentLength(DWORD* pcbCurrentLength) override {
        if (pcbCurrentLength == nullptr) {
            return E_POINTER;
        }
        *pcbCurrentLength = current_length_.load(std::memory_order_acquire);
        return S_OK;
    }

    STDMETHODIMP SetCurrentLength(DWORD cbCurrentLength) override {
        if (cbCurrentLength > max_length_) {
            return E_INVALIDARG;
        }
        // Pairs with the acquire loads in Lock and GetCurrentLength: a thread that reads this
        // length also sees the bytes written before it was set.
        current_length_.store(cbCurrentLength, std::memory_order_release);
        return S_OK;
    }

    STDMETHODIMP GetMaxLength(DWORD* pcbMaxLength) override {
        if (pcbMaxLength == nullptr) {
            return E_POINTER;
        }
        *pcbMaxLength = max_length_;
        return S_OK;
    }

  private:
    ~MemoryBuffer() override {
        if (data_ != nullptr) {
            ::operator delete(data_, alignment_);
        }
    }

    BYTE* data_ = nullptr;
    const DWORD max_length_;
    // Kept for the destructor, because aligned operator delete must get the same alignment as the
    // operator new in Create.
    const std::align_val_t alignment_;
    std::atomic<DWORD> current_length_{0};
    std::atomic<uint32_t> locks_{0};  // Lock calls not yet ended by Unlock
};

// Copies the data of each buffer, in order, to dest (which has room for all of it).
HRESULT GatherInto(const InlineVector<IMFMediaBuffer*, 4>& buffers, BYTE* dest) {
    for (IMFMediaBuffer* buffer : buffers) {
        BYTE* data = nullptr;
        DWORD length = 0;
        HRESULT hr = buffer->Lock(&data, nullptr, &length);
        if (FAILED(hr)) {
            return hr;
        }
        // An empty buffer may come with a null pointer, which memcpy does not allow even for zero
        // bytes.
        if (length != 0) {
            std::memcpy(dest, data, length);
        }
        // Packs the data without gaps: lengths 100, 0 and 50 start at offsets 0, 100 and 100.
        dest += length;
        buffer->Unlock();
    }
    return S_OK;
}

class Sample final : public RefCounted<AttributesImpl<IMFSample>> {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QueryAttributes(riid, ppv);
    }

    STDMETHODIMP GetSampleFlags(DWORD* pdwSampleFlags) override {
        if (pdwSampleFlags == nullptr) {
            return E_POINTER;
        }
        *pdwSampleFlags = 0;
        return S_OK;
    }

    // The flags are reserved and must be zero: a sample's flags are always zero.
    STDMETHODIMP SetSampleFlags(DWORD dwSampleFlags) override {
        return dwSampleFlags == 0 ? S_OK : E_INVALIDARG;
    }

    STDMETHODIMP GetSampleTime(LONGLONG* phnsSampleTime) override {
        return GetTime(time_, phnsSampleTime, MF_E_NO_SAMPLE_TIMESTAMP);
    }

    STDMETHODIMP SetSampleTime(LONGLONG hnsSampleTime) override {
        return SetTime(time_, hnsSampleTime);
    }

    STDMETHODIMP GetSampleDuration(LONGLONG* phnsSampleDuration) override {
        return GetTime(duration_, phnsSampleDuration, MF_E_NO_SAMPLE_DURATION);
    }

    STDMETHODIMP SetSampleDuration(LONGLONG hnsSampleDuration) override {
        return SetTime(duration_, hnsSampleDuration);
    }

    STDMETHODIMP GetBufferCount(DWORD* pdwBufferCount) override {
        if (pdwBufferCount == nullptr) {
            return E_POINTER;
        }
        ScopedLock guard(store_.lock());
        *pdwBufferCount = buffers_.size();
        return S_OK;
    }

    STDMETHODIMP GetBufferByIndex(DWORD dwIndex, IMFMediaBuffer** ppBuffer) override {
        if (ppBuffer == nullptr) {
            return E_POINTER;
        }
        *ppBuffer = nullptr;
        // The caller's reference is taken while the lock is held, so a concurrent removal cannot
        // release the buffer first.
        ScopedLock guard(store_.lock());
        if (dwIndex >= buffers_.size()) {
            return E_INVALIDARG;
        }
        *ppBuffer = NewRef(buffers_[dwIndex]);
        return S_OK;
    }

    // A single buffer is returned as it is, without a copy. Two or more are merged, and the merged
    // buffer replaces them in the sample; if merging fails, the list stays as it was.
    STDMETHODIMP ConvertToContiguousBuffer(IMFMediaBuffer** ppBuffer) override {
        if (ppBuffer == nullptr) {
            return E_POINTER;
        }
        *ppBuffer = nullptr;
        // Declared outside the locked block so that the old buffers outlive it: a last Release
        // runs a destructor, which may belong to another implementation and should not run under
        // the lock.
        InlineVector<IMFMediaBuffer*, 4> replaced;
        HRESULT hr = S_OK;
        {
            ScopedLock guard(store_.lock());
            if (buffers_.empty()) {
                return E_UNEXPECTED;
            }
            if (buffers_.size() > 1) {
                Ref<IMFMediaBuffer> merged;
                hr = MergeBuffers(merged.put());
                if (FAILED(hr)) {
                    return hr;
                }
                // The old pointers move to replaced together with their references, leaving the
                // list empty for the merged buffer.
                buffers_.Swap(replaced);
                buffers_.PushBack(merged.detach());  // inline room: cannot fail
            }
            *ppBuffer = NewRef(buffers_[0]);
        }
        ReleaseAll(replaced);  // outside the lock
        return hr;
    }

    STDMETHODIMP AddBuffer(IMFMediaBuffer* pBuffer) override {
        if (pBuffer == nullptr) {
            return E_INVALIDARG;  // as documented, not E_POINTER
        }
        ScopedLock guard(store_.lock());
        HRESULT hr = buffers_.PushBack(pBuffer);
        // The reference is taken only once the entry is stored, so a failed PushBack leaves
        // nothing to undo. It happens under the lock, before another thread can remove the entry.
        // Adding the same buffer twice makes two entries with a reference each, and its data
        // counts twice.
        if (SUCCEEDED(hr)) {
            pBuffer->AddRef();
        }
        return hr;
    }

    STDMETHODIMP RemoveBufferByIndex(DWORD dwIndex) override {
        IMFMediaBuffer* removed = nullptr;
        {
            ScopedLock guard(store_.lock());
            if (dwIndex >= buffers_.size()) {
                return E_INVALIDARG;
            }
            // Takes over the list's reference, which the Release after the locked block then
            // drops.
            removed = buffers_[dwIndex];
            buffers_.EraseAt(dwIndex);
        }
        removed->Release();
        return S_OK;
    }

    STDMETHODIMP RemoveAllBuffers() override {
        InlineVector<IMFMediaBuffer*, 4> removed;
        {
            ScopedLock guard(store_.lock());
            buffers_.Swap(removed);
        }
        ReleaseAll(removed);
        return S_OK;
    }

    STDMETHODIMP GetTotalLength(DWORD* pcbTotalLength) override {
        if (pcbTotalLength == nullptr) {
            return E_POINTER;
        }
        ScopedLock guard(store_.lock());
        return TotalLength(pcbTotalLength);
    }

    STDMETHODIMP CopyToBuffer(IMFMediaBuffer* pBuffer) override {
        if (pBuffer == nullptr) {
            return E_POINTER;
        }
        ScopedLock guard(store_.lock());
        DWORD total = 0;
        HRESULT hr = TotalLength(&total);
        if (FAILED(hr)) {
            return hr;
        }
        BYTE* dest = nullptr;
        DWORD max_length = 0;
        hr = pBuffer->Lock(&dest, &max_length, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        // The size is checked before a byte is written: a total of 150 against a maximum of 100
        // gives MF_E_BUFFERTOOSMALL. Either way the destination is unlocked below.
        hr = max_length < total ? MF_E_BUFFERTOOSMALL : GatherInto(buffers_, dest);
        pBuffer->Unlock();
        // The length is set last, so a failed copy does not announce data that did not arrive.
        if (SUCCEEDED(hr)) {
            hr = pBuffer->SetCurrentLength(total);
        }
        return hr;
    }

  private:
    // Needs no lock: the last reference is gone, so no other thread can be using the list.
    ~Sample() override { ReleaseAll(buffers_); }

    // A time or a duration, read and written without the store's lock: the transform reads
    // every frame's time, and a lock pair per frame costs more than the read. Once set it
    // stays set (a sample's time can be replaced, never removed), so a reader that sees
    // it set sees a value written before, or a later one, whole.
    struct OptionalTime {
        std::atomic<LONGLONG> value{0};
        std::atomic<bool> set{false};
    };

    static HRESULT GetTime(const OptionalTime& time, LONGLONG* out, HRESULT missing) {
        if (out == nullptr) {
            return E_POINTER;
        }
        // Acquire pairs with the release store in SetTime. When nothing was set, the caller's
        // output is left untouched.
        if (!time.set.load(std::memory_order_acquire)) {
            return missing;
        }
        *out = time.value.load(std::memory_order_relaxed);
        return S_OK;
    }

    static HRESULT SetTime(OptionalTime& time, LONGLONG value) {
        // The value must go in before the flag; the other way round, a reader could see the flag
        // set and still read the initial 0.
        time.value.store(value, std::memory_order_relaxed);
        time.set.store(true, std::memory_order_release);
        return S_OK;
    }

    HRESULT TotalLength(DWORD* total) REQUIRES(store_.lock()) {
        DWORD sum = 0;
        for (IMFMediaBuffer* buffer : buffers_) {
            DWORD length = 0;
            HRESULT hr = buffer->GetCurrentLength(&length);
            if (FAILED(hr)) {
                return hr;
            }
            // Compares against the room left, since the sum itself could wrap. With sum at
            // 0xFFFFFFF0 the room is 15: a length of 15 still fits, 16 is refused.
            if (length > UINT32_MAX - sum) {
                return E_INVALIDARG;  // does not fit one buffer's DWORD length
            }
            sum += length;
        }
        *total = sum;
        return S_OK;
    }

    // One new buffer holding the data of all buffers.
    HRESULT MergeBuffers(IMFMediaBuffer** merged) REQUIRES(store_.lock()) {
        DWORD total = 0;
        HRESULT hr = TotalLength(&total);
        if (FAILED(hr)) {
            return hr;
        }
        Ref<MemoryBuffer> buffer(MemoryBuffer::Create(total, kDefaultAlignmentMask));
        if (buffer.get() == nullptr) {
            return E_OUTOFMEMORY;
        }
        BYTE* dest = nullptr;
        // The result can be ignored, as this Lock fails only for a null first argument. A total of
        // 0 also works, because Create allocates at least one byte.
        buffer->Lock(&dest, nullptr, nullptr);
        hr = GatherInto(buffers_, dest);
        buffer->Unlock();
        if (FAILED(hr)) {
            return hr;
        }
        // Cannot fail: total is exactly the maximum length the buffer was created with.
        buffer->SetCurrentLength(total);
        *merged = buffer.detach();
        return S_OK;
    }

    // The caller must be the only user of the list: it is either swapped out of the sample or
    // being destroyed. Clearing it leaves no pointer behind whose reference is already gone.
    static void ReleaseAll(InlineVector<IMFMediaBuffer*, 4>& buffers) {
        for (IMFMediaBuffer* buffer : buffers) {
            buffer->Release();
        }
        buffers.Clear();
    }

    // The sample's own state shares its attribute store's lock.
    OptionalTime time_;
    OptionalTime duration_;
    // List order is data order for copying and merging. Each entry owns one reference.
    InlineVector<IMFMediaBuffer*, 4> buffers_ GUARDED_BY(store_.lock());
};

}  // namespace
}  // namespace hvx::media

using namespace hvx::media;

extern "C" HVX_API HRESULT MFCreateSample(IMFSample** ppIMFSample) {
    if (ppIMFSample == nullptr) {
        return E_POINTER;
    }
    *ppIMFSample = NewObject<Sample>();
    return *ppIMFSample != nullptr ? S_OK : E_OUTOFMEMORY;
}

extern "C" HVX_API HRESULT MFCreateAlignedMemoryBuffer(DWORD cbMaxLength, DWORD cbAligment,
                                                       IMFMediaBuffer** ppBuffer) {
    if (ppBuffer == nullptr) {
        return E_POINTER;
    }
    *ppBuffer = nullptr;
    // Both masks are now runs of low ones, so OR-ing them below picks the larger and stays valid:
    // 7 | 15 is 15, 63 | 15 is 63.
    if (!IsAlignmentMask(cbAligment)) {
        return E_INVALIDARG;
    }
    // Never less than the default: callers of either function may rely on it.
    *ppBuffer = MemoryBuffer::Create(cbMaxLength, cbAligment | kDefaultAlignmentMask);
    return *ppBuffer != nullptr ? S_OK : E_OUTOFMEMORY;
}

extern "C" HVX_API HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer) {
    return MFCreateAlignedMemoryBuffer(cbMaxLength, kDefaultAlignmentMask, ppBuffer);
}
