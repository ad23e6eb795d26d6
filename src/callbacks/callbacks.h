// The host's callbacks; zoltiolib.h says what each argument carries. An invoker calls the host on
// the calling thread once it has its turn (slot.h), so no registry's lock may be held. An empty
// slot is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "callbacks/slot.h"
#include "zoltiolib.h"

namespace zolt::logger {
class Log;
}

namespace zolt::callbacks {

inline constinit CallbackSlot<RequestCallback> REQUEST_CALLBACK;
inline constinit CallbackSlot<KeyNotFoundCallback> KEY_NOT_FOUND_CALLBACK;
inline constinit CallbackSlot<RequestGetCallback> REQUEST_GET_CALLBACK;
inline constinit CallbackSlot<RequestSetCallback> REQUEST_SET_CALLBACK;
inline constinit CallbackSlot<ExecuteStepCallback> EXECUTE_STEP_CALLBACK;
inline constinit CallbackSlot<FlowIssueCallback> FLOW_ISSUE_CALLBACK;
inline constinit CallbackSlot<FlowOccuredCallback> FLOW_OCCURED_CALLBACK;
inline constinit CallbackSlot<FlowFinishedCallback> FLOW_FINISHED_CALLBACK;
inline constinit CallbackSlot<AuthFailureCallback> AUTH_FAILURE_CALLBACK;
inline constinit CallbackSlot<SessionChangedCallback> SESSION_CHANGED_CALLBACK;
inline constinit CallbackSlot<HsmsEventCallback> HSMS_EVENT_CALLBACK;
inline constinit CallbackSlot<HsmsStatusCallback> HSMS_STATUS_CALLBACK;
inline constinit CallbackSlot<HsmsMessageCallback> HSMS_MESSAGE_CALLBACK;
inline constinit CallbackSlot<RequestLibCallback> REQUEST_LIB_CALLBACK;
inline constinit CallbackSlot<RequestSecsCallback> REQUEST_SECS_CALLBACK;
inline constinit CallbackSlot<SessionTimeoutCallback> SESSION_TIMEOUT_CALLBACK;

// The last text of the three flow callbacks: what caused the change, as the two caller texts of a
// flow-control export joined by ".".
std::string callback_context(std::string_view first_caller, std::string_view second_caller);

void invoke_request_callback(std::string_view key, std::string_view value);
// The same, for a status that may stop counting while it waits for the slot: `counts` is asked
// within the slot's turn, just before the host would be called, and the host is called only when
// it says yes. False when it said no.
bool invoke_request_callback_if(std::function<bool()> counts, std::string_view key,
                                std::string_view value);

// The host's log function. Only the log calls it, so that every line that the host gets has passed
// the log's one escape (logger/log.h).
class SysMessageCallbackSlot {
 public:
  static void set(SysMessageCallback callback);

 private:
  friend class logger::Log;
  static void invoke(std::string_view level, std::string_view message);
};

void invoke_key_not_found_callback(std::string_view group, std::string_view message);
void invoke_request_get_callback(std::string_view group, std::string_view message,
                                 std::string_view package, std::string_view method,
                                 std::string_view property);
void invoke_request_set_callback(std::string_view group, std::string_view message,
                                 std::string_view value, std::string_view package,
                                 std::string_view method, std::string_view property);
// The same, for a change that may stop counting while it waits for the slot, as
// `invoke_request_callback_if`.
bool invoke_request_set_callback_if(std::function<bool()> counts, std::string_view group,
                                    std::string_view message, std::string_view value,
                                    std::string_view package, std::string_view method,
                                    std::string_view property);
// The host's answer, or none when no step callback is registered, within a turn of the step slot
// that the caller took first (a step asks within its turn whether it may still be called).
inline Turn take_execute_step_turn() { return EXECUTE_STEP_CALLBACK.take_turn(); }
tl::expected<int32_t, NoAnswer> invoke_execute_step_callback(const Turn& turn,
                                                             std::string_view flow,
                                                             int32_t step_index);
void invoke_flow_issue_callback(std::string_view flow, uint64_t timestamp, int32_t kind,
                                std::string_view report, int32_t status_code,
                                std::string_view context);
void invoke_flow_occured_callback(std::string_view flow, uint64_t timestamp, int32_t status_code,
                                  std::string_view context);
void invoke_flow_finished_callback(std::string_view flow, uint64_t start_time, uint64_t end_time,
                                   std::string_view report, std::string_view context);
void invoke_auth_failure_callback(std::string_view user_id, std::string_view reason,
                                  int32_t failed_attempts);
void invoke_session_changed_callback(std::string_view user_id, uint32_t role_level, uint32_t event);
void invoke_hsms_event_callback(int64_t timestamp, std::string_view event_type,
                                std::string_view description, std::string_view metadata);
void invoke_hsms_status_callback(int64_t timestamp, std::string_view connection_state,
                                 std::string_view application_state, bool is_connected,
                                 bool is_online, uint32_t device_id, std::string_view address);
void invoke_hsms_message_callback(int64_t timestamp, std::string_view direction, uint32_t stream,
                                  uint32_t function, std::string_view json_data, uint32_t s1,
                                  uint32_t s2, uint32_t s3, uint32_t s4, uint32_t device_id);

}  // namespace zolt::callbacks
