// How a host function is kept and called.
//
// Calls of one kind take turns through the kind's slot: a thread waits while another thread is
// inside a call of that kind, and the slot's lock is held across the host's call. Only a wait that
// would close a circle is not made. Before a thread waits for a slot that another thread holds, it
// looks whether that thread waits, directly or through others, for a turn that this thread holds.
// If so the holder stays parked inside the library, and this thread makes its call at once, on its
// own thread, within the holder's turn: the turn is lent. No call is held or refused, and no two
// host calls of one kind run at once; a lent call comes before the calls that wait for that turn,
// the rest in the order of their turns. Setters take their turn in the same way. The wait
// table behind this is consulted only when a slot is taken (slot.cpp); the fast path is one try.
// The thread that runs the process's exit handlers waits for a slot only until the exit's wait
// ends (lifetime.h), since a thread stopped at the exit fence holds its slots for good: then the
// call is not made, and gives what `invoke` says.
//
// The one exception is `HoldBackCalls`, for the blocking call's turn, which is not a slot and is
// not lent: the calls without a result that its thread makes meanwhile are held back, and made in
// order once the outermost one ends; one that fails then is dropped, as a failed job is told.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/guarded.h"
#include "base/result.h"
#include "platform/unwind.h"

namespace zolt::callbacks {

namespace detail {

// A thread's entry in the wait table (slot.cpp). Made on the thread's first turn and kept for
// another thread once this one ends, never freed: a slot's holder just read may have ended.
struct Waiter;
struct Turns;

#if defined(__SANITIZE_THREAD__)
// More than a thread holds at once: there are fewer kinds.
inline constexpr int MAX_HELD_SLOTS = 32;
#endif

// What this thread is doing with host functions. Constant-initialised and trivially destroyed, so
// that a use costs no guard and a call from the destructor of a host's thread-local object never
// finds it destroyed. What it points to is released or handed on as the thread ends, and made anew
// by such a call (slot.cpp).
struct ThreadCalls {
  Waiter* waiter = nullptr;
  int holding_back = 0;  // `HoldBackCalls` alive on this thread, and one once it is ending
  size_t held = 0;       // calls held back
  bool delivering = false;
  // The thread is ending by a forced unwind that a host function started: what the library does
  // on the way out, such as a log line, calls the host no more. It also holds back every call
  // from then on (`holding_back`), so that the fast path asks nothing more, and drops them.
  bool ending = false;
  // `CALLBACK_BUFFER`, made on the thread's first host call, and whether a call has it.
  char* buffer = nullptr;
  size_t capacity = 0;
  bool lent = false;
#if defined(__SANITIZE_THREAD__)
  // The slots whose lock this thread holds, for the race checker's view of their order (slot.cpp).
  Turns* held_slots[MAX_HELD_SLOTS] = {};
  int held_slot_count = 0;
#endif
};
inline constinit thread_local ThreadCalls THREAD_CALLS;
inline ThreadCalls& thread_calls() { return THREAD_CALLS; }

[[gnu::noinline]] Waiter* make_waiter(ThreadCalls& calls);
inline Waiter* waiter_of(ThreadCalls& calls) {
  Waiter* const waiter = calls.waiter;
  return waiter != nullptr ? waiter : make_waiter(calls);
}

// The turns of one slot. `owner` is the thread that holds the lock: published right after the
// outermost acquire, before the thread tries any other turn, and cleared before the outermost
// release. `depth` is touched only by the owner.
struct Turns {
  Lazy<std::recursive_mutex> mutex;
  std::atomic<Waiter*> owner = nullptr;
  int depth = 0;
};

#if defined(__SANITIZE_THREAD__)
void note_taken(Turns& turns);
void note_given(Turns& turns);
#else
inline void note_taken(Turns&) {}
inline void note_given(Turns&) {}
#endif

// How a thread came by its turn.
enum class Took { Lock, Loan, Nothing };

// The slow path of a turn, once the lock could not be tried: `Loan` when the turn was lent to `me`,
// `Lock` when `me` waited for it and now owns the lock. `Nothing` only on the thread that runs the
// process's exit handlers, once the exit's wait for the holder has ended (lifetime.h): a thread
// stopped at the exit fence holds its turns for good.
Took take_or_borrow(Turns& turns, Waiter* me);
// The end of a lent turn: its owner may go on once none of its turns is lent any more.
void give_back(Turns& turns, Waiter* me);

void deliver_held_calls_now(ThreadCalls& calls);

// Marks the thread of `calls` as ending, by a forced unwind that a host call started.
void end_calls(void* calls);

inline void deliver_held_calls(ThreadCalls& calls) {
  if (calls.held == 0 || calls.holding_back > 0 || calls.delivering) return;
  deliver_held_calls_now(calls);
}

}  // namespace detail

// This thread's turn of a slot while it lives: the slot's lock, or a turn lent by a holder that
// waits for this thread.
class Turn {
 public:
  explicit Turn(detail::Turns& turns, detail::ThreadCalls& calls = detail::thread_calls())
      : turns_(turns), me_(detail::waiter_of(calls)) {
    if (turns_.mutex->try_lock()) {
      if (turns_.depth++ == 0) {
        turns_.owner.store(me_, std::memory_order_relaxed);
        detail::note_taken(turns_);
      }
    } else {
      took_ = detail::take_or_borrow(turns_, me_);
    }
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (took_ == detail::Took::Nothing) return;
    if (took_ == detail::Took::Loan) {
      detail::give_back(turns_, me_);
      return;
    }
    if (--turns_.depth == 0) {
      turns_.owner.store(nullptr, std::memory_order_relaxed);
      detail::note_given(turns_);
    }
    turns_.mutex->unlock();
  }

