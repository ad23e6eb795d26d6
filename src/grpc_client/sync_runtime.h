#pragma once

#include <mutex>
#include <utility>

#include "base/guarded.h"
#include "callbacks/callbacks.h"

namespace zolt::grpc_client {

// Blocking remote calls take turns: `return SYNC_RUNTIME.run([&] { return operation(); });`
// The operation runs on the calling thread, and may log and call `run` again. Its log lines (and
// any other callback without a result that it causes) reach the host once the outermost turn is
// over: a log callback that waits for a turn, itself or through a callback of another thread, must
// not be waited for by the thread whose turn it is. The turn is never lent (callbacks/slot.h), as
// `DisconnectGrpcClient` relies on a connection loop on another thread finishing first.
class SyncRuntime {
 public:
  template <class Operation>
  auto run(Operation&& operation) {
    const callbacks::HoldBackCalls held_back;
    const auto turn = take_turn();
    return std::forward<Operation>(operation)();
  }

 private:
  std::unique_lock<std::recursive_mutex> take_turn();

  Lazy<std::recursive_mutex> mutex_;
};

inline constinit SyncRuntime SYNC_RUNTIME;

}  // namespace zolt::grpc_client
