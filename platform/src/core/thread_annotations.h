// The layer's lock rules, written where the compiler checks them: Clang's thread-safety
// attributes, checked at compile time by -Wthread-safety in the Clang build. Other compilers
// see nothing; the attributes cost nothing at run time under any compiler.
//
// A lock type is a CAPABILITY with ACQUIRE / RELEASE / TRY_ACQUIRE members; its scoped guard
// is a SCOPED_CAPABILITY. A member GUARDED_BY(lock) is read and written only with the lock
// held (PT_GUARDED_BY: what a pointer member points to). A function that REQUIRES(lock) is
// called with it held; one that EXCLUDES(lock) without. RETURN_CAPABILITY names the lock an
// accessor returns, ACQUIRED_BEFORE / ACQUIRED_AFTER the lock order. NO_THREAD_SAFETY_ANALYSIS
// exempts one function, and always says why beside it.
#pragma once

#if defined(__clang__)
#define HVX_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define HVX_THREAD_ANNOTATION(attribute)
#endif

#define CAPABILITY(name) HVX_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY HVX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) HVX_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) HVX_THREAD_ANNOTATION(pt_guarded_by(lock))
#define REQUIRES(...) HVX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) HVX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HVX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HVX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) HVX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(lock) HVX_THREAD_ANNOTATION(lock_returned(lock))
#define ACQUIRED_BEFORE(...) HVX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HVX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS HVX_THREAD_ANNOTATION(no_thread_safety_analysis)
