// The test module's class and interface, shared by the module and the tests.
#pragma once

#include "objbase.h"

DEFINE_GUID_VALUE(CLSID_TestCounter, "{6A1F3C52-0B7D-4E29-9C14-3D85E2A7F061}");
// A class the module does not serve.
DEFINE_GUID_VALUE(CLSID_TestMissing, "{6A1F3C52-0B7D-4E29-9C14-3D85E2A7F062}");
DEFINE_GUID_VALUE(IID_ITestCounter, "{6A1F3C52-0B7D-4E29-9C14-3D85E2A7F063}");

struct DECLSPEC_NOVTABLE ITestCounter : public IUnknown {
    virtual LONG STDMETHODCALLTYPE Increment() = 0;
    // Objects of the module alive right now (counted inside the module).
    virtual LONG STDMETHODCALLTYPE LiveObjects() = 0;
};
HVX_INTERFACE_ID(ITestCounter, IID_ITestCounter);
