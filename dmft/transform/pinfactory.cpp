// The pin factory (CMultipinMft::CreatePin): which pin a source stream gets, and what an
// output pin takes from the input pin it is created on.
#include <new>

#include "diag/multipinmftutils.h"
#include "transform/multipinmft.h"

using Microsoft::WRL::ComPtr;

namespace {

// The stream's category picks the class: CUSTOM_STREAM_CATEGORY gives a CCustomPin, any other
// value a plain CInPin. A stream without a category fails before a pin is allocated. The flag is
// only ever raised here, so the caller must pass a valid pointer already set to FALSE.
HRESULT CreateInputPin(IMFAttributes* pAttributes, DWORD streamId, CMultipinMft* pTransform,
                       CBasePin** ppPin, BOOL* pIsCustom) {
    GUID category = GUID_NULL;
    RETURN_IF_FAILED(pAttributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category));
    CInPin* pin = nullptr;
    if (category == CUSTOM_STREAM_CATEGORY) {
        pin = new (std::nothrow) CCustomPin(pAttributes, streamId, pTransform);
        *pIsCustom = TRUE;
    } else {
        pin = new (std::nothrow) CInPin(pAttributes, streamId, pTransform);
    }
    RETURN_IF_NULL_ALLOC(pin);
    // This reference goes to the caller through ppPin, who must release it.
    pin->AddRef();
    *ppPin = pin;
    return S_OK;
}

// The stream attributes an output pin takes from its input pin.
HRESULT CopyStreamAttributes(CInPin* pInput, COutPin* pOutput, DWORD outputStreamId,
                             CMultipinMft* pTransform) {
    GUID category = GUID_NULL;
    // The category is required: an input pin without one fails the output pin.
    RETURN_IF_FAILED(pInput->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category));
    RETURN_IF_FAILED(pOutput->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, category));
    RETURN_IF_FAILED(pOutput->SetUINT32(MF_DEVICESTREAM_STREAM_ID, outputStreamId));
    // Optional: when the input pin lacks the value, the output pin is left without it too, but a
    // failed write is still an error.
    UINT32 frameSourceTypes = 0;
    if (SUCCEEDED(
            pInput->GetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &frameSourceTypes))) {
        RETURN_IF_FAILED(
            pOutput->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, frameSourceTypes));
    }
    GUID plugin = GUID_NULL;
    if (SUCCEEDED(pInput->GetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, &plugin))) {
        DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
                   "Output pin %lu has an extension plug-in\n", outputStreamId);
        RETURN_IF_FAILED(pOutput->SetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, plugin));
        // The connection point comes from the transform, not the input pin, and is asked for only
        // when a plug-in id is present.
        IKsControl* connectionPoint = pTransform->PluginConnectionPoint();
        RETURN_HR_IF_NULL(E_OUTOFMEMORY, connectionPoint);
        RETURN_IF_FAILED(pOutput->SetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT,
                                             connectionPoint));
    }
    return S_OK;
}

// The output pin is given the input pin's IKsControl. Until Detach the ComPtr owns the new pin, so
// a failed step releases it and leaves *ppPin untouched.
HRESULT CreateOutputPin(CInPin* input, DWORD outputStreamId, CMultipinMft* pTransform,
                        CBasePin** ppPin) {
    ComPtr<IKsControl> ksControl;
    RETURN_IF_FAILED(
        input->QueryInterface(IID_IKsControl, reinterpret_cast<void**>(ksControl.GetAddressOf())));
    ComPtr<COutPin> output(new (std::nothrow) COutPin(outputStreamId, pTransform, ksControl.Get(),
                                                      MFSampleAllocatorUsage_DoesNotAllocate));
    RETURN_IF_NULL_ALLOC(output.Get());
    // A pin whose own store could not be built would show the pipeline a stream without
    // its attributes.
    RETURN_IF_FAILED(output->GetStoreStatus());
    RETURN_IF_FAILED(CopyStreamAttributes(input, output.Get(), outputStreamId, pTransform));
    *ppPin = output.Detach();
    return S_OK;
}

}  // namespace

// For an output pin, streamId names the input pin to build on and outputStreamId the new pin's own
// id: with 0 and 2, input pin 0 is looked up and the output pin reports stream 2. That input pin
// must already be findable in the transform.
HRESULT CMultipinMft::CreatePin(CMultipinMft* pTransform, DWORD streamId, DWORD outputStreamId,
                                BOOL isOutput, CBasePin** ppPin, BOOL* pIsCustom) {
    RETURN_HR_IF(E_INVALIDARG, pTransform == nullptr || ppPin == nullptr);
    *ppPin = nullptr;
    if (pIsCustom != nullptr) {
        *pIsCustom = FALSE;
    }
    // A local flag lets CreateInputPin write unconditionally although pIsCustom may be null.
    BOOL isCustom = FALSE;
    ComPtr<IMFDeviceTransform> source;
    RETURN_IF_FAILED(pTransform->GetSourceTransform(&source));
    ComPtr<IMFAttributes> attributes;
    // This runs for output pins as well, so a stream the source refuses fails either kind.
    RETURN_IF_FAILED(source->GetOutputStreamAttributes(streamId, &attributes));
    if (isOutput) {
        CInPin* input = pTransform->FindInputPin(streamId);
        RETURN_HR_IF_NULL(E_INVALIDARG, input);
        return CreateOutputPin(input, outputStreamId, pTransform, ppPin);
    }
    RETURN_IF_FAILED(CreateInputPin(attributes.Get(), streamId, pTransform, ppPin, &isCustom));
    if (pIsCustom != nullptr) {
        *pIsCustom = isCustom;
    }
    return S_OK;
}
