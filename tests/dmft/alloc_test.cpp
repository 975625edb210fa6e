// Out of memory in the module's own allocations: class factories, transforms, queues and
// every container growth answer E_OUTOFMEMORY, change nothing and leak nothing.
#include <gtest/gtest.h>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "alloc_failure.h"
#include "dmft_test_support.h"
#include "transform_test_support.h"

namespace {

using dmft_test::MakeInputPin;
using dmft_test::MakeOutputPin;
using dmft_test::MakeTransform;
using dmft_test::ModuleTest;
using dmft_test::TestTransform;
using hvx_test::HeapFaults;
using hvx_test::ScopedAllocationFailure;
using Microsoft::WRL::ComPtr;

void* const kUntouched = reinterpret_cast<void*>(0x5A5A5A5A);

using AllocationFailureTest = ModuleTest;

TEST_F(AllocationFailureTest, ClassFactoryAndTransform) {
    void* object = kUntouched;
    {
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(DllGetClassObject(CLSID_QvDMFTIL, IID_IClassFactory, &object), E_OUTOFMEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(g_lServerLocks, 0);

    object = kUntouched;
    {
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(CreateTransformInstance(IID_IMFDeviceTransform, &object), E_OUTOFMEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(g_lModuleObjects, 0);
}

TEST_F(AllocationFailureTest, PinListThatCannotGrowIsUnchanged) {
    ComPtr<TestTransform> transform = MakeTransform();
    ComPtr<CInPin> in = MakeInputPin(transform.Get(), 1, 0);
    ComPtr<COutPin> out = MakeOutputPin(transform.Get(), 0);
    {
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(transform->AppendInputPin(in.Get()), E_OUTOFMEMORY);
        EXPECT_EQ(transform->AppendOutputPin(out.Get()), S_OK);  // only one failure
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_EQ(transform->InputPinCount(), 0u);
    EXPECT_EQ(transform->FindInputPin(1), nullptr);
    EXPECT_EQ(in->AddRef(), 2u);  // no reference was kept by the failed append
    EXPECT_EQ(in->Release(), 1u);
    EXPECT_EQ(transform->OutputPinCount(), 1u);
}

TEST_F(AllocationFailureTest, MediaTypeListThatCannotGrowIsUnchanged) {
    ComPtr<TestTransform> transform = MakeTransform();
    ComPtr<CInPin> in = MakeInputPin(transform.Get(), 1, 0);
    ComPtr<IMFMediaType> type = dmft_test::MakeVideoType(MFVideoFormat_NV12);
    DWORD index = 99;
    {
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(in->AddMediaType(&index, type.Get()), E_OUTOFMEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_EQ(index, 99u);
    ComPtr<IMFMediaType> none;
    EXPECT_EQ(in->GetMediaTypeAt(0, &none), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(in->AddMediaType(&index, type.Get()), S_OK);
    EXPECT_EQ(index, 0u);
}

// Every allocation of a bridge fails in turn (alone, then with all after it): the bridge
// reports it, and the input pin is then neither connected nor mapped, until the bridge that
// sees no failure succeeds whole.
TEST_F(AllocationFailureTest, BridgeFailsCleanlyAtEveryAllocation) {
    const hvx_test::FaultLoopResult result =
        hvx_test::ForEachFault(HeapFaults(), [&](hvx_test::FaultRun& run) {
            ComPtr<TestTransform> transform = MakeTransform();
            ComPtr<CInPin> in = MakeInputPin(transform.Get(), 5, 2);
            ComPtr<COutPin> out = MakeOutputPin(transform.Get(), 0);
            const HRESULT hr =
                run.Armed([&] { return transform->BridgeInputPinOutputPin(in.Get(), out.Get()); });
            ComPtr<COutPin> connected;
            EXPECT_EQ(in->GetConnectedPin(&connected), S_OK);
            DWORD input = 0;
            const HRESULT mapped = transform->GetInputStreamIdForOutput(0, &input);
            if (!run.fired()) {
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(connected.Get(), out.Get());
                EXPECT_EQ(mapped, S_OK);
                EXPECT_EQ(input, 5u);
                ComPtr<IMFMediaType> second;
                EXPECT_EQ(out->GetMediaTypeAt(1, &second), S_OK);
                return;
            }
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            EXPECT_EQ(connected, nullptr);
            EXPECT_EQ(mapped, MF_E_INVALIDSTREAMNUMBER);
        });
    // Copies, list growth, the queue and the map entry each failed once.
    EXPECT_GE(result.transient_faults, 6u);
    EXPECT_GE(result.persistent_faults, 6u);
}

}  // namespace
