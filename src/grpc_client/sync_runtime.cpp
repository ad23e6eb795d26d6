#include "grpc_client/sync_runtime.h"

namespace zolt::grpc_client {

std::unique_lock<std::recursive_mutex> SyncRuntime::take_turn() {
  return std::unique_lock(*mutex_);
}

}  // namespace zolt::grpc_client
