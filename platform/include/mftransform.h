// Media transforms: the classic transform interface and the multi-stream device
// transform interface that camera pipelines load, with their structures and flags.
#pragma once

#include "hvx/guids.h"
#include "mfobjects.h"

// Bits written by IMFTransform::GetInputStatus. A result of zero means the stream cannot take a
// sample at the moment, so the caller should pull output first.
enum _MFT_INPUT_STATUS_FLAGS {
    MFT_INPUT_STATUS_ACCEPT_DATA = 0x1,
};

enum _MFT_OUTPUT_STATUS_FLAGS {
    MFT_OUTPUT_STATUS_SAMPLE_READY = 0x1,
};

// Bits for MFT_INPUT_STREAM_INFO::dwFlags. They are numbered separately from the output stream
// bits: 0x100 is DOES_NOT_ADDREF here but PROVIDES_SAMPLES there, and 0x200 is REMOVABLE here but
// CAN_PROVIDE_SAMPLES there. A mask from one set must not be tested against the other.
enum _MFT_INPUT_STREAM_INFO_FLAGS {
    MFT_INPUT_STREAM_WHOLE_SAMPLES = 0x1,
    MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2,
    MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4,
    MFT_INPUT_STREAM_HOLDS_BUFFERS = 0x8,
    MFT_INPUT_STREAM_DOES_NOT_ADDREF = 0x100,
    MFT_INPUT_STREAM_REMOVABLE = 0x200,
    MFT_INPUT_STREAM_OPTIONAL = 0x400,
    MFT_INPUT_STREAM_PROCESSES_IN_PLACE = 0x800,
};

enum _MFT_OUTPUT_STREAM_INFO_FLAGS {
    MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1,
    MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2,
    MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4,
    MFT_OUTPUT_STREAM_DISCARDABLE = 0x8,
    MFT_OUTPUT_STREAM_OPTIONAL = 0x10,
    // Decides who allocates: with this bit the caller leaves pSample null in ProcessOutput, with
    // CAN_PROVIDE_SAMPLES it may do either, and with neither it must supply a sample whose buffer
    // holds at least cbSize bytes.
    MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100,
    MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200,
    MFT_OUTPUT_STREAM_LAZY_READ = 0x400,
    MFT_OUTPUT_STREAM_REMOVABLE = 0x800,
};

enum _MFT_SET_TYPE_FLAGS {
    // Asks SetInputType or SetOutputType whether the type would be accepted, leaving the current
    // type unchanged.
    MFT_SET_TYPE_TEST_ONLY = 0x1,
};

// Values for MFT_OUTPUT_DATA_BUFFER::dwStatus, which are not all independent bits. NO_SAMPLE
// (0x300) equals FORMAT_CHANGE (0x100) | STREAM_END (0x200), so testing 0x300 & 0x100 would report
// a format change that did not happen. Compare the 0x300 part as a whole; INCOMPLETE is a separate
// bit that can be tested by itself.
enum _MFT_OUTPUT_DATA_BUFFER_FLAGS {
    MFT_OUTPUT_DATA_BUFFER_INCOMPLETE = 0x1000000,
    MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE = 0x100,
    MFT_OUTPUT_DATA_BUFFER_STREAM_END = 0x200,
    MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE = 0x300,
};

enum _MFT_PROCESS_OUTPUT_FLAGS {
    MFT_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER = 0x1,
    MFT_PROCESS_OUTPUT_REGENERATE_LAST_OUTPUT = 0x2,
};

enum _MFT_PROCESS_OUTPUT_STATUS {
    // Returned through ProcessOutput's pdwStatus, not in a stream's dwStatus. The caller has to
    // read the stream count and identifiers again before it goes on.
    MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS = 0x100,
};

