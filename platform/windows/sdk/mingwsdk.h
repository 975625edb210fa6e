// The Windows SDK declarations that MinGW-w64's headers lack, for the MinGW-w64 builds of
// the module, of the simulated world and of the tools (the platform's, on its Windows side).
//
// The target hvxsdk carries this header as a forced include into every source of the
// targets that link it (QvDMFTIL, and hvxwin's users), so the sources include the SDK
// headers by their usual names and never name this one. A build with the real SDK never
// sees it: the SDK declares all of this itself. Values are the platform's own (the facts
// the project keeps in tests/data/guids.tsv and constants.tsv).
#pragma once

#if defined(__MINGW32__)

// The SDK headers in the order their own dependencies need (ksproxy.h only declares its
// interfaces once ks.h has been seen).
#include <windows.h>
#include <objbase.h>
#include <unknwn.h>
#include <evntrace.h>
#include <strsafe.h>
#include <d3d9.h>
#include <dxva2api.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mftransform.h>
#include <ks.h>
#include <ksmedia.h>
#include <ksproxy.h>

#ifdef __cplusplus
#include <wrl/client.h>

// Identifiers whose values MinGW-w64's import libraries do not carry, or whose names its
// headers do not declare. Defined once, in mingwsdk.cpp.
extern "C" {
extern const GUID IID_IMFDeviceTransform;
extern const GUID IID_IMFSampleAllocatorControl;
extern const GUID IID_IMFRealTimeClientEx;
extern const GUID MF_DEVICESTREAM_STREAM_CATEGORY;
extern const GUID MF_DEVICESTREAM_STREAM_ID;
extern const GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES;
extern const GUID MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID;
extern const GUID MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT;
extern const GUID MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL;
extern const GUID MEDeviceStreamCreated;
extern const GUID KSPROPERTYSETID_ExtendedCameraControl;
extern const GUID KSCATEGORY_SENSOR_CAMERA;
extern const GUID CUSTOM_STREAM_CATEGORY;
}  // extern "C"

// The transform messages that MinGW-w64's enumeration stops short of.
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_DROP_SAMPLES = static_cast<MFT_MESSAGE_TYPE>(0x00000003);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_COMMAND_TICK = static_cast<MFT_MESSAGE_TYPE>(0x00000004);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES =
    static_cast<MFT_MESSAGE_TYPE>(0x10000004);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES =
    static_cast<MFT_MESSAGE_TYPE>(0x10000005);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_NOTIFY_EVENT = static_cast<MFT_MESSAGE_TYPE>(0x10000006);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE =
    static_cast<MFT_MESSAGE_TYPE>(0x10000007);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM =
    static_cast<MFT_MESSAGE_TYPE>(0x10000008);

// Kinds of frame source a device stream reports.
typedef enum _MFFrameSourceTypes {
    MFFrameSourceTypes_Color = 0x0001,
    MFFrameSourceTypes_Infrared = 0x0002,
    MFFrameSourceTypes_Depth = 0x0004,
    MFFrameSourceTypes_Image = 0x0008,
    MFFrameSourceTypes_Custom = 0x0080,
} MFFrameSourceTypes;

// The state of one stream of a device transform.
typedef enum _DeviceStreamState {
    DeviceStreamState_Stop = 0,
    DeviceStreamState_Pause = 1,
    DeviceStreamState_Run = 2,
    DeviceStreamState_Disabled = 3,
} DeviceStreamState,
    *PDeviceStreamState;

