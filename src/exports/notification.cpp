#include "base/text.h"
#include "exports/frame.h"
#include "notification_server/registration.h"
#include "notification_server/server.h"

namespace zolt::exports {
extern "C" {

int32_t StartNotificationServer(uint16_t port) try {
  notification_server::start_notification_server(port);
  return 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("StartNotificationServer", 0);
}

int32_t StopNotificationServer() try {
  notification_server::stop_notification_server();
  return 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("StopNotificationServer", 0);
}

int32_t RegisterNotificationEndpoint(const char* package) try {
  if (package == nullptr) {
    log.error("RegisterNotificationEndpoint: null pointer received");
    return -1;
  }
  if (!is_valid_utf8(package)) {
    log.error("RegisterNotificationEndpoint: invalid package_name string");
    return -1;
  }
  if (auto done = notification_server::register_package_endpoint(read_c_text(package)); !done) {
    log.error("Failed to register notification endpoint: {}", done.error());
    return -1;
  }
  return 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("RegisterNotificationEndpoint", -1);
}

}  // extern "C"
}  // namespace zolt::exports
