// Helpers shared by the media tests: a fixture that checks that every media object was
// freed, a counted test object, an asynchronous callback that records its calls, and a
// foreign attribute store that reaches the layer only through IMFAttributes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hvx/media.h"
#include "mfapi.h"
#include "wrl/client.h"

namespace hvx::media::testing {

using Microsoft::WRL::ComPtr;

// Long enough never to matter on a loaded machine; only guards against a hang.
inline constexpr std::chrono::seconds kHangGuard{30};

// Runs what the work queue holds and stops it, so that every result it held is released.
inline void DrainWorkQueue() {
    MFShutdown();
}

// Ends every test by checking that the layer's media objects were all freed, once the
// test's own members are gone too.
class MediaTest : public ::testing::Test {
  protected:
    ~MediaTest() override {
        DrainWorkQueue();
        EXPECT_EQ(hvx::MediaObjectsAlive(), 0) << "a media object was not freed";
    }
};

// A COM object that only counts its references; owned by the test (not deleted at zero).
class CountedObject : public IUnknown {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == __uuidof(IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }
    ULONG refs() const { return refs_; }

  private:
    std::atomic<ULONG> refs_{1};
};

// An IMFAsyncCallback owned by the test that counts its Invoke calls and runs an action
// in each.
class TestCallback : public IMFAsyncCallback {
  public:
    explicit TestCallback(std::function<void(IMFAsyncResult*)> action = nullptr)
        : action_(std::move(action)) {}
    // Work items still queued or running hold references: let them finish first.
    ~TestCallback() {
        DrainWorkQueue();
        EXPECT_EQ(refs_, 1u) << "a reference to the callback was not released";
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }

    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }

    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        if (action_) {
            action_(result);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        ++invokes_;
        changed_.notify_all();
        return S_OK;
    }

    // Waits until Invoke has run at least n times; false after the hang guard.
    bool WaitForInvokes(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return invokes_ >= n; });
    }

    int invokes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return invokes_;
    }
    ULONG refs() const { return refs_; }

  private:
    std::function<void(IMFAsyncResult*)> action_;
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::condition_variable changed_;
    int invokes_ = 0;
};

