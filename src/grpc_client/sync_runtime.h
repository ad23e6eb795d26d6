#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "base/guarded.h"
#include "callbacks/callbacks.h"

namespace zolt::grpc_client {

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
// `DisconnectGrpcClient` relies on a connection loop on another thread finishing first.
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
