#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/guarded.h"
#include "callbacks/callbacks.h"
#include "grpc_client/channel.h"

namespace zolt::grpc_client {

// One blocking operation, from before its turn to its end, among the blocking calls in flight
// (link.h): a disconnect cancels its call in progress, wakes its pause and ends its connection
// attempt, and each later call, attempt or pause of the operation fails at once, with
// `ENDED_BY_DISCONNECT`. One made on a thread that has one already is part of that one.
class BlockingCall {
 public:
  BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
  ~BlockingCall();

 private:
  std::shared_ptr<Blocking> blocking_;  // none when it is part of another
  std::optional<Blocking::Scope> scope_;
  uint64_t ticket_ = 0;
};

// What a blocking call gives when it could not have its turn: see `SyncRuntime::run`.
inline constexpr const char* EXITING_WITHOUT_TURN =
    "the process is exiting and another blocking call holds the turn";

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<tl::expected<T, E>> : std::true_type {};

// A failure of the operation's own type: false, an error that says why, or an empty value.
template <class Answer>
Answer without_turn() {
  if constexpr (std::is_void_v<Answer>) {
    return;
  } else if constexpr (std::is_same_v<Answer, bool>) {
    return false;
  } else if constexpr (IsExpected<Answer>::value) {
    return Answer(tl::unexpect, EXITING_WITHOUT_TURN);
  } else {
    return Answer{};
  }
}

}  // namespace detail

// Blocking remote calls take turns: `return SYNC_RUNTIME.run([&] { return operation(); });`
// The operation runs on the calling thread, and may log and call `run` again. Its log lines (and
// any other callback without a result that it causes) reach the host once the outermost turn is
// over: a log callback that waits for a turn, itself or through a callback of another thread, must
// not be waited for by the thread whose turn it is. The turn is never lent (callbacks/slot.h), as
// `DisconnectGrpcClient` relies on a connection loop on another thread finishing first; it ends
// what the operation waits for on the server, also while it waits for its turn, so that its turn
// comes free.
//
// The thread that runs the process's exit handlers waits for the turn only until the exit's wait
// ends (lifetime.h), since a thread stopped at the exit fence holds its turn for good. When it
// goes without, the operation is not run and `run` gives its failure: false,
// `EXITING_WITHOUT_TURN` as the error, or an empty value.
class SyncRuntime {
 public:
  template <class Operation>
  auto run(Operation&& operation) {
    using Answer = std::invoke_result_t<Operation&>;
    const callbacks::HoldBackCalls held_back;
    const BlockingCall blocking;
    const auto turn = take_turn();
    if (!turn.owns_lock()) return detail::without_turn<Answer>();
    return std::forward<Operation>(operation)();
  }

 private:
  std::unique_lock<std::recursive_mutex> take_turn();

  Lazy<std::recursive_mutex> mutex_;
};

inline constinit SyncRuntime SYNC_RUNTIME;

}  // namespace zolt::grpc_client
