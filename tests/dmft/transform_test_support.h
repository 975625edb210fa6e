// Transforms and pins built by hand for the unit tests, without a source transform.
#pragma once

#include <gtest/gtest.h>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "pins/basepin.h"
#include "transform_peek.h"

namespace dmft_test {

inline Microsoft::WRL::ComPtr<TestTransform> MakeTransform() {
    return Microsoft::WRL::ComPtr<TestTransform>(new TestTransform());
}

// The video subtypes the test pins offer, in order.
inline constexpr GUID kTestSubtypes[] = {MFVideoFormat_NV12, MFVideoFormat_YUY2, MFVideoFormat_MJPG,
                                         MFVideoFormat_RGB32};

inline Microsoft::WRL::ComPtr<IMFMediaType> MakeVideoType(const GUID& subtype) {
    Microsoft::WRL::ComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(&type), S_OK);
    EXPECT_EQ(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), S_OK);
    EXPECT_EQ(type->SetGUID(MF_MT_SUBTYPE, subtype), S_OK);
    return type;
}

// An input pin of stream `streamId` with `category` offering the first `types` test
// subtypes.
inline Microsoft::WRL::ComPtr<CInPin> MakeInputPin(CMultipinMft* parent, DWORD streamId, int types,
                                                   const GUID& category = PINNAME_VIDEO_CAPTURE) {
    Microsoft::WRL::ComPtr<IMFAttributes> attributes;
    EXPECT_EQ(MFCreateAttributes(&attributes, 1), S_OK);
    EXPECT_EQ(attributes->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, category), S_OK);
    Microsoft::WRL::ComPtr<CInPin> pin(new CInPin(attributes.Get(), streamId, parent));
    for (int i = 0; i < types; ++i) {
        EXPECT_EQ(pin->AddMediaType(nullptr, MakeVideoType(kTestSubtypes[i]).Get()), S_OK);
    }
    return pin;
}

inline Microsoft::WRL::ComPtr<COutPin> MakeOutputPin(CMultipinMft* parent, DWORD streamId) {
    return Microsoft::WRL::ComPtr<COutPin>(
        new COutPin(streamId, parent, nullptr, MFSampleAllocatorUsage_DoesNotAllocate));
}

}  // namespace dmft_test
