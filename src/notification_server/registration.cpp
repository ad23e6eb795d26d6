#include "notification_server/registration.h"

#include "env/project_env.h"
#include "grpc_client/link.h"
#include "logger/log.h"

namespace zolt::notification_server {

std::string notification_endpoint(uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

Result<> register_notification_endpoint(std::string_view address, std::string_view package,
                                        std::string_view endpoint) {
  // It takes no turn, but a disconnect ends it as it ends the blocking calls that do.
  const grpc_client::BlockingCall blocking;
  ZOLT_ASSIGN(const auto client, grpc_client::ZoltServiceClient::connect(address));

  RegisterNotificationRequest request;
  request.set_pkg_name(std::string(package));
  request.set_endpoint(std::string(endpoint));
  const auto response = client.register_notification_endpoint(request);
  if (!response) return fail("{}", response.error());
  if (!response->success()) return fail("Failed to register endpoint: {}", response->message());
  log.info("OK Notification endpoint registered: {}", response->message());
  return {};
}

Result<> register_package_endpoint(std::string_view package) {
  const std::string endpoint = notification_endpoint(env::read_notification_port(package));
  log.info("RegisterNotificationEndpoint: endpoint={}", endpoint);
  const auto address = grpc_client::SERVER_ADDR.get();
  if (!address) return fail("Server address not set - call SetHost() first");
  return register_notification_endpoint(*address, package, endpoint);
}

}  // namespace zolt::notification_server
