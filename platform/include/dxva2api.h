// The Direct3D 9 device manager interface. No implementation exists in this layer: the
// interface is declared so that callers can ask an object for it (and hold it).
#pragma once

#include "d3d9.h"
#include "hvx/guids.h"
#include "unknwn.h"

struct DECLSPEC_NOVTABLE IDirect3DDeviceManager9 : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ResetDevice(IDirect3DDevice9* pDevice, UINT resetToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* phDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE hDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE TestDevice(HANDLE hDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockDevice(HANDLE hDevice, IDirect3DDevice9** ppDevice,
                                                 BOOL fBlock) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE hDevice, BOOL fSaveState) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE hDevice, REFIID riid,
                                                      void** ppService) = 0;
};
HVX_INTERFACE_ID(IDirect3DDeviceManager9, IID_IDirect3DDeviceManager9);
