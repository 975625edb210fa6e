// Lock rules the compiler checks: Clang's thread-safety annotations.
//
// A lock type is a capability (CAPABILITY), a scoped guard of one is SCOPED_CAPABILITY,
// a member a lock guards is GUARDED_BY it, and a function that expects its caller to hold a
// lock REQUIRES it (EXCLUDES: the caller must not hold it). Clang builds of the module run
// the analysis (-Wthread-safety, errors, see dmft/CMakeLists.txt); for every other compiler
// the macros expand to nothing. The analysis looks at one function at a time: it trusts the
// annotations of the functions called and does not look at constructors and destructors,
// which no other thread can reach.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define DMFT_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#if !defined(DMFT_THREAD_ANNOTATION)
#define DMFT_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `x` names the kind in messages ("mutex").
#define CAPABILITY(x) DMFT_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY DMFT_THREAD_ANNOTATION(scoped_lockable)

// Data that may be read or written only while `x` is held.
#define GUARDED_BY(x) DMFT_THREAD_ANNOTATION(guarded_by(x))
// Data behind a pointer that may be used only while `x` is held (the pointer itself is free).
#define PT_GUARDED_BY(x) DMFT_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before (after) the ones named. Clang checks the order
// between locks taken in one function, under -Wthread-safety-beta.
#define ACQUIRED_BEFORE(...) DMFT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DMFT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the lock(s), exclusively or at least shared.
#define REQUIRES(...) DMFT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DMFT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them.
#define EXCLUDES(...) DMFT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (releases) the lock(s); without arguments, the object's own.
#define ACQUIRE(...) DMFT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DMFT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DMFT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DMFT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// A function the analysis does not check. Each use says why on the line before.
#define NO_THREAD_SAFETY_ANALYSIS DMFT_THREAD_ANNOTATION(no_thread_safety_analysis)
