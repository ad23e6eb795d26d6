#include "grpc_client/sync_runtime.h"

#include "lifetime/lifetime.h"

namespace zolt::grpc_client {

std::unique_lock<std::recursive_mutex> SyncRuntime::take_turn() {
  std::unique_lock turn(*mutex_, std::defer_lock);
  if (!turn.try_lock()) lifetime::lock_unless_exiting(turn);
  return turn;
}

}  // namespace zolt::grpc_client
