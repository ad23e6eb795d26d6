#pragma once

#include <mutex>
#include <utility>

#include "base/guarded.h"

namespace zolt::grpc_client {

// Blocking remote calls take turns: `return SYNC_RUNTIME.run([&] { return operation(); });`
// The operation runs on the calling thread, and may log and call `run` again.
class SyncRuntime {
 public:
  template <class Operation>
  auto run(Operation&& operation) {
    const auto turn = take_turn();
    return std::forward<Operation>(operation)();
  }

 private:
  std::unique_lock<std::recursive_mutex> take_turn();

  Lazy<std::recursive_mutex> mutex_;
};

inline constinit SyncRuntime SYNC_RUNTIME;

}  // namespace zolt::grpc_client
