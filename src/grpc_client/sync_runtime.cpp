#include "grpc_client/sync_runtime.h"

#include "callbacks/callbacks.h"

namespace zolt::grpc_client {

std::unique_lock<std::recursive_mutex> SyncRuntime::take_turn() {
  // The holder may be waiting to log, behind this very thread. So a call that the host makes from
  // its log callback goes out of turn rather than wait.
  if (callbacks::inside_sys_message_callback()) return {*mutex_, std::try_to_lock};
  return std::unique_lock(*mutex_);
}

}  // namespace zolt::grpc_client
