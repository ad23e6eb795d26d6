// A value of each thread that is never used once it is destroyed.
#pragma once

#include <memory>

#include "platform/process.h"

namespace zolt {

// Made on the thread's first use and released as the thread ends. A `thread_local` object would be
// used after its destruction by a call from the destructor of a host's thread-local object made
// before it; this one is made anew for such a call, and released again once that destructor has
// returned. Each `Tag` names one value of type `T`.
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
    platform::at_thread_exit(&release, made.get());
    VALUE = made.get();
    return *made.release();
  }
  static void release(void* value) {
    VALUE = nullptr;
    delete static_cast<T*>(value);
  }

  static inline constinit thread_local T* VALUE = nullptr;
};

}  // namespace zolt
