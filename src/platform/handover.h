// Telling ThreadSanitizer of a hand-over that it cannot see: an object passed to another thread
// through a library that is not instrumented, such as a tag through gRPC's completion queue.
// Without the sanitizer these are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zolt::platform {

// Everything this thread wrote before is seen by the thread that calls `take_over` with `object`.
inline void hand_over([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(object);
#endif
}

inline void take_over([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(object);
#endif
}

}  // namespace zolt::platform
