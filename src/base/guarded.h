// Locks that own their data, and process-wide values that cost nothing at load or exit.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace zolt {

// A value that can be reached only while its lock is held.
template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs `use` on the value under the lock. Its result is returned by value.
  template <class Use>
  auto with(Use&& use) {
    const std::lock_guard lock(mutex_);
    return std::forward<Use>(use)(value_);
  }
  template <class Use>
  auto with(Use&& use) const {
    const std::lock_guard lock(mutex_);
    return std::forward<Use>(use)(value_);
  }

  T get() const {
    return with([](const T& value) { return value; });
  }
  T exchange(T next) {
    return with([&](T& value) { return std::exchange(value, std::move(next)); });
  }
  // The old value is destroyed after the lock is released.
  void set(T next) { exchange(std::move(next)); }

 private:
  mutable Mutex mutex_;
  T value_{};
};

// A process-wide value that is made on first use, exactly once, and never destroyed: threads that
// still run at exit may go on using it. Declare it `constinit`.
template <class T>
class Lazy {
 public:
  constexpr Lazy() : make_([] { return T(); }) {}
  constexpr explicit Lazy(T (*make)()) : make_(make) {}

  T& operator*() {
    T* value = value_.load(std::memory_order_acquire);
    return value != nullptr ? *value : create();
  }
  T* operator->() { return &**this; }

 private:
  [[gnu::noinline]] T& create() {
    std::call_once(once_, [&] { value_.store(new T(make_()), std::memory_order_release); });
    return *value_.load(std::memory_order_acquire);
  }

  T (*make_)();
  std::atomic<T*> value_ = nullptr;
  std::once_flag once_;
};

// A process-wide `Guarded` value, with the lifetime of a `Lazy` one. Declare it `constinit`.
template <class T, class Mutex = std::mutex>
class Global {
 public:
  template <class Use>
  auto with(Use&& use) {
    return guarded_->with(std::forward<Use>(use));
  }
  T get() { return guarded_->get(); }
  T exchange(T next) { return guarded_->exchange(std::move(next)); }
  void set(T next) { guarded_->set(std::move(next)); }

 private:
  Lazy<Guarded<T, Mutex>> guarded_;
};

}  // namespace zolt
