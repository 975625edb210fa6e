// Threads meeting on the module: a waiter blocked in GetEvent and a shutdown from another
// thread; reference counts and module counters changed from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "com_double.h"
#include "dmft_test_support.h"
#include "vendor/QvDMFTIL.h"

namespace {

using dmft_test::ModuleTest;
using Microsoft::WRL::ComPtr;

// A callback that collects whatever event it is given and says so.
class ProbeCallback final : public dmft_test::ComDouble<IMFAsyncCallback> {
  public:
    explicit ProbeCallback(IMFMediaEventGenerator* generator)
        : ComDouble(&IID_IMFAsyncCallback, 1),
          generator_(generator),
          invoked_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) override {
        ComPtr<IMFMediaEvent> event;
        (void)generator_->EndGetEvent(result, &event);
        SetEvent(invoked_);
        return S_OK;
    }

    bool WaitInvoked() { return WaitForSingleObject(invoked_, 10000) == WAIT_OBJECT_0; }

  private:
    ~ProbeCallback() { CloseHandle(invoked_); }

    std::atomic<ULONG> refs_{1};
    IMFMediaEventGenerator* generator_;
    HANDLE invoked_;
};

using GeneratorThreadTest = ModuleTest;

TEST_F(GeneratorThreadTest, BlockedGetEventEndsWithShutdown) {
    ComPtr<IMFDeviceTransform> transform;
    ASSERT_EQ(CreateTransformInstance(IID_PPV_ARGS(&transform)), S_OK);
    ComPtr<IMFMediaEventGenerator> generator;
    ASSERT_EQ(transform.As(&generator), S_OK);
    ComPtr<IMFShutdown> shutdown;
    ASSERT_EQ(transform.As(&shutdown), S_OK);

    std::atomic<HRESULT> waiterResult{S_OK};
    std::thread waiter([&] {
        for (;;) {
            ComPtr<IMFMediaEvent> event;
            const HRESULT hr = generator->GetEvent(0, &event);
            // A probe of the main thread may stand in the way, or hand over its event.
            if (hr != MF_E_MULTIPLE_SUBSCRIBERS && hr != S_OK) {
                waiterResult = hr;
                return;
            }
            std::this_thread::yield();
        }
    });

    // The queue refuses a callback request exactly while a thread waits in GetEvent, so a
    // refused probe proves the waiter is blocked. An accepted probe is satisfied with an
    // event of its own and tried again.
    auto* probe = new ProbeCallback(generator.Get());
    bool waiterBlocked = false;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        const HRESULT hr = generator->BeginGetEvent(probe, nullptr);
        if (hr == MF_E_MULTIPLE_SUBSCRIBERS) {
            waiterBlocked = true;
            break;
        }
        const bool answered = hr == S_OK &&
                              generator->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr) == S_OK &&
                              probe->WaitInvoked();
        EXPECT_TRUE(answered) << hr;
        if (!answered) {
            break;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(waiterBlocked);
    EXPECT_EQ(shutdown->Shutdown(), S_OK);
    waiter.join();
    EXPECT_EQ(waiterResult.load(), MF_E_SHUTDOWN);
    probe->Release();
}

using CounterThreadTest = ModuleTest;

TEST_F(CounterThreadTest, CountsStayExactAcrossThreads) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_PPV_ARGS(&factory)), S_OK);
    ComPtr<IMFDeviceTransform> shared;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&shared)), S_OK);

    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ComPtr<IMFTransform> view;
                EXPECT_EQ(shared.As(&view), S_OK);
                ComPtr<IMFDeviceTransform> own;
                EXPECT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&own)), S_OK);
                EXPECT_EQ(factory->LockServer(TRUE), S_OK);
                EXPECT_EQ(factory->LockServer(FALSE), S_OK);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_lModuleObjects, 1);
    EXPECT_EQ(g_lServerLocks, 1);
    EXPECT_EQ(shared.Reset(), 0u);
    EXPECT_EQ(factory.Reset(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
