// Task memory: the C heap, behind the layer's fault injection.
#include <cstdlib>

#include "combaseapi.h"
#include "hvx/fault.h"

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    if (hvx::ShouldInjectFault(hvx::FaultKind::kAllocation)) {
        return nullptr;
    }
    // A zero-byte request still answers a distinct block, as the platform's allocator does.
    return std::malloc(cb == 0 ? 1 : cb);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (pv == nullptr) {
        return CoTaskMemAlloc(cb);
    }
    if (cb == 0) {
        std::free(pv);
        return nullptr;
    }
    if (hvx::ShouldInjectFault(hvx::FaultKind::kAllocation)) {
        return nullptr;
    }
    return std::realloc(pv, cb);
}

void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}
