// How a host function is kept and called.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/guarded.h"

namespace zolt::callbacks {

// Room for the C strings of one host call: the thread's `CALLBACK_BUFFER`, or a temporary one while
// an outer call on this thread is using that.
class PackedTexts {
 public:
  explicit PackedTexts(size_t capacity);
  PackedTexts(const PackedTexts&) = delete;
  PackedTexts& operator=(const PackedTexts&) = delete;
  ~PackedTexts();

  // A text becomes a C string with "?" for each NUL; a number stays as it is.
  template <class Value>
  auto pack(const Value& value) {
    if constexpr (IS_TEXT<Value>) {
      return pack_text(value);
    } else {
      return value;
    }
  }
  template <class Value>
  static size_t packed_size(const Value& value) {
    if constexpr (IS_TEXT<Value>) {
      return std::string_view(value).size() + 1;
    } else {
      return 0;
    }
  }

 private:
  template <class Value>
  static constexpr bool IS_TEXT = std::is_convertible_v<const Value&, std::string_view>;

  const char* pack_text(std::string_view text);

  std::unique_ptr<char[]> temporary_;
  bool* lent_ = nullptr;
  char* next_;
};

// Calls `function` on this thread. Texts stay valid until it returns, whatever it calls meanwhile.
template <class Function, class... Args>
auto call_host(Function function, const Args&... args) {
  PackedTexts texts((PackedTexts::packed_size(args) + ... + 0));
  return std::apply(function, std::tuple{texts.pack(args)...});
}

// One kind of host callback. Its lock is held across the call, so calls of a kind take turns and a
// replaced function is never called after `set` returns. The lock is re-entrant: a callback may
// replace itself or cause another call of its kind. Declare it `constinit`.
template <class Function>
class CallbackSlot {
 public:
  // Null empties the slot.
  void set(Function function) {
    const std::lock_guard lock(*mutex_);
    function_.store(function, std::memory_order_relaxed);
  }

  bool is_set() const { return function_.load(std::memory_order_relaxed) != nullptr; }

  // Whether there was a function to call or, for a function with a result, that result if so.
  template <class... Args>
  auto invoke(const Args&... args) {
    const std::lock_guard lock(*mutex_);
    const Function function = function_.load(std::memory_order_relaxed);
    using Answer = decltype(call_host(function, args...));
    if constexpr (std::is_void_v<Answer>) {
      if (function != nullptr) call_host(function, args...);
      return function != nullptr;
    } else {
      return function != nullptr ? std::optional(call_host(function, args...)) : std::nullopt;
    }
  }

 private:
  Lazy<std::recursive_mutex> mutex_;
  std::atomic<Function> function_ = nullptr;
};

}  // namespace zolt::callbacks
