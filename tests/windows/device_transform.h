// The device-transform contract as the Windows SDK lays it out, for the Windows tests.
// Declared here on its own, not taken from the platform's SDK supplement
// (platform/windows/sdk/mingwsdk.h), so that a slot or signature mistake there shows up as
// a wrong answer instead of being shared by the module and its test. GUID values are the
// platform's.
#pragma once

#include <windows.h>

#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mftransform.h>
#include <objbase.h>

namespace wintest {

// kOtherClass below differs from this only in its last byte, 0x18 instead of 0x17, so a module
// that compares just part of the id would wrongly answer for it.
constexpr CLSID kTransformClass = {
    0x5E0C7A21, 0x94D3, 0x4B6F, {0xA1, 0x8E, 0x3C, 0x62, 0xD0, 0xF4, 0xB9, 0x17}};
// A class the module does not serve.
constexpr CLSID kOtherClass = {
    0x5E0C7A21, 0x94D3, 0x4B6F, {0xA1, 0x8E, 0x3C, 0x62, 0xD0, 0xF4, 0xB9, 0x18}};

// constexpr gives these ids internal linkage, so the header can be included in several source
// files without clashing definitions. The k prefix and the namespace keep them apart from the
// SDK's own symbols.
constexpr IID kIUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Must belong to the struct declared below: QueryInterface hands back an untyped pointer, and this
// id is all that promises the slots match.
constexpr IID kIMFDeviceTransform = {
    0xD818FBD8, 0xFC46, 0x42F2, {0x87, 0xAC, 0x1E, 0xA2, 0xD1, 0xF9, 0xBF, 0x32}};
constexpr IID kIMFTransform = {
    0xBF94C121, 0x5B05, 0x4E6F, {0x80, 0x00, 0xBA, 0x59, 0x89, 0x61, 0x41, 0x4D}};
constexpr IID kIMFShutdown = {
    0x97EC2EA4, 0x0E42, 0x4937, {0x97, 0xAC, 0x9D, 0x6D, 0x32, 0x88, 0x24, 0xE1}};
constexpr IID kIMFMediaEventGenerator = {
    0x2CD0BD52, 0xBCD5, 0x4B89, {0xB6, 0x2C, 0xEA, 0xDC, 0x0C, 0x03, 0x1E, 0x7D}};
constexpr IID kIKsControl = {
    0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr IID kIMFRealTimeClientEx = {
    0x03910848, 0xAB16, 0x4611, {0xB1, 0x00, 0x17, 0xB8, 0x8A, 0xE2, 0xF2, 0x48}};
constexpr IID kIMFSampleAllocatorControl = {
    0xDA62B958, 0x3A38, 0x4A97, {0xBD, 0x27, 0x14, 0x9C, 0x64, 0x0C, 0x07, 0x71}};
constexpr IID kIMFAttributes = {
    0x2CD2D921, 0xC447, 0x44A7, {0xA1, 0x3C, 0x4A, 0xDA, 0xBF, 0xC2, 0x47, 0xE3}};
constexpr IID kIMFMediaType = {
    0x44AE0FA8, 0xEA31, 0x4109, {0x8D, 0x2E, 0x4C, 0xAE, 0x49, 0x97, 0xC5, 0x55}};
constexpr IID kIMFSample = {
    0xC40A00F2, 0xB93A, 0x4D80, {0xAE, 0x8C, 0x5A, 0x1C, 0x63, 0x4F, 0x58, 0xE4}};

// Attributes of the transform's own store.
constexpr GUID kMF_TRANSFORM_ASYNC = {
    0xF81A699A, 0x649A, 0x497D, {0x8C, 0x73, 0x29, 0xF8, 0xFE, 0xD6, 0xAD, 0x7A}};
constexpr GUID kMFT_SUPPORT_DYNAMIC_FORMAT_CHANGE = {
    0x53476A11, 0x3F13, 0x49FB, {0xAC, 0x42, 0xEE, 0x27, 0x33, 0xC9, 0x67, 0x41}};
constexpr GUID kMF_SA_D3D_AWARE = {
    0xEAA35C29, 0x775E, 0x488E, {0x9B, 0x61, 0xB3, 0x28, 0x3E, 0x49, 0x58, 0x3B}};
constexpr GUID kMFT_ENUM_HARDWARE_URL_Attribute = {
    0x2FB866AC, 0xB078, 0x4942, {0xAB, 0x6C, 0x00, 0x3D, 0x05, 0xCD, 0xA6, 0x74}};

// States cross the module boundary as plain numbers, so the values are written out and must not be
// renumbered.
enum DeviceStreamState {
    DeviceStreamState_Stop = 0,
    DeviceStreamState_Pause = 1,
    DeviceStreamState_Run = 2,
    DeviceStreamState_Disabled = 3,
};

// IMFDeviceTransform in the SDK's slot order.
struct IMFDeviceTransform : public IUnknown {
    // IUnknown fills slots 0 to 2, so this is slot 3. Calls through the interface go by position
    // and not by name, so moving, adding or removing a method sends every later call to the wrong
    // function.
    virtual HRESULT STDMETHODCALLTYPE InitializeTransform(IMFAttributes* attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD streamId, DWORD typeIndex,
                                                            IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD streamId, IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD streamId,
                                                               IMFAttributes** attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD streamId, DWORD typeIndex,
                                                             IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD streamId, IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD streamId,
                                                                IMFAttributes** attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* inputs, DWORD* outputs) = 0;
    // The sizes count ids and not bytes, and each goes with the array after it.
    virtual HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD inputSize, DWORD* inputIds,
                                                   DWORD outputSize, DWORD* outputIds) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD streamId, IMFMediaEvent* event) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessInput(DWORD streamId, IMFSample* sample,
                                                   DWORD flags) = 0;
    // param is as wide as a pointer because some messages carry one; a DWORD would cut it on
    // 64-bit Windows.
    virtual HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
    // buffers points to an array of count entries, each naming its stream in dwStreamID.
    virtual HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count,
                                                    MFT_OUTPUT_DATA_BUFFER* buffers,
                                                    DWORD* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInputStreamState(DWORD streamId, IMFMediaType* type,
                                                          DeviceStreamState state, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamState(DWORD streamId,
                                                          DeviceStreamState* state) = 0;
    // Two slots after SetInputStreamState with the same signature, so swapping the two would still
    // compile and only show at run time.
    virtual HRESULT STDMETHODCALLTYPE SetOutputStreamState(DWORD streamId, IMFMediaType* type,
                                                           DeviceStreamState state,
                                                           DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamState(DWORD streamId,
                                                           DeviceStreamState* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamPreferredState(DWORD streamId,
                                                                   DeviceStreamState* state,
                                                                   IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE FlushInputStream(DWORD streamId, DWORD flags) = 0;
    // Slot 22, the last: 3 from IUnknown and 20 declared here make 23 in all.
    virtual HRESULT STDMETHODCALLTYPE FlushOutputStream(DWORD streamId, DWORD flags) = 0;
};

// A counted reference, released at scope end (the tests count references exactly, so
// they call AddRef and Release themselves where it matters).
template <typename T>
class Ref {
  public:
    // Starts empty. There is no constructor from a raw pointer, so a Ref gets its reference only
    // through Put, PutVoid or a move.
    Ref() = default;
    // A plain copy would leave two Refs releasing one counted reference, and adding a reference
    // silently would upset the exact counts the tests make.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Takes the reference over and empties the source, so the count does not change and only one
    // of the two releases it.
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        // Without this check, moving a Ref onto itself would release its object and leave it
        // empty.
        if (this != &other) {
            Reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Reset(); }

    // The pointer is lent without AddRef, so it is good only while this Ref or another reference
    // keeps the object alive.
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters. The old reference is released first, as the callee's write would
    // otherwise lose it, and p_ is null if the callee writes nothing. What the callee stores is
    // taken as an owned reference, with no AddRef here.
    T** Put() {
        Reset();
        return &p_;
    }
    // For calls such as QueryInterface that take void**. The cast drops the type, so the caller
    // must pass the id of the interface T.
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    // Releases the reference and answers what Release answered (0 when there was none).
    ULONG Reset() {
        // p_ is cleared before Release runs, so code reached from the object's destruction finds
        // this Ref empty and a second Reset does nothing. A result of 0 can mean the last
        // reference went or that there was none, so a test must know which one it had.
        T* p = p_;
        p_ = nullptr;
        return p != nullptr ? p->Release() : 0;
    }

  private:
    T* p_ = nullptr;
};

}  // namespace wintest
