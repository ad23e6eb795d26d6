#include "callbacks/callbacks.h"

#include <vector>

namespace zolt::callbacks {
namespace {

thread_local std::string CALLBACK_CONTEXT;
thread_local bool INSIDE_SYS_MESSAGE_CALLBACK = false;

struct SysMessage {
  std::string level;
  std::string message;
};
thread_local int DEFERRING = 0;
thread_local std::vector<SysMessage> DEFERRED;

void deliver_sys_message(std::string_view level, std::string_view message) {
  INSIDE_SYS_MESSAGE_CALLBACK = true;
  SYS_MESSAGE_CALLBACK.invoke(level, message);
  INSIDE_SYS_MESSAGE_CALLBACK = false;
}

}  // namespace

DeferredSysMessages::DeferredSysMessages() { ++DEFERRING; }

DeferredSysMessages::~DeferredSysMessages() {
  if (--DEFERRING > 0) return;
  // A line delivered here may cause more, which are delivered at once.
  std::vector<SysMessage> lines = std::move(DEFERRED);
  DEFERRED = {};
  for (const auto& line : lines) deliver_sys_message(line.level, line.message);
}

void set_callback_context(std::string_view first_caller, std::string_view second_caller) {
  CALLBACK_CONTEXT.assign(first_caller).append(".").append(second_caller);
}

void invoke_request_callback(std::string_view key, std::string_view value) {
  REQUEST_CALLBACK.invoke(key, value);
}

void invoke_sys_message_callback(std::string_view level, std::string_view message) {
  // A callback that logs would otherwise call itself without end.
  if (INSIDE_SYS_MESSAGE_CALLBACK || !SYS_MESSAGE_CALLBACK.is_set()) return;
  if (DEFERRING > 0) {
    DEFERRED.push_back({std::string(level), std::string(message)});
    return;
  }
  deliver_sys_message(level, message);
}

void invoke_key_not_found_callback(std::string_view group, std::string_view message) {
  KEY_NOT_FOUND_CALLBACK.invoke(group, message);
}

void invoke_request_get_callback(std::string_view group, std::string_view message,
                                 std::string_view package, std::string_view method,
                                 std::string_view property) {
  REQUEST_GET_CALLBACK.invoke(group, message, package, method, property);
}

void invoke_request_set_callback(std::string_view group, std::string_view message,
                                 std::string_view value, std::string_view package,
                                 std::string_view method, std::string_view property) {
  REQUEST_SET_CALLBACK.invoke(group, message, value, package, method, property);
}

std::optional<int32_t> invoke_execute_step_callback(std::string_view flow, int32_t step_index) {
  return EXECUTE_STEP_CALLBACK.invoke(flow, step_index);
}

void invoke_flow_issue_callback(std::string_view flow, uint64_t timestamp, int32_t kind,
                                std::string_view report, int32_t status_code) {
  FLOW_ISSUE_CALLBACK.invoke(flow, timestamp, kind, report, status_code, CALLBACK_CONTEXT);
}

void invoke_flow_occured_callback(std::string_view flow, uint64_t timestamp, int32_t status_code) {
  FLOW_OCCURED_CALLBACK.invoke(flow, timestamp, status_code, CALLBACK_CONTEXT);
}

void invoke_flow_finished_callback(std::string_view flow, uint64_t start_time, uint64_t end_time,
                                   std::string_view report) {
  FLOW_FINISHED_CALLBACK.invoke(flow, start_time, end_time, report, CALLBACK_CONTEXT);
}

void invoke_auth_failure_callback(std::string_view user_id, std::string_view reason,
                                  int32_t failed_attempts) {
  AUTH_FAILURE_CALLBACK.invoke(user_id, reason, failed_attempts);
}

void invoke_session_changed_callback(std::string_view user_id, uint32_t role_level,
                                     uint32_t event) {
  SESSION_CHANGED_CALLBACK.invoke(user_id, role_level, event);
}

void invoke_hsms_event_callback(int64_t timestamp, std::string_view event_type,
                                std::string_view description, std::string_view metadata) {
  HSMS_EVENT_CALLBACK.invoke(timestamp, event_type, description, metadata);
}

void invoke_hsms_status_callback(int64_t timestamp, std::string_view connection_state,
                                 std::string_view application_state, bool is_connected,
                                 bool is_online, uint32_t device_id, std::string_view address) {
  HSMS_STATUS_CALLBACK.invoke(timestamp, connection_state, application_state, is_connected,
                              is_online, device_id, address);
}

void invoke_hsms_message_callback(int64_t timestamp, std::string_view direction, uint32_t stream,
                                  uint32_t function, std::string_view json_data, uint32_t s1,
                                  uint32_t s2, uint32_t s3, uint32_t s4, uint32_t device_id) {
  HSMS_MESSAGE_CALLBACK.invoke(timestamp, direction, stream, function, json_data, s1, s2, s3, s4,
                               device_id);
}

}  // namespace zolt::callbacks
