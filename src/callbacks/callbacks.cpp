#include "callbacks/callbacks.h"

#include <atomic>
#include <memory>

#include "base/scope_exit.h"

namespace zolt::callbacks {
namespace {

constinit CallbackSlot<SysMessageCallback> SYS_MESSAGE_CALLBACK;
thread_local bool INSIDE_SYS_MESSAGE_CALLBACK = false;

// A value that the host is being told is missing, on this thread.
struct Miss {
  std::string_view group;
  std::string_view message;
  const Miss* outer;
};
thread_local const Miss* INNERMOST_MISS = nullptr;

// Calls the host through `slot` only if `counts` says yes within the slot's turn. False when it
// said no.
template <class Function, class... Texts>
bool invoke_if(CallbackSlot<Function>& slot, std::function<bool()> counts, const Texts&... texts) {
  // Shared with a call that is held back, which learns only later whether it counted.
  const auto refused = std::make_shared<std::atomic<bool>>(false);
  slot.invoke_with(
      [counts = std::move(counts), refused](Function host, const auto&... packed) {
        if (!counts()) {
          refused->store(true);
          return;
        }
        call_host(host, packed...);
      },
      texts...);
  return !refused->load();
}

}  // namespace

std::string callback_context(std::string_view first_caller, std::string_view second_caller) {
  std::string context;
  context.reserve(first_caller.size() + 1 + second_caller.size());
  context.append(first_caller).append(".").append(second_caller);
  return context;
}

void invoke_request_callback(std::string_view key, std::string_view value) {
  REQUEST_CALLBACK.invoke(key, value);
}

bool invoke_request_callback_if(std::function<bool()> counts, std::string_view key,
                                std::string_view value) {
  return invoke_if(REQUEST_CALLBACK, std::move(counts), key, value);
}

void SysMessageCallbackSlot::set(SysMessageCallback callback) {
  SYS_MESSAGE_CALLBACK.set(callback);
}

void SysMessageCallbackSlot::invoke(std::string_view level, std::string_view message) {
  // A callback that logs would otherwise call itself without end.
  if (INSIDE_SYS_MESSAGE_CALLBACK) return;
  SYS_MESSAGE_CALLBACK.invoke_with(
      [](SysMessageCallback host, std::string_view level, std::string_view message) {
        INSIDE_SYS_MESSAGE_CALLBACK = true;
        const ScopeExit left([] { INSIDE_SYS_MESSAGE_CALLBACK = false; });
        call_host(host, level, message);
      },
      level, message);
}

void invoke_key_not_found_callback(std::string_view group, std::string_view message) {
  // A host that reads the missing value inside its callback is not told again: that would never
  // end. The mark is made around the host's call, also when that comes later.
  for (const Miss* miss = INNERMOST_MISS; miss != nullptr; miss = miss->outer) {
    if (miss->group == group && miss->message == message) return;
  }
  KEY_NOT_FOUND_CALLBACK.invoke_with(
      [](KeyNotFoundCallback host, std::string_view group, std::string_view message) {
        const Miss miss{group, message, INNERMOST_MISS};
        INNERMOST_MISS = &miss;
        const ScopeExit left([&] { INNERMOST_MISS = miss.outer; });
        call_host(host, group, message);
      },
      group, message);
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

bool invoke_request_set_callback_if(std::function<bool()> counts, std::string_view group,
                                    std::string_view message, std::string_view value,
                                    std::string_view package, std::string_view method,
                                    std::string_view property) {
  return invoke_if(REQUEST_SET_CALLBACK, std::move(counts), group, message, value, package, method,
                   property);
}

tl::expected<int32_t, NoAnswer> invoke_execute_step_callback(const Turn& turn,
                                                             std::string_view flow,
                                                             int32_t step_index) {
  return EXECUTE_STEP_CALLBACK.invoke_in(turn, flow, step_index);
}

void invoke_flow_issue_callback(std::string_view flow, uint64_t timestamp, int32_t kind,
                                std::string_view report, int32_t status_code,
                                std::string_view context) {
  FLOW_ISSUE_CALLBACK.invoke(flow, timestamp, kind, report, status_code, context);
}

void invoke_flow_occured_callback(std::string_view flow, uint64_t timestamp, int32_t status_code,
                                  std::string_view context) {
  FLOW_OCCURED_CALLBACK.invoke(flow, timestamp, status_code, context);
}

void invoke_flow_finished_callback(std::string_view flow, uint64_t start_time, uint64_t end_time,
                                   std::string_view report, std::string_view context) {
  FLOW_FINISHED_CALLBACK.invoke(flow, start_time, end_time, report, context);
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
