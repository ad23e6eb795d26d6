// How a host function is kept and called.
//
// Calls of one kind take turns through the kind's slot, whose lock is held across the host's call.
// Two threads that are each inside a host function could then wait for each other's slot for ever,
// so one rule holds for every slot: a thread that is inside a host function (or holds
// `HoldBackCalls`) never waits for a slot that another thread holds. It tries the slot, and when
// another thread holds it:
//   - a call without a result is held back on this thread, and made in order, by this thread, as
//     soon as it has left its outermost host function; later calls of that kind on this thread
//     wait behind it;
//   - a call with a result answers `NoAnswer::Busy`;
//   - a setter stores the new function and returns: the call in progress finishes, and no call
//     that begins after the setter returns uses the old function.
// A thread inside no host function waits for the slot.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/guarded.h"
#include "base/result.h"

namespace zolt::callbacks {

namespace detail {

// What this thread is doing with host functions. Constant-initialised and trivially destroyed, so
// that a use costs no guard; what it points to is released when the thread ends (slot.cpp).
struct ThreadCalls {
  int inside = 0;        // host functions under way on this thread
  int holding_back = 0;  // `HoldBackCalls` alive on this thread
  size_t held = 0;       // calls held back
  bool delivering = false;
  // `CALLBACK_BUFFER`, made on the thread's first host call, and whether a call has it.
  char* buffer = nullptr;
  size_t capacity = 0;
  bool lent = false;
};
inline constinit thread_local ThreadCalls THREAD_CALLS;
inline ThreadCalls& thread_calls() { return THREAD_CALLS; }

void deliver_held_calls_now(ThreadCalls& calls);

inline void deliver_held_calls(ThreadCalls& calls) {
  if (calls.held == 0 || calls.inside > 0 || calls.holding_back > 0 || calls.delivering) return;
  deliver_held_calls_now(calls);
}

}  // namespace detail

// Room for the C strings of one host call: the thread's `CALLBACK_BUFFER`, or a temporary one while
// an outer call on this thread is using that.
class PackedTexts {
 public:
  PackedTexts(detail::ThreadCalls& calls, size_t capacity);
  PackedTexts(const PackedTexts&) = delete;
  PackedTexts& operator=(const PackedTexts&) = delete;
  ~PackedTexts() {
    if (lent_ != nullptr) *lent_ = false;
  }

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

// Marks this thread as inside a host function while it lives. `call_host` makes one; code that
// calls a host function directly makes its own, and calls `deliver_held_calls` after it.
class InsideHost {
 public:
  explicit InsideHost(detail::ThreadCalls& calls = detail::thread_calls()) : calls_(calls) {
    ++calls_.inside;
  }
  InsideHost(const InsideHost&) = delete;
  InsideHost& operator=(const InsideHost&) = delete;
  ~InsideHost() { --calls_.inside; }

 private:
  detail::ThreadCalls& calls_;
};

// While one lives on a thread, every call without a result that the thread makes is held back,
// and the outermost one makes them in order as it ends. A thread takes one before a lock that
// another thread's host function may wait for (a blocking call's turn), so that it never waits
// for a host function while it holds that lock. It counts as being inside a host function.
class HoldBackCalls {
 public:
  HoldBackCalls();
  HoldBackCalls(const HoldBackCalls&) = delete;
  HoldBackCalls& operator=(const HoldBackCalls&) = delete;
  ~HoldBackCalls();
};

// Makes this thread's held calls, unless it is still inside a host function or `HoldBackCalls`.
inline void deliver_held_calls() { detail::deliver_held_calls(detail::thread_calls()); }

// Calls `function` on this thread. Texts stay valid until it returns, whatever it calls meanwhile.
template <class Function, class... Args>
auto call_host(detail::ThreadCalls& calls, Function function, const Args&... args) {
  PackedTexts texts(calls, (PackedTexts::packed_size(args) + ... + 0));
  const InsideHost inside(calls);
  return std::apply(function, std::tuple{texts.pack(args)...});
}
template <class Function, class... Args>
auto call_host(Function function, const Args&... args) {
  return call_host(detail::thread_calls(), function, args...);
}

// Calls `function` with `args` as they are, on this thread, for a caller that holds no slot.
template <class Function, class... Args>
void call_host_as_is(Function function, const Args&... args) {
  detail::ThreadCalls& calls = detail::thread_calls();
  {
    const InsideHost inside(calls);
    function(args...);
  }
  detail::deliver_held_calls(calls);
}

// Why a call with a result has none: no function is registered, or another thread holds the slot
// while this one may not wait for it.
enum class NoAnswer { Unset, Busy };

namespace detail {

// Whether this thread may not wait for a slot that another thread holds.
inline bool must_not_wait(const ThreadCalls& calls) {
  return calls.inside > 0 || calls.holding_back > 0;
}
bool holds_call_through(const void* slot);
// Whether a call through `slot` on this thread must be held back: the thread holds every call
// back, or already holds back one through `slot`.
inline bool must_hold(const ThreadCalls& calls, const void* slot) {
  return calls.holding_back > 0 || (calls.held > 0 && holds_call_through(slot));
}
// Keeps `call` for `deliver_held_calls`.
void hold(const void* slot, std::function<void()> call);

// What a held call keeps of an argument: a text is copied, a number or record kept by value.
template <class Value>
using Kept = std::conditional_t<std::is_convertible_v<const Value&, std::string_view>, std::string,
                                std::decay_t<Value>>;

template <class Value>
constexpr bool KEEPABLE = std::is_convertible_v<const Value&, std::string_view> ||
                          !std::is_pointer_v<std::decay_t<Value>>;

struct CallThrough {
  template <class Function, class... Args>
  auto operator()(Function function, const Args&... args) const {
    return call_host(function, args...);
  }
};

}  // namespace detail

// One kind of host callback. The lock is re-entrant: a callback may replace itself or cause
// another call of its kind on its own thread. Declare it `constinit`.
template <class Function>
class CallbackSlot {
 public:
  // Null empties the slot.
  void set(Function function) {
    std::unique_lock lock(*mutex_, std::defer_lock);
    if (!detail::must_not_wait(detail::thread_calls())) {
      lock.lock();
    } else {
      (void)lock.try_lock();
    }
    function_.store(function);
  }

