#include "hsms_client/item_text.h"

#include <fmt/core.h>

#include "base/text.h"

namespace zolt::hsms_client {

std::string debug_text(const grpcservice::HsmsMessage& message) {
  return fmt::format(
      "HsmsMessage {{ timestamp: {}, direction: {}, stream: {}, function: {}, json_data: {}, "
      "s1: {}, s2: {}, s3: {}, s4: {}, device_id: {}, message_type: {} }}",
      message.timestamp(), debug_quoted(message.direction()), message.stream(), message.function(),
      debug_quoted(message.json_data()), message.s1(), message.s2(), message.s3(), message.s4(),
      message.device_id(), message.message_type());
}

std::string debug_text(const grpcservice::HsmsEvent& event) {
  std::string entries;
  for (const auto& [key, value] : event.metadata()) {
    if (!entries.empty()) entries += ", ";
    entries += debug_quoted(key) + ": " + debug_quoted(value);
  }
  return fmt::format(
      "HsmsEvent {{ timestamp: {}, event_type: {}, description: {}, metadata: {{{}}}, "
      "message_type: {} }}",
      event.timestamp(), debug_quoted(event.event_type()), debug_quoted(event.description()),
      entries, event.message_type());
}

std::string debug_text(const grpcservice::HsmsStatus& status) {
  return fmt::format(
      "HsmsStatus {{ timestamp: {}, connection_state: {}, application_state: {}, "
      "is_connected: {}, is_online: {}, device_id: {}, address: {}, message_type: {} }}",
      status.timestamp(), debug_quoted(status.connection_state()),
      debug_quoted(status.application_state()), status.is_connected(), status.is_online(),
      status.device_id(), debug_quoted(status.address()), status.message_type());
}

std::string metadata_json(const grpcservice::HsmsEvent& event) {
  std::string json = "{";
  for (const auto& [key, value] : event.metadata()) {
    if (json.size() > 1) json += ',';
    append_json_string(json, key);
    json += ':';
    append_json_string(json, value);
  }
  json += '}';
  return json;
}

}  // namespace zolt::hsms_client
