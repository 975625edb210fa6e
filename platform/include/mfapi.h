// Media platform functions: start-up, creation of the media objects, work items and the
// clock, with the documented inline helpers for packed attribute values.
#pragma once

#include "hvx/guids.h"
#include "mferror.h"
#include "mfobjects.h"

#define MF_SDK_VERSION 0x0002
#define MF_API_VERSION 0x0070
#define MF_VERSION (MF_SDK_VERSION << 16 | MF_API_VERSION)

#define MFSTARTUP_NOSOCKET 0x1
#define MFSTARTUP_LITE (MFSTARTUP_NOSOCKET)
#define MFSTARTUP_FULL 0

// Alignment arguments of MFCreateAlignedMemoryBuffer: the alignment minus one.
#define MF_1_BYTE_ALIGNMENT 0x00000000
#define MF_2_BYTE_ALIGNMENT 0x00000001
#define MF_4_BYTE_ALIGNMENT 0x00000003
#define MF_8_BYTE_ALIGNMENT 0x00000007
#define MF_16_BYTE_ALIGNMENT 0x0000000F
#define MF_32_BYTE_ALIGNMENT 0x0000001F
#define MF_64_BYTE_ALIGNMENT 0x0000003F
#define MF_128_BYTE_ALIGNMENT 0x0000007F
#define MF_256_BYTE_ALIGNMENT 0x000000FF
#define MF_512_BYTE_ALIGNMENT 0x000001FF
#define MF_1024_BYTE_ALIGNMENT 0x000003FF
#define MF_2048_BYTE_ALIGNMENT 0x000007FF
#define MF_4096_BYTE_ALIGNMENT 0x00000FFF
#define MF_8192_BYTE_ALIGNMENT 0x00001FFF

extern "C" {

// Counts one user of the platform; MF_E_BAD_STARTUP_VERSION for a version newer than
// MF_VERSION. The work queue does not need it: it starts on first use.
HVX_API HRESULT MFStartup(ULONG Version, DWORD dwFlags = MFSTARTUP_FULL);
// Releases one user; when none is left the work-queue threads run what is queued and
// stop (they start again on the next work item).
HVX_API HRESULT MFShutdown();

// Each creation function sets *pp to a new object with one reference, or to null with
// E_OUTOFMEMORY; E_POINTER for a null pp.
HVX_API HRESULT MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32 cInitialSize);
HVX_API HRESULT MFCreateMediaType(IMFMediaType** ppMFType);
HVX_API HRESULT MFCreateSample(IMFSample** ppIMFSample);
// A system-memory buffer of cbMaxLength bytes, 16-byte aligned, current length 0.
HVX_API HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer);
// The same with the alignment given as one of MF_*_BYTE_ALIGNMENT (2^n - 1);
// E_INVALIDARG for another value.
HVX_API HRESULT MFCreateAlignedMemoryBuffer(DWORD cbMaxLength, DWORD cbAligment,
                                            IMFMediaBuffer** ppBuffer);
// An event with a copy of *pvValue (VT_EMPTY when pvValue is null).
HVX_API HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                   const PROPVARIANT* pvValue, IMFMediaEvent** ppEvent);
HVX_API HRESULT MFCreateEventQueue(IMFMediaEventQueue** ppMediaEventQueue);

// A result object for an asynchronous operation (punkObject and punkState may be null).
HVX_API HRESULT MFCreateAsyncResult(IUnknown* punkObject, IMFAsyncCallback* pCallback,
                                    IUnknown* punkState, IMFAsyncResult** ppAsyncResult);
// Runs pCallback->Invoke on a thread of work queue dwQueue (one of the platform queues,
// MFASYNC_CALLBACK_QUEUE_*); MF_E_INVALID_WORKQUEUE for another queue id.
HVX_API HRESULT MFPutWorkItem(DWORD dwQueue, IMFAsyncCallback* pCallback, IUnknown* pState);
// The same for a result made by MFCreateAsyncResult.
HVX_API HRESULT MFPutWorkItemEx(DWORD dwQueue, IMFAsyncResult* pResult);
// Queues the result's callback on the work queue that its GetParameters names.
HVX_API HRESULT MFInvokeCallback(IMFAsyncResult* pAsyncResult);

// Monotonic time in 100-nanosecond units.
HVX_API MFTIME MFGetSystemTime();

}  // extern "C"

inline UINT64 Pack2UINT32AsUINT64(UINT32 unHigh, UINT32 unLow) {
    return (static_cast<UINT64>(unHigh) << 32) | unLow;
}

inline void Unpack2UINT32AsUINT64(UINT64 unPacked, UINT32* punHigh, UINT32* punLow) {
    *punHigh = static_cast<UINT32>(unPacked >> 32);
    *punLow = static_cast<UINT32>(unPacked);
}

inline HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* pAttributes, REFGUID guidKey,
                                             UINT32 unHigh32, UINT32 unLow32) {
    return pAttributes->SetUINT64(guidKey, Pack2UINT32AsUINT64(unHigh32, unLow32));
}

inline HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* pAttributes, REFGUID guidKey,
                                             UINT32* punHigh32, UINT32* punLow32) {
    UINT64 packed = 0;
    HRESULT hr = pAttributes->GetUINT64(guidKey, &packed);
    if (SUCCEEDED(hr)) {
        Unpack2UINT32AsUINT64(packed, punHigh32, punLow32);
    }
    return hr;
}

// Width in the high 32 bits, height in the low (MF_MT_FRAME_SIZE).
inline HRESULT MFSetAttributeSize(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unWidth,
                                  UINT32 unHeight) {
    return MFSetAttribute2UINT32asUINT64(pAttributes, guidKey, unWidth, unHeight);
}

inline HRESULT MFGetAttributeSize(IMFAttributes* pAttributes, REFGUID guidKey, UINT32* punWidth,
                                  UINT32* punHeight) {
    return MFGetAttribute2UINT32asUINT64(pAttributes, guidKey, punWidth, punHeight);
}

// Numerator in the high 32 bits, denominator in the low (MF_MT_FRAME_RATE).
inline HRESULT MFSetAttributeRatio(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unNumerator,
                                   UINT32 unDenominator) {
    return MFSetAttribute2UINT32asUINT64(pAttributes, guidKey, unNumerator, unDenominator);
}

inline HRESULT MFGetAttributeRatio(IMFAttributes* pAttributes, REFGUID guidKey,
                                   UINT32* punNumerator, UINT32* punDenominator) {
    return MFGetAttribute2UINT32asUINT64(pAttributes, guidKey, punNumerator, punDenominator);
}

// The value, or unDefault when the key is missing or holds another type.
inline UINT32 MFGetAttributeUINT32(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unDefault) {
    UINT32 value = unDefault;
    if (FAILED(pAttributes->GetUINT32(guidKey, &value))) {
        value = unDefault;
    }
    return value;
}

inline UINT64 MFGetAttributeUINT64(IMFAttributes* pAttributes, REFGUID guidKey, UINT64 unDefault) {
    UINT64 value = unDefault;
    if (FAILED(pAttributes->GetUINT64(guidKey, &value))) {
        value = unDefault;
    }
    return value;
}

inline double MFGetAttributeDouble(IMFAttributes* pAttributes, REFGUID guidKey, double fDefault) {
    double value = fDefault;
    if (FAILED(pAttributes->GetDouble(guidKey, &value))) {
        value = fDefault;
    }
    return value;
}