  bool is_set() const { return function_.load(std::memory_order_acquire) != nullptr; }

  // Calls the host's function with `args`, packed as C strings: for a function without a result,
  // whether there was one to call now or later; for one with a result, that result.
  template <class... Args>
  auto invoke(const Args&... args) {
    return invoke_with(detail::CallThrough{}, args...);
  }

  // The same, where `call(function, args...)` makes the host call itself.
  template <class Call, class... Args>
  auto invoke_with(const Call& call, const Args&... args) {
    using Answer = decltype(call(Function{}, args...));
    if constexpr (std::is_void_v<Answer>) {
      static_assert((detail::KEEPABLE<Args> && ...), "a held call cannot keep a pointer");
      if (function_.load(std::memory_order_acquire) == nullptr) return false;
      detail::ThreadCalls& calls = detail::thread_calls();
      if (detail::must_hold(calls, this)) return hold(call, args...);
      std::unique_lock lock(*mutex_, std::defer_lock);
      if (!take(calls, lock)) return hold(call, args...);
      return call_locked(calls, lock, call, args...);
    } else {
      detail::ThreadCalls& calls = detail::thread_calls();
      std::unique_lock lock(*mutex_, std::defer_lock);
      if (!take(calls, lock)) return tl::expected<Answer, NoAnswer>(tl::unexpect, NoAnswer::Busy);
      const Function function = function_.load(std::memory_order_acquire);
      if (function == nullptr) {
        return tl::expected<Answer, NoAnswer>(tl::unexpect, NoAnswer::Unset);
      }
      tl::expected<Answer, NoAnswer> answer = make_call(calls, call, function, args...);
      lock.unlock();
      detail::deliver_held_calls(calls);
      return answer;
    }
  }

 private:
  // Takes the lock, or only tries it where this thread may not wait.
  bool take(const detail::ThreadCalls& calls, std::unique_lock<std::recursive_mutex>& lock) {
    if (!detail::must_not_wait(calls)) {
      lock.lock();
      return true;
    }
    return lock.try_lock();
  }

  template <class Call, class... Args>
  static auto make_call(detail::ThreadCalls& calls, const Call& call, Function function,
                        const Args&... args) {
    if constexpr (std::is_same_v<Call, detail::CallThrough>) {
      return call_host(calls, function, args...);
    } else {
      return call(function, args...);
    }
  }

  template <class Call, class... Args>
  bool call_locked(detail::ThreadCalls& calls, std::unique_lock<std::recursive_mutex>& lock,
                   const Call& call, const Args&... args) {
    // Read under the lock: a setter that has returned is never undone by a call made later.
    const Function function = function_.load(std::memory_order_acquire);
    if (function != nullptr) make_call(calls, call, function, args...);
    lock.unlock();
    detail::deliver_held_calls(calls);
    return function != nullptr;
  }

  template <class Call, class... Args>
  bool hold(const Call& call, const Args&... args) {
    detail::hold(this, [this, call, kept = std::tuple<detail::Kept<Args>...>(args...)] {
      std::apply(
          [&](const auto&... values) {
            std::unique_lock lock(*mutex_);
            call_locked(detail::thread_calls(), lock, call, values...);
          },
          kept);
    });
    return true;
  }

  Lazy<std::recursive_mutex> mutex_;
  std::atomic<Function> function_ = nullptr;
};

}  // namespace zolt::callbacks
