// Pipeline-level media interfaces: shutdown, real-time work-queue registration and the
// sample allocators that a pipeline hands to a transform.
#pragma once

#include "hvx/guids.h"
#include "mfobjects.h"

// Kinds of frame source a device stream reports in MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES.
typedef enum _MFFrameSourceTypes {
    MFFrameSourceTypes_Color = 0x0001,
    MFFrameSourceTypes_Infrared = 0x0002,
    MFFrameSourceTypes_Depth = 0x0004,
    MFFrameSourceTypes_Image = 0x0008,
    MFFrameSourceTypes_Custom = 0x0080,
} MFFrameSourceTypes;

typedef enum _MFSHUTDOWN_STATUS {
    MFSHUTDOWN_INITIATED = 0,
    MFSHUTDOWN_COMPLETED = 1,
} MFSHUTDOWN_STATUS;

// An object that holds resources until it is shut down.
struct DECLSPEC_NOVTABLE IMFShutdown : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
    // MF_E_INVALIDREQUEST before Shutdown was called.
    virtual HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS* pStatus) = 0;
};
HVX_INTERFACE_ID(IMFShutdown, IID_IMFShutdown);

// Lets a pipeline tell a component which work queue and thread class to use.
struct DECLSPEC_NOVTABLE IMFRealTimeClientEx : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterThreadsEx(DWORD* pdwTaskIndex, LPCWSTR wszClassName,
                                                        LONG lBasePriority) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterThreads() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetWorkQueueEx(DWORD dwMultithreadedWorkQueueId,
                                                     LONG lWorkItemBasePriority) = 0;
};
HVX_INTERFACE_ID(IMFRealTimeClientEx, IID_IMFRealTimeClientEx);

// Hands out video samples from a pool. Declared so that a component can hold one.
struct DECLSPEC_NOVTABLE IMFVideoSampleAllocator : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetDirectXManager(IUnknown* pManager) = 0;
    virtual HRESULT STDMETHODCALLTYPE UninitializeSampleAllocator() = 0;
    virtual HRESULT STDMETHODCALLTYPE InitializeSampleAllocator(DWORD cRequestedFrames,
                                                                IMFMediaType* pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE AllocateSample(IMFSample** ppSample) = 0;
};
HVX_INTERFACE_ID(IMFVideoSampleAllocator, IID_IMFVideoSampleAllocator);

// How an output stream of a transform gets its samples.
typedef enum _MFSampleAllocatorUsage {
    MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
    MFSampleAllocatorUsage_UsesCustomAllocator = 1,
    MFSampleAllocatorUsage_DoesNotAllocate = 2,
} MFSampleAllocatorUsage;

// Lets a pipeline give a transform's output streams an allocator and ask how they use it.
struct DECLSPEC_NOVTABLE IMFSampleAllocatorControl : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD dwOutputStreamID,
                                                          IUnknown* pAllocator) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD dwOutputStreamID,
                                                        DWORD* pdwInputStreamID,
                                                        MFSampleAllocatorUsage* peUsage) = 0;
};
HVX_INTERFACE_ID(IMFSampleAllocatorControl, IID_IMFSampleAllocatorControl);
