// Waiting for what other threads do.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zolt::test {

// Long enough for a loaded machine under a sanitizer; only a failing test waits it out.
inline constexpr std::chrono::seconds PATIENCE{30};

// Whether `condition` comes true in time. For state that gives no signal, such as a file.
template <class Condition>
[[nodiscard]] bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// `std::latch`, which MinGW's runtime builds on an `atomic::wait` that can miss its wake-up: it
// checks the value before it locks, and the waker does not lock (docs/windows.md).
class Latch {
 public:
  explicit Latch(ptrdiff_t count) : count_(count) {}
  void count_down() {
    const std::lock_guard lock(mutex_);
    if (--count_ <= 0) reached_.notify_all();
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [&] { return count_ <= 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable reached_;
  ptrdiff_t count_;
};

// Collects items from any thread. Keep one that host callbacks fill in a `Lazy`, because the
// library's threads outlive the test.
template <class Item>
class Recorder {
 public:
  void add(Item item) {
    const std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    added_.notify_all();
  }
  std::vector<Item> items() const {
    const std::lock_guard lock(mutex_);
    return items_;
  }
  // The items so far, which are then forgotten.
  std::vector<Item> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }
  // The items, once there are at least `count` or patience has run out.
  std::vector<Item> wait_for_count(size_t count) const {
    std::unique_lock lock(mutex_);
    added_.wait_for(lock, PATIENCE, [&] { return items_.size() >= count; });
    return items_;
  }
  // Whether an item that satisfies `matches` has come, or comes in time.
  template <class Matches>
  [[nodiscard]] bool wait_for_match(Matches matches) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, PATIENCE,
                           [&] { return std::any_of(items_.begin(), items_.end(), matches); });
  }
  [[nodiscard]] bool wait_for(const Item& wanted) const {
    return wait_for_match([&](const Item& item) { return item == wanted; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Item> items_;
};

}  // namespace zolt::test
