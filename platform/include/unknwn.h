// The root COM interfaces: IUnknown (reference counting and interface discovery) and
// IClassFactory (what an in-process server hands out to create its objects).
#pragma once

#include "hvx/guids.h"  // IID_IUnknown, IID_IClassFactory
#include "hvx/wintypes.h"

struct DECLSPEC_NOVTABLE IUnknown {
    // Answers S_OK and an AddRef'ed pointer for a supported interface, else
    // E_NOINTERFACE with *ppvObject set to null; E_POINTER when ppvObject is null.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    // Both return the new count, which callers may only use for diagnostics.
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    // QueryInterface for an interface type that declared its id.
    template <class Q>
    HRESULT STDMETHODCALLTYPE QueryInterface(Q** pp) {
        return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
    }
};
HVX_INTERFACE_ID(IUnknown, IID_IUnknown);

typedef IUnknown* LPUNKNOWN;

struct DECLSPEC_NOVTABLE IClassFactory : public IUnknown {
    // Creates an uninitialised object; CLASS_E_NOAGGREGATION when pUnkOuter is set and
    // the class cannot be aggregated.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                     void** ppvObject) = 0;
    // Keeps the server loaded (TRUE) or lets it go again (FALSE).
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
HVX_INTERFACE_ID(IClassFactory, IID_IClassFactory);

typedef IClassFactory* LPCLASSFACTORY;