// What IMFTransform::ProcessMessage and IMFDeviceTransform::ProcessMessage are told.
typedef enum _MFT_MESSAGE_TYPE {
    MFT_MESSAGE_COMMAND_FLUSH = 0x00000000,
    // Asks for the output that can still be made from input already accepted, whereas FLUSH throws
    // that input away. The caller then repeats ProcessOutput until it reports
    // MF_E_TRANSFORM_NEED_MORE_INPUT.
    MFT_MESSAGE_COMMAND_DRAIN = 0x00000001,
    // ulParam carries the device manager's IUnknown pointer cast to an integer; zero withdraws a
    // manager given earlier.
    MFT_MESSAGE_SET_D3D_MANAGER = 0x00000002,
    MFT_MESSAGE_DROP_SAMPLES = 0x00000003,
    MFT_MESSAGE_COMMAND_TICK = 0x00000004,
    MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
    MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
    // ulParam is the input stream's identifier. This only announces that no more input follows;
    // held output is requested with COMMAND_DRAIN.
    MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
    MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
    MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES = 0x10000004,
    MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES = 0x10000005,
    MFT_MESSAGE_NOTIFY_EVENT = 0x10000006,
    // This and the next value are commands although they lie among the 0x1000000x notifications,
    // so a range check on the value does not separate commands from notifications.
    MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE = 0x10000007,
    MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM = 0x10000008,
    MFT_MESSAGE_COMMAND_MARKER = 0x20000000,
} MFT_MESSAGE_TYPE;

// Buffer needs of one input stream. The 8-byte latency, in 100-nanosecond units, comes first and
// four DWORDs follow, which gives 24 bytes without padding. The layout is shared with separately
// built components, so fields must not be reordered or inserted.
typedef struct _MFT_INPUT_STREAM_INFO {
    LONGLONG hnsMaxLatency;
    DWORD dwFlags;
    DWORD cbSize;
    DWORD cbMaxLookahead;
    DWORD cbAlignment;
} MFT_INPUT_STREAM_INFO;

// Buffer needs of one output stream. Query it once the media types are set, because the size
// usually depends on the chosen format.
typedef struct _MFT_OUTPUT_STREAM_INFO {
    DWORD dwFlags;
    DWORD cbSize;
    DWORD cbAlignment;
} MFT_OUTPUT_STREAM_INFO;

// One output stream's slot in a ProcessOutput call.
typedef struct _MFT_OUTPUT_DATA_BUFFER {
    // The stream's identifier as given by GetStreamIDs, filled in by the caller; it need not match
    // the position in the array.
    DWORD dwStreamID;
    // Supplied by the caller or by the transform, depending on the PROVIDES_SAMPLES bits. In
    // either case the caller releases it after ProcessOutput.
    IMFSample* pSample;
    DWORD dwStatus;
    // The caller passes null and releases whatever collection comes back. IMFCollection is only
    // forward-declared by the headers here, so code using them alone can hold or compare the
    // pointer but not call through it.
    IMFCollection* pEvents;
} MFT_OUTPUT_DATA_BUFFER, *PMFT_OUTPUT_DATA_BUFFER;

// The state of one stream of a device transform.
typedef enum _DeviceStreamState {
    // Stop is zero, so a zero-initialized state reads as stopped, not as disabled.
    DeviceStreamState_Stop = 0,
    DeviceStreamState_Pause = 1,
    DeviceStreamState_Run = 2,
    DeviceStreamState_Disabled = 3,
} DeviceStreamState,
    *PDeviceStreamState;

