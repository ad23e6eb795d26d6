#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// Blocking remote calls take turns: `return SYNC_RUNTIME.run([&] { return operation(); });`
// The operation runs on the calling thread, and may log and call `run` again. Its log lines (and
// any other callback without a result that it causes) reach the host once the outermost turn is
// over: a log callback that waits for a turn, itself or through a callback of another thread, must
// not be waited for by the thread whose turn it is. The turn is never lent (callbacks/slot.h), as
// `DisconnectGrpcClient` relies on a connection loop on another thread finishing first; it ends
// what the operation waits for on the server, also while it waits for its turn, so that its turn
// comes free.
class SyncRuntime {
 public:
  template <class Operation>
  auto run(Operation&& operation) {
    const callbacks::HoldBackCalls held_back;
    const BlockingCall blocking;
    const auto turn = take_turn();
    return std::forward<Operation>(operation)();
  }

 private:
  std::unique_lock<std::recursive_mutex> take_turn();

  Lazy<std::recursive_mutex> mutex_;
};

inline constinit SyncRuntime SYNC_RUNTIME;

}  // namespace zolt::grpc_client
