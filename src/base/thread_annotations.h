#pragma once

// Clang's thread-safety attributes: what a lock guards and which functions need it held are
// stated in the code, and a build with -Wthread-safety checks every access. Other compilers
// see nothing.
#if defined(__clang__)
#define VORNEL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VORNEL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VORNEL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VORNEL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VORNEL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VORNEL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VORNEL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define REQUIRES(...) VORNEL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORNEL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORNEL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORNEL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORNEL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VORNEL_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VORNEL_THREAD_ATTRIBUTE(no_thread_safety_analysis)