// An attribute store of "another implementation": forwards every operation to a store
// of this layer through IMFAttributes only, so the layer must treat it as foreign.
class ForeignAttributes : public IMFAttributes {
  public:
    ForeignAttributes() { MFCreateAttributes(inner_.GetAddressOf(), 0); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAttributes)) {
            *ppv = static_cast<IMFAttributes*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }

    STDMETHODIMP GetItem(REFGUID k, PROPVARIANT* v) override { return inner_->GetItem(k, v); }
    STDMETHODIMP GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override {
        return inner_->GetItemType(k, t);
    }
    STDMETHODIMP CompareItem(REFGUID k, REFPROPVARIANT v, BOOL* r) override {
        return inner_->CompareItem(k, v, r);
    }
    STDMETHODIMP Compare(IMFAttributes* t, MF_ATTRIBUTES_MATCH_TYPE m, BOOL* r) override {
        return inner_->Compare(t, m, r);
    }
    STDMETHODIMP GetUINT32(REFGUID k, UINT32* v) override { return inner_->GetUINT32(k, v); }
    STDMETHODIMP GetUINT64(REFGUID k, UINT64* v) override { return inner_->GetUINT64(k, v); }
    STDMETHODIMP GetDouble(REFGUID k, double* v) override { return inner_->GetDouble(k, v); }
    STDMETHODIMP GetGUID(REFGUID k, GUID* v) override { return inner_->GetGUID(k, v); }
    STDMETHODIMP GetStringLength(REFGUID k, UINT32* n) override {
        return inner_->GetStringLength(k, n);
    }
    STDMETHODIMP GetString(REFGUID k, LPWSTR s, UINT32 c, UINT32* n) override {
        return inner_->GetString(k, s, c, n);
    }
    STDMETHODIMP GetAllocatedString(REFGUID k, LPWSTR* s, UINT32* n) override {
        return inner_->GetAllocatedString(k, s, n);
    }
    STDMETHODIMP GetBlobSize(REFGUID k, UINT32* n) override { return inner_->GetBlobSize(k, n); }
    STDMETHODIMP GetBlob(REFGUID k, UINT8* b, UINT32 c, UINT32* n) override {
        return inner_->GetBlob(k, b, c, n);
    }
    STDMETHODIMP GetAllocatedBlob(REFGUID k, UINT8** b, UINT32* n) override {
        return inner_->GetAllocatedBlob(k, b, n);
    }
    STDMETHODIMP GetUnknown(REFGUID k, REFIID i, LPVOID* p) override {
        return inner_->GetUnknown(k, i, p);
    }
    STDMETHODIMP SetItem(REFGUID k, REFPROPVARIANT v) override { return inner_->SetItem(k, v); }
    STDMETHODIMP DeleteItem(REFGUID k) override { return inner_->DeleteItem(k); }
    STDMETHODIMP DeleteAllItems() override { return inner_->DeleteAllItems(); }
    STDMETHODIMP SetUINT32(REFGUID k, UINT32 v) override { return inner_->SetUINT32(k, v); }
    STDMETHODIMP SetUINT64(REFGUID k, UINT64 v) override { return inner_->SetUINT64(k, v); }
    STDMETHODIMP SetDouble(REFGUID k, double v) override { return inner_->SetDouble(k, v); }
    STDMETHODIMP SetGUID(REFGUID k, REFGUID v) override { return inner_->SetGUID(k, v); }
    STDMETHODIMP SetString(REFGUID k, LPCWSTR v) override { return inner_->SetString(k, v); }
    STDMETHODIMP SetBlob(REFGUID k, const UINT8* b, UINT32 c) override {
        return inner_->SetBlob(k, b, c);
    }
    STDMETHODIMP SetUnknown(REFGUID k, IUnknown* u) override { return inner_->SetUnknown(k, u); }
    STDMETHODIMP LockStore() override {
        ++locks_taken_;
        return inner_->LockStore();
    }
    STDMETHODIMP UnlockStore() override { return inner_->UnlockStore(); }
    STDMETHODIMP GetCount(UINT32* n) override { return inner_->GetCount(n); }
    STDMETHODIMP GetItemByIndex(UINT32 i, GUID* k, PROPVARIANT* v) override {
        return inner_->GetItemByIndex(i, k, v);
    }
    STDMETHODIMP CopyAllItems(IMFAttributes* d) override { return inner_->CopyAllItems(d); }

    int locks_taken() const { return locks_taken_; }

  private:
    std::atomic<ULONG> refs_{1};
    ComPtr<IMFAttributes> inner_;
    int locks_taken_ = 0;
};

// The keys of a store in index order.
inline std::vector<GUID> KeysOf(IMFAttributes* attributes) {
    std::vector<GUID> keys;
    UINT32 count = 0;
    EXPECT_EQ(attributes->GetCount(&count), S_OK);
    for (UINT32 i = 0; i < count; ++i) {
        GUID key{};
        EXPECT_EQ(attributes->GetItemByIndex(i, &key, nullptr), S_OK);
        keys.push_back(key);
    }
    return keys;
}

// Test keys with fixed values of their own.
inline constexpr GUID kKeyA = hvx::MakeGuid("0A0A0A0A-0000-4000-8000-00000000000A");
inline constexpr GUID kKeyB = hvx::MakeGuid("0B0B0B0B-0000-4000-8000-00000000000B");
inline constexpr GUID kKeyC = hvx::MakeGuid("0C0C0C0C-0000-4000-8000-00000000000C");
inline constexpr GUID kKeyD = hvx::MakeGuid("0D0D0D0D-0000-4000-8000-00000000000D");

}  // namespace hvx::media::testing
