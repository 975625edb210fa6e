// Container growth as a status code.
//
// Standard containers report a failure to grow by throwing; no exception may leave an
// operation of the module, so every growth runs through CatchGrowthFailure, which turns
// the failure into a status on the spot: out of memory E_OUTOFMEMORY, an index out of
// range MF_E_INVALIDINDEX, anything else E_UNEXPECTED.
#pragma once

#include <mferror.h>
#include <windows.h>

#include <new>
#include <stdexcept>
#include <utility>

// Runs `grow` and answers S_OK, or the status of the exception it threw.
template <class Grow>
HRESULT CatchGrowthFailure(Grow&& grow) noexcept {
    try {
        std::forward<Grow>(grow)();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    } catch (const std::out_of_range&) {
        return MF_E_INVALIDINDEX;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