 private:
  detail::Turns& turns_;
  detail::Waiter* me_;
  detail::Took took_ = detail::Took::Lock;

 public:
  // False only where the exiting thread went without it: no host call may be made then.
  bool had() const { return took_ != detail::Took::Nothing; }
};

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

// While one lives on a thread, every call without a result that the thread makes is held back,
// and the outermost one makes them in order as it ends. The blocking call's turn takes one: a host
// function that waits for that turn, itself or through a callback of another thread, must not be
// waited for by the thread whose turn it is, and that turn is not a slot that could be lent.
// A held call that ends its thread by `pthread_exit` unwinds through the destructor, which the
// other held calls of that thread then never reach.
class HoldBackCalls {
 public:
  HoldBackCalls();
  HoldBackCalls(const HoldBackCalls&) = delete;
  HoldBackCalls& operator=(const HoldBackCalls&) = delete;
  ~HoldBackCalls() noexcept(false);
};

// Calls `function` on this thread. Texts stay valid until it returns, whatever it calls meanwhile.
// A forced unwind that it starts, by `pthread_exit` or a cancellation, goes on through the library
// to end the thread, giving back on its way every turn and loan that the thread has; the thread
// makes no host call after it.
template <class Function, class... Args>
auto call_host(detail::ThreadCalls& calls, Function function, const Args&... args) {
  PackedTexts texts(calls, (PackedTexts::packed_size(args) + ... + 0));
  try {
    return std::apply(function, std::tuple{texts.pack(args)...});
  } catch (...) {
    platform::pass_thread_end(detail::end_calls, &calls);
    throw;
  }
}
template <class Function, class... Args>
auto call_host(Function function, const Args&... args) {
  return call_host(detail::thread_calls(), function, args...);
}

// Why a call with a result has none: no function is registered, or the process is exiting and
// the call's turn was held past the exit's wait.
enum class NoAnswer { Unset, Exiting };

namespace detail {

bool holds_call_through(const void* slot);
// Whether a call through `slot` on this thread must be held back: the thread holds every call
// back, or is making held calls and still has one through `slot` to make.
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

// One kind of host callback. A turn is re-entrant: a callback may replace itself or cause another
// call of its kind on its own thread. Declare it `constinit`.
template <class Function>
class CallbackSlot {
 public:
  // Null empties the slot. Returns once no call in progress uses the old function; on the exiting
  // thread, once the exit's wait for such a call has ended.
  void set(Function function) {
    const Turn turn(turns_);
    function_.store(function, std::memory_order_release);
  }

  bool is_set() const { return function_.load(std::memory_order_acquire) != nullptr; }

  // This thread's turn, for a caller whose work before the call belongs to the call's turn; pass
  // it to `invoke_in`.
  [[nodiscard]] Turn take_turn() { return Turn(turns_); }

  // Calls the host's function with `args`, packed as C strings: for a function without a result,
  // whether there was one to call and a turn to call it in; for one with a result, that result.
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
      const Turn turn(turns_, calls);
      return turn.had() && call_in_turn(calls, call, args...);
    } else {
      detail::ThreadCalls& calls = detail::thread_calls();
      const Turn turn(turns_, calls);
      return answer_in_turn(turn, calls, call, args...);
    }
  }

  // A call with a result, within a turn that this thread has taken.
  template <class... Args>
  auto invoke_in(const Turn& turn, const Args&... args) {
    return answer_in_turn(turn, detail::thread_calls(), detail::CallThrough{}, args...);
  }

 private:
  template <class Call, class... Args>
  static auto make_call(detail::ThreadCalls& calls, const Call& call, Function function,
                        const Args&... args) {
    if constexpr (std::is_same_v<Call, detail::CallThrough>) {
      return call_host(calls, function, args...);
    } else {
      return call(function, args...);
    }
  }

  // Read within the turn: a setter that has returned is never undone by a call made later.
  template <class Call, class... Args>
  bool call_in_turn(detail::ThreadCalls& calls, const Call& call, const Args&... args) {
    const Function function = function_.load(std::memory_order_acquire);
    if (function != nullptr) make_call(calls, call, function, args...);
    return function != nullptr;
  }

  template <class Call, class... Args>
  auto answer_in_turn(const Turn& turn, detail::ThreadCalls& calls, const Call& call,
                      const Args&... args) {
    using Answer = decltype(call(Function{}, args...));
    if (!turn.had()) return tl::expected<Answer, NoAnswer>(tl::unexpect, NoAnswer::Exiting);
    const Function function = function_.load(std::memory_order_acquire);
    if (function == nullptr || calls.ending) {
      return tl::expected<Answer, NoAnswer>(tl::unexpect, NoAnswer::Unset);
    }
    return tl::expected<Answer, NoAnswer>(make_call(calls, call, function, args...));
  }

  template <class Call, class... Args>
  bool hold(const Call& call, const Args&... args) {
    if (detail::thread_calls().ending) return false;
    detail::hold(this, [this, call, kept = std::tuple<detail::Kept<Args>...>(args...)] {
      std::apply(
          [&](const auto&... values) {
            detail::ThreadCalls& calls = detail::thread_calls();
            const Turn turn(turns_, calls);
            if (turn.had()) call_in_turn(calls, call, values...);
          },
          kept);
    });
    return true;
  }

  detail::Turns turns_;
  std::atomic<Function> function_ = nullptr;
};

}  // namespace zolt::callbacks
