#include "exports/frame.h"
#include "hsms_client/secs.h"
#include "hsms_client/settings.h"
#include "hsms_client/subscriptions.h"

namespace zolt::exports {
namespace {

hsms_client::Filters read_filters(const char* const* filters, int32_t count) {
  hsms_client::Filters list;
  for (int32_t i = 0; filters != nullptr && i < count; ++i) {
    if (filters[i] != nullptr) list.push_back(read_c_text(filters[i]));
  }
  return list;
}

template <class Callback>
int32_t subscribe(std::string_view name, bool (*start)(std::string, hsms_client::Filters, Callback),
                  const std::string& client_id, hsms_client::Filters filters, Callback callback) {
  if (start(client_id, std::move(filters), callback)) {
    log.info("{}: subscription started for client_id={}", name, client_id);
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t SetHSMSHost(const char* address) try {
  const std::string text = read_c_text(address);
  if (text.empty()) {
    log.error("SetHSMSHost: empty address provided");
    return -1;
  }
  hsms_client::set_hsms_host(text);
  log.info("SetHSMSHost: {}", text);
  return 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SetHSMSHost", -1);
}

int32_t ActivateGemBroadcast() try {
  hsms_client::activate_gem_broadcast();
  return 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ActivateGemBroadcast", 0);
}

int32_t HSMSSubscribeEvents(const char* client_id, const char* const* filters, int32_t filter_count,
                            HsmsEventCallback callback) try {
  return subscribe("HSMSSubscribeEvents", hsms_client::start_hsms_events_subscription_with_callback,
                   read_c_text(client_id), read_filters(filters, filter_count), callback);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("HSMSSubscribeEvents", 0);
}

int32_t HSMSSubscribeStatus(const char* client_id, const char* const* filters, int32_t filter_count,
                            HsmsStatusCallback callback) try {
  return subscribe("HSMSSubscribeStatus", hsms_client::start_hsms_status_subscription_with_callback,
                   read_c_text(client_id), read_filters(filters, filter_count), callback);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("HSMSSubscribeStatus", 0);
}

int32_t HSMSSubscribeMessages(const char* client_id, const char* const* filters,
                              int32_t filter_count, HsmsMessageCallback callback) try {
  return subscribe("HSMSSubscribeMessages",
                   hsms_client::start_hsms_messages_subscription_with_callback,
                   read_c_text(client_id), read_filters(filters, filter_count), callback);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("HSMSSubscribeMessages", 0);
}

int32_t SecsSendFunc(int32_t stream, int32_t function, int32_t waitbit, int32_t s1, int32_t s2,
                     int32_t s3, int32_t s4, const char* body) try {
  return hsms_client::send_secs_via_pipe({stream, function, waitbit, s1, s2, s3, s4},
                                         read_c_text(body));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SecsSendFunc", -1);
}

int32_t SecsSendEventFunc(int32_t stream, int32_t function, int32_t waitbit, int32_t s1, int32_t s2,
                          int32_t s3, int32_t s4, const char* body) try {
  return SecsSendFunc(stream, function, waitbit, s1, s2, s3, s4, body);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SecsSendEventFunc", -1);
}

int32_t SetResponseSecs(int32_t stream, int32_t function, int32_t waitbit, int32_t s1, int32_t s2,
                        int32_t s3, int32_t s4, const char* json) try {
  hsms_client::set_response_secs({stream, function, waitbit, s1, s2, s3, s4}, read_c_text(json));
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SetResponseSecs", -1);
}

}  // extern "C"
}  // namespace zolt::exports
