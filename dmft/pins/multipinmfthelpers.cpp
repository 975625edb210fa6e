#include "pins/multipinmfthelpers.h"

CPinQueue::CPinQueue(DWORD streamId, CMultipinMft* parent) noexcept
    : m_streamId(streamId), m_pParent(parent) {}

CPinQueue::~CPinQueue() = default;

HRESULT CPinQueue::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CPinQueue::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
}

ULONG CPinQueue::Release() {
    const LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) {
        delete this;
    }
    return static_cast<ULONG>(count);
}