// The multi-stream transform contract of camera device transforms, in the SDK's slot order.
struct IMFDeviceTransform : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE InitializeTransform(IMFAttributes* pAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD dwInputStreamID,
                                                            DWORD dwTypeIndex,
                                                            IMFMediaType** pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamID,
                                                          IMFMediaType** pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD dwInputStreamID,
                                                               IMFAttributes** ppAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD dwOutputStreamID,
                                                             DWORD dwTypeIndex,
                                                             IMFMediaType** pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamID,
                                                           IMFMediaType** pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD dwOutputStreamID,
                                                                IMFAttributes** ppAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams,
                                                     DWORD* pcOutputStreams) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD dwInputIDArraySize,
                                                   DWORD* pdwInputStreamIds,
                                                   DWORD dwOutputIDArraySize,
                                                   DWORD* pdwOutputStreamIds) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD dwInputStreamID,
                                                   IMFMediaEvent* pEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamID, IMFSample* pSample,
                                                   DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE eMessage,
                                                     ULONG_PTR ulParam) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                                    MFT_OUTPUT_DATA_BUFFER* pOutputSample,
                                                    DWORD* pdwStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInputStreamState(DWORD dwStreamID,
                                                          IMFMediaType* pMediaType,
                                                          DeviceStreamState value,
                                                          DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamState(DWORD dwStreamID,
                                                          DeviceStreamState* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutputStreamState(DWORD dwStreamID,
                                                           IMFMediaType* pMediaType,
                                                           DeviceStreamState value,
                                                           DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamState(DWORD dwStreamID,
                                                           DeviceStreamState* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamPreferredState(DWORD dwStreamID,
                                                                   DeviceStreamState* value,
                                                                   IMFMediaType** ppMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE FlushInputStream(DWORD dwStreamIndex, DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE FlushOutputStream(DWORD dwStreamIndex, DWORD dwFlags) = 0;
};
__CRT_UUID_DECL(IMFDeviceTransform, 0xd818fbd8, 0xfc46, 0x42f2, 0x87, 0xac, 0x1e, 0xa2, 0xd1,
                0xf9, 0xbf, 0x32)

// Lets a pipeline tell a component which work queue and thread class to use.
struct IMFRealTimeClientEx : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterThreadsEx(DWORD* pdwTaskIndex, LPCWSTR wszClassName,
                                                        LONG lBasePriority) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterThreads() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetWorkQueueEx(DWORD dwMultithreadedWorkQueueId,
                                                     LONG lWorkItemBasePriority) = 0;
};
__CRT_UUID_DECL(IMFRealTimeClientEx, 0x03910848, 0xab16, 0x4611, 0xb1, 0x00, 0x17, 0xb8, 0x8a,
                0xe2, 0xf2, 0x48)

// How an output stream of a transform gets its samples.
typedef enum _MFSampleAllocatorUsage {
    MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
    MFSampleAllocatorUsage_UsesCustomAllocator = 1,
    MFSampleAllocatorUsage_DoesNotAllocate = 2,
} MFSampleAllocatorUsage;

// Lets a pipeline give a transform's output streams an allocator and ask how they use it.
struct IMFSampleAllocatorControl : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD dwOutputStreamID,
                                                          IUnknown* pAllocator) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD dwOutputStreamID,
                                                        DWORD* pdwInputStreamID,
                                                        MFSampleAllocatorUsage* peUsage) = 0;
};
__CRT_UUID_DECL(IMFSampleAllocatorControl, 0xda62b958, 0x3a38, 0x4a97, 0xbd, 0x27, 0x14, 0x9c,
                0x64, 0x0c, 0x07, 0x71)

// MinGW-w64 declares IKsControl without binding its identifier to the type.
__CRT_UUID_DECL(IKsControl, 0x28f54685, 0x06fd, 0x11d2, 0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22,
                0x31, 0x96)

// The extended camera control set's face-authentication mode and its flags.
constexpr ULONG KSPROPERTY_CAMERACONTROL_EXTENDED_FACEAUTH_MODE = 35;
#define KSCAMERA_EXTENDEDPROP_FACEAUTH_MODE_DISABLED 0x0000000000000001ULL
#define KSCAMERA_EXTENDEDPROP_FACEAUTH_MODE_ALTERNATIVE_FRAME_ILLUMINATION 0x0000000000000002ULL
#define KSCAMERA_EXTENDEDPROP_FACEAUTH_MODE_BACKGROUND_SUBTRACTION 0x0000000000000004ULL

#endif  // __cplusplus
#endif  // __MINGW32__
