// Process-wide objects of the layer that are never destroyed: calls may still reach them from
// other static objects' destructors and from threads while the process exits.
#pragma once

#include <new>
#include <type_traits>

namespace hvx::internal {

// The T of the process, made at the first call in static storage rather than on the heap,
// so that a first call cannot fail for want of memory (out of memory must come back as a
// status from the call that needed it, not as an exception).
template <class T>
T& StaticObject() noexcept {
    static_assert(std::is_nothrow_default_constructible_v<T>, "made where nothing may throw");
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = ::new (static_cast<void*>(storage)) T;
    return *object;
}

}  // namespace hvx::internal
