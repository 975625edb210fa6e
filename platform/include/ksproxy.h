// IKsControl: property, method and event requests to a kernel-streaming filter or pin.
#pragma once

#include "hvx/guids.h"
#include "ks.h"
#include "unknwn.h"

struct DECLSPEC_NOVTABLE IKsControl : public IUnknown {
    // Sends a property request (a KSPROPERTY, or a larger structure that starts with one,
    // of PropertyLength bytes) with PropertyData of DataLength bytes, in or out by the
    // request's flags. *BytesReturned receives the bytes written to PropertyData.
    virtual HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY Property, ULONG PropertyLength,
                                                 LPVOID PropertyData, ULONG DataLength,
                                                 ULONG* BytesReturned) = 0;
    // The same for a method request.
    virtual HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD Method, ULONG MethodLength,
                                               LPVOID MethodData, ULONG DataLength,
                                               ULONG* BytesReturned) = 0;
    // Enables (Event set) or disables (Event null, EventData the KSEVENTDATA to disable)
    // an event.
    virtual HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData,
                                              ULONG DataLength, ULONG* BytesReturned) = 0;
};
HVX_INTERFACE_ID(IKsControl, IID_IKsControl);
