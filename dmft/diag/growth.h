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

// Runs `grow(args...)` and answers S_OK, or the status of the exception it threw. A
// container that a lock guards goes in as an argument rather than a capture: the
// thread-safety analysis checks the lock where the argument is passed, and cannot follow it
// into the lambda.
template <class Grow, class... Args>
HRESULT CatchGrowthFailure(Grow&& grow, Args&&... args) noexcept {
    try {
        std::forward<Grow>(grow)(std::forward<Args>(args)...);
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
