#include "hsms_client/delivery.h"

#include "callbacks/callbacks.h"
#include "hsms_client/item_text.h"
#include "logger/log.h"

namespace zolt::hsms_client {
namespace {

const char* whole_or_empty(const std::string& text) {
  return text.find('\0') == std::string::npos ? text.c_str() : "";
}

}  // namespace

// An item's text can be long: it is made only when its line is written.
void deliver_to_registered(const grpcservice::HsmsMessage& message) {
  if (message.message_type() == 0) return;
  if (log.enabled(logger::Level::Info))
    log.info("OK HSMS message received: {}", debug_text(message));
  callbacks::invoke_hsms_message_callback(message.timestamp(), message.direction(),
                                          message.stream(), message.function(), message.json_data(),
                                          message.s1(), message.s2(), message.s3(), message.s4(),
                                          message.device_id());
}

void deliver_to_registered(const grpcservice::HsmsEvent& event) {
  if (event.message_type() == 0) return;
  if (log.enabled(logger::Level::Info)) log.info("OK HSMS event received: {}", debug_text(event));
  callbacks::invoke_hsms_event_callback(event.timestamp(), event.event_type(), event.description(),
                                        metadata_json(event));
}

void deliver_to_registered(const grpcservice::HsmsStatus& status) {
  if (status.message_type() == 0) return;
  if (log.enabled(logger::Level::Info)) log.info("OK HSMS status received: {}", debug_text(status));
  callbacks::invoke_hsms_status_callback(status.timestamp(), status.connection_state(),
                                         status.application_state(), status.is_connected(),
                                         status.is_online(), status.device_id(), status.address());
}

void deliver_to(HsmsMessageCallback callback, const grpcservice::HsmsMessage& message) {
  callback(message.timestamp(), whole_or_empty(message.direction()), message.stream(),
           message.function(), whole_or_empty(message.json_data()), message.s1(), message.s2(),
           message.s3(), message.s4(), message.device_id());
}

void deliver_to(HsmsEventCallback callback, const grpcservice::HsmsEvent& event) {
  callback(event.timestamp(), whole_or_empty(event.event_type()),
           whole_or_empty(event.description()), metadata_json(event).c_str());
}

void deliver_to(HsmsStatusCallback callback, const grpcservice::HsmsStatus& status) {
  callback(status.timestamp(), whole_or_empty(status.connection_state()),
           whole_or_empty(status.application_state()), status.is_connected(), status.is_online(),
           status.device_id(), whole_or_empty(status.address()));
}

}  // namespace zolt::hsms_client
