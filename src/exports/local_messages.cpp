#include "exports/frame.h"
#include "grpc_client/notifications.h"

namespace zolt::exports {
extern "C" {

int32_t SendLocalMessage(const char* message) try {
  const std::string text = read_c_text(message);
  log.info("[REQUEST] {}", text);
  if (const auto sent = grpc_client::send_local_message_sync(text); !sent) {
    log.error(" Failed to send local message: {}", sent.error());
    return -4;
  }
  return static_cast<int32_t>(text.size());
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SendLocalMessage", -4);
}

int32_t ConnectToNamedPipe() try {
  log.warn("ConnectToNamedPipe is deprecated, use SetHost() with gRPC instead");
  return -1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ConnectToNamedPipe", -1);
}

void DisconnectZoltNamedPipe() try {
  log.warn("DisconnectZoltNamedPipe is deprecated, gRPC client manages connection automatically");
} catch (...) {
  platform::pass_thread_end();
  export_failure("DisconnectZoltNamedPipe");
}

}  // extern "C"
}  // namespace zolt::exports
