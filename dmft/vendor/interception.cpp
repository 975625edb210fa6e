// What the vendor transform changes in the pipeline's traffic after initialisation:
// property and event interception, messages, the stream-stop record and shutdown.
#include "vendor/QvDMFTIL.h"

#include "diag/multipinmftutils.h"
#include "transform/autolock.h"

HRESULT CQvDMFTIL::KsProperty(PKSPROPERTY Property, ULONG PropertyLength, LPVOID PropertyData,
                              ULONG DataLength, ULONG* BytesReturned) {
    return CMultipinMft::KsProperty(Property, PropertyLength, PropertyData, DataLength,
                                    BytesReturned);
}

HRESULT CQvDMFTIL::KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData, ULONG DataLength,
                           ULONG* BytesReturned) {
    return CMultipinMft::KsEvent(Event, EventLength, EventData, DataLength, BytesReturned);
}

HRESULT CQvDMFTIL::ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) {
    return CMultipinMft::ProcessMessage(eMessage, ulParam);
}

HRESULT CQvDMFTIL::ChangeMediaTypeEx(ULONG outputStreamId, IMFMediaType* pMediaType,
                                     DeviceStreamState requestedState) {
    return CMultipinMft::ChangeMediaTypeEx(outputStreamId, pMediaType, requestedState);
}

void CQvDMFTIL::OnInputStreamChange(DeviceStreamState, DeviceStreamState) {}

void CQvDMFTIL::UpdateStreamStateForRegistry(DWORD) {}

HRESULT CQvDMFTIL::Shutdown() {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::Shutdown");
    CAutoLock lock(&m_csLock);
    ShutdownPins();
    return CMediaEventGenerator::Shutdown();
}
