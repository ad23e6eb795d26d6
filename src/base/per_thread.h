// A value of each thread that is never used once it is destroyed.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "platform/process.h"

namespace zolt {

// Made on the thread's first use and released as the thread ends, however it ends, after its
// `thread_local` objects and the keys' destructors that use it (platform::at_thread_exit). A
// `thread_local` object would be used after its destruction by a call from the destructor of a
// host's thread-local object made before it, and would end the process when its destructor cannot
// be registered; this one is made anew for a call from a key's destructor that comes after its
// release, and released again in a later round. Each `Tag` names one value of type `T`. `get`
// throws `std::bad_alloc` when the value cannot be made or its release arranged.
template <class T, class Tag>
class PerThread {
 public:
  static T& get() {
    T* const value = VALUE;
    return value != nullptr ? *value : make();
  }
  // Null while the thread has none.
  static T* find() { return VALUE; }

 private:
  [[gnu::noinline]] static T& make() {
    auto made = std::make_unique<T>();
    if (!platform::at_thread_exit(END)) throw std::bad_alloc();
    VALUE = made.get();
    return *made.release();
  }
  static void release() { delete std::exchange(VALUE, nullptr); }

  static inline constinit thread_local T* VALUE = nullptr;
  static inline constinit thread_local platform::ThreadRelease END{&release};
};

}  // namespace zolt