// Converts samples synchronously: the caller sets the types, feeds ProcessInput until it answers
// MF_E_NOTACCEPTING, then calls ProcessOutput until it answers MF_E_TRANSFORM_NEED_MORE_INPUT.
// Callers reach the methods by vtable slot, with GetStreamLimits in slot 3 after the three of
// IUnknown, so the declaration order must stay as it is.
struct DECLSPEC_NOVTABLE IMFTransform : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* pdwInputMinimum,
                                                      DWORD* pdwInputMaximum,
                                                      DWORD* pdwOutputMinimum,
                                                      DWORD* pdwOutputMaximum) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams,
                                                     DWORD* pcOutputStreams) = 0;
    // The arrays are sized from GetStreamCount. E_NOTIMPL is a normal answer and means identifiers
    // are consecutive from zero: with one input and three outputs they are 0 and 0, 1, 2.
    virtual HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD dwInputIDArraySize, DWORD* pdwInputIDs,
                                                   DWORD dwOutputIDArraySize,
                                                   DWORD* pdwOutputIDs) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamID,
                                                         MFT_INPUT_STREAM_INFO* pStreamInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamID,
                                                          MFT_OUTPUT_STREAM_INFO* pStreamInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** pAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD dwInputStreamID,
                                                               IMFAttributes** pAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD dwOutputStreamID,
                                                                IMFAttributes** pAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD dwStreamID) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD cStreams, DWORD* adwStreamIDs) = 0;
    // Enumerate with dwTypeIndex from 0 until MF_E_NO_MORE_TYPES. MF_E_TRANSFORM_TYPE_NOT_SET
    // means the output type has to be set first.
    virtual HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD dwInputStreamID,
                                                            DWORD dwTypeIndex,
                                                            IMFMediaType** ppType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD dwOutputStreamID,
                                                             DWORD dwTypeIndex,
                                                             IMFMediaType** ppType) = 0;
    // A null pType clears the type that was set.
    virtual HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamID, IMFMediaType* pType,
                                                   DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamID, IMFMediaType* pType,
                                                    DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamID,
                                                          IMFMediaType** ppType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamID,
                                                           IMFMediaType** ppType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamID, DWORD* pdwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* pdwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG hnsLowerBound,
                                                      LONGLONG hnsUpperBound) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD dwInputStreamID,
                                                   IMFMediaEvent* pEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE eMessage,
                                                     ULONG_PTR ulParam) = 0;
    // The transform may keep a reference to the sample after returning, so the caller must not
    // reuse its buffers until that reference is released.
    virtual HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamID, IMFSample* pSample,
                                                   DWORD dwFlags) = 0;
    // pOutputSamples has cOutputBufferCount entries. On MF_E_TRANSFORM_STREAM_CHANGE the caller
    // looks for FORMAT_CHANGE in each entry's dwStatus and negotiates a new output type before
    // calling again.
    virtual HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                                    MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                                                    DWORD* pdwStatus) = 0;
};
HVX_INTERFACE_ID(IMFTransform, IID_IMFTransform);

// The multi-stream transform contract of camera device transforms.
struct DECLSPEC_NOVTABLE IMFDeviceTransform : public IUnknown {
    // Comes before the other methods, since the transform learns its streams and their types from
    // what the pipeline passes here.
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
    // Precedes ProcessMessage here, while IMFTransform declares the two the other way round. The
    // vtables therefore differ, and a pointer to one interface cannot stand in for the other.
    virtual HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamID, IMFSample* pSample,
                                                   DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE eMessage,
                                                     ULONG_PTR ulParam) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                                    MFT_OUTPUT_DATA_BUFFER* pOutputSample,
                                                    DWORD* pdwStatus) = 0;
    // Sets media type and state in one call; this interface has no SetInputType or SetOutputType,
    // so formats change through the stream state methods.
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
    // Read after the transform raises METransformInputStreamStateChanged: the pipeline fetches the
    // wanted state and type here, then applies them with SetInputStreamState. The caller releases
    // the returned type.
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamPreferredState(DWORD dwStreamID,
                                                                   DeviceStreamState* value,
                                                                   IMFMediaType** ppMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE FlushInputStream(DWORD dwStreamIndex, DWORD dwFlags) = 0;
    // Limited to one output stream, unlike MFT_MESSAGE_COMMAND_FLUSH, which addresses the whole
    // transform.
    virtual HRESULT STDMETHODCALLTYPE FlushOutputStream(DWORD dwStreamIndex, DWORD dwFlags) = 0;
};
HVX_INTERFACE_ID(IMFDeviceTransform, IID_IMFDeviceTransform);
