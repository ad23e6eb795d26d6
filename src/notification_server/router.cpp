#include "notification_server/router.h"

#include "notification.pb.h"
#include "notification_server/decode.h"
#include "notification_server/memory_change.h"

namespace zolt::notification_server {
namespace {

constexpr std::string_view CHANGE_FIELDS[] = {"pkg_name", "property", "key", "value", "source"};
constexpr std::string_view REGISTER_FIELDS[] = {"pkg_name", "endpoint"};

// Also for a change that was dropped: the server has no use for the reason.
Reply ok_reply() {
  MemoryChangeResponse response;
  response.set_success(true);
  response.set_message("OK");
  const grpc::Slice bytes(response.SerializeAsString());
  return grpc::ByteBuffer(&bytes, 1);
}

Reply handle_notify_memory_change(const grpc::ByteBuffer& request, const Refusal& refusal) {
  MemoryChangeNotification change;
  ZOLT_TRY(decode_request(request, {"MemoryChangeNotification", CHANGE_FIELDS}, change));
  const bool told = notify_memory_change({.pkg_name = change.pkg_name(),
                                          .property = change.property(),
                                          .key = change.key(),
                                          .value = change.value()},
                                         [refusal] { return !refusal(); });
  if (!told) return tl::unexpected(refusal().value_or(grpc::Status::CANCELLED));
  return ok_reply();
}

Reply handle_register_notification_endpoint(const grpc::ByteBuffer& request, const Refusal&) {
  RegisterNotificationRequest unread;
  ZOLT_TRY(decode_request(request, {"RegisterNotificationRequest", REGISTER_FIELDS}, unread));
  return tl::unexpected(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                     "This RPC should be called on zolt server, not zoltiolib"));
}

}  // namespace

Method find_method(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path == "/zolt.ZoltiolibNotificationService/NotifyMemoryChange") {
    return handle_notify_memory_change;
  }
  if (path == "/zolt.ZoltiolibNotificationService/RegisterNotificationEndpoint") {
    return handle_register_notification_endpoint;
  }
  return nullptr;
}

}  // namespace zolt::notification_server
