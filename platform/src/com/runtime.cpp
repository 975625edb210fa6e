// Library initialisation: counted per thread, with the threading model of the first call.
#include "combaseapi.h"

namespace {

struct ThreadComState {
    ULONG count = 0;
    bool apartment = false;
};

thread_local ThreadComState t_com;

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    const bool apartment = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
    // S_FALSE also counts and needs its own CoUninitialize; RPC_E_CHANGED_MODE leaves the count
    // alone and needs none.
    if (t_com.count > 0) {
        if (t_com.apartment != apartment) {
            return RPC_E_CHANGED_MODE;
        }
        ++t_com.count;
        return S_FALSE;
    }
    t_com.count = 1;
    t_com.apartment = apartment;
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

// Once the count is back at 0, the next CoInitializeEx may choose the other model. Surplus calls
// are ignored.
void CoUninitialize() {
    if (t_com.count > 0) {
        --t_com.count;
    }
}
