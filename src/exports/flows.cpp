#include "callbacks/callbacks.h"
#include "exports/frame.h"
#include "flow/engine.h"

namespace zolt::exports {
extern "C" {

int32_t PushFlow(const char* unused, const char* repo, const char* name, const char* spec) try {
  (void)read_c_text(unused);
  const CText repository(repo);
  const CText flow(name);
  log.info("[FFI] PushFlow: repo={}, name={}", repository.view(), flow.view());
  const int32_t result = flow::push_flow(repository, flow, read_c_text(spec));
  log.info("[FFI] PushFlow result: name={} → ret={}", flow.view(), result);
  return result;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("PushFlow", -1);
}

int32_t UpdatedFlowStatus(const char* flow, int32_t value, const char* caller,
                          const char* caller_member) try {
  const CText name(flow);
  const std::string first = read_c_text(caller);
  const std::string second = read_c_text(caller_member);
  log.info("[FFI] UpdatedFlowStatus: flow={}, value={}, caller={}.{}", name.view(), value, first,
           second);
  const int32_t result =
      flow::set_flow_status(name, value, callbacks::callback_context(first, second));
  log.info("[FFI] UpdatedFlowStatus result: flow={}, value={} → ret={}", name.view(), value,
           result);
  return result;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("UpdatedFlowStatus", -1);
}

int32_t GetFlowStatus(const char* flow) try {
  return flow::get_flow_status(CText(flow));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetFlowStatus", -1);
}

bool GetControlStatus(void) try { return flow::get_control_status(); } catch (...) {
  platform::pass_thread_end();
  return export_failure("GetControlStatus", false);
}

int32_t AbortController(const char* controller, const char* caller, const char* caller_member) try {
  const CText name(controller);
  const std::string first = read_c_text(caller);
  const std::string second = read_c_text(caller_member);
  log.info("Abort Controller: controller={}, caller={}.{}", name.view(), first, second);
  return flow::abort_controller_flows(name, callbacks::callback_context(first, second));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("AbortController", -1);
}

int32_t LockController(const char* controller, const char* caller, const char* caller_member) try {
  const CText name(controller);
  const std::string first = read_c_text(caller);
  const std::string second = read_c_text(caller_member);
  log.info("Lock Controller: controller={}, caller={}.{}", name.view(), first, second);
  return flow::lock_controller(name, callbacks::callback_context(first, second));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("LockController", -1);
}

int32_t ReleaseController(const char* controller, const char* caller,
                          const char* caller_member) try {
  const CText name(controller);
  const std::string first = read_c_text(caller);
  const std::string second = read_c_text(caller_member);
  log.info("Release Controller: controller={}, caller={}.{}", name.view(), first, second);
  return flow::release_controller(name);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ReleaseController", 0);
}

int32_t CompleteFlow(const char* flow) try {
  const CText name(flow);
  log.info("[FFI] CompleteFlow: flow={}", name.view());
  flow::complete_flow(name);
  log.info("[FFI] CompleteFlow done: flow={} → Idle", name.view());
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("CompleteFlow", -1);
}

int32_t ClearFlow(const char* repo) try {
  const CText name(repo);
  log.info("[FFI] ClearFlow: repo={}", name.view());
  const int32_t result = flow::clear_flow_data(name);
  log.info("[FFI] ClearFlow result: repo={} → ret={}", name.view(), result);
  return result;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ClearFlow", -1);
}

int32_t InitInnerFlow(const char* repo, const char* flow, int32_t size) try {
  return flow::init_inner_flow(CText(repo), CText(flow), size);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("InitInnerFlow", -1);
}

int32_t ExecuteStep(const char* flow, int32_t step_index) try {
  return flow::execute_step_now(CText(flow), step_index);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ExecuteStep", -1);
}

int32_t MoveToNextStep(const char* flow, const char* current_step) try {
  return flow::move_to_next_step_now(CText(flow), CText(current_step));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("MoveToNextStep", -1);
}

int32_t MoveToStep(const char* flow, const char* target_step) try {
  return flow::move_to_step_now(CText(flow), CText(target_step));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("MoveToStep", -1);
}

int32_t StepCallCompleted(const char* flow, int32_t step_index) try {
  if (flow == nullptr) {
    log.error("SYS StepCallCompleted: flowname pointer is null!");
    return -1;
  }
  return flow::step_call_completed(CText(flow), step_index);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("StepCallCompleted", -1);
}

int32_t SetStepStatus(const char* flow, int32_t step_index, int32_t code) try {
  const CText name(flow);
  log.info("[FFI] SetStepStatus: flow={}, step={}, code={}", name.view(), step_index, code);
  const int32_t result = flow::set_step_status(name, step_index, code);
  log.info("[FFI] SetStepStatus result: flow={}, step={} → ret={}", name.view(), step_index,
           result);
  return result;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SetStepStatus", -1);
}

int32_t UpdatedFlowStep(const char* flow, int32_t step_index) try {
  const CText name(flow);
  log.info("[FFI] UpdatedFlowStep: flow={}, step={}", name.view(), step_index);
  const int32_t result = flow::update_flow_step(name, step_index);
  log.info("[FFI] UpdatedFlowStep result: flow={}, step={} → ret={}", name.view(), step_index,
           result);
  return result;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("UpdatedFlowStep", -1);
}

int32_t UpdatedStepStatus(const char* flow, const char* step, int32_t value) try {
  const CText name(flow);
  const CText step_name(step);
  log.info("[FFI] UpdatedStepStatus: flow={}, step={}, value={}", name.view(), step_name.view(),
           value);
  const int32_t result = flow::update_step_status(name, step_name, value);
  log.info("[FFI] UpdatedStepStatus result: flow={}, step={} → ret={}", name.view(),
           step_name.view(), result);
  return result;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("UpdatedStepStatus", -1);
}

int32_t ActiveStep(const char* flow) try {
  return flow::get_active_step(CText(flow));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ActiveStep", -1);
}

int32_t NotifyStepAlarm(const char* flow, int32_t step_index, const char* step_name,
                        int32_t alarm_code) try {
  return flow::notify_step_alarm(flow::AlarmReport::Alarm, CText(flow), step_index,
                                 CText(step_name), alarm_code);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("NotifyStepAlarm", -4);
}

int32_t NotifyStepAlarmSet(const char* flow, int32_t step_index, const char* step_name,
                           int32_t alarm_code) try {
  return flow::notify_step_alarm(flow::AlarmReport::AlarmSet, CText(flow), step_index,
                                 CText(step_name), alarm_code);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("NotifyStepAlarmSet", -4);
}

int32_t NotifyStepAlarmClearAll(const char* flow, int32_t step_index, const char* step_name) try {
  return flow::notify_step_alarm_clear_all(CText(flow), step_index, CText(step_name));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("NotifyStepAlarmClearAll", -4);
}

int32_t NotifyStepAlarmClearSpecific(const char* flow, int32_t step_index, const char* step_name,
                                     int32_t alarm_code) try {
  return flow::notify_step_alarm_clear_specific(CText(flow), step_index, CText(step_name),
                                                alarm_code);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("NotifyStepAlarmClearSpecific", -4);
}

int32_t NotifyStepAlert(const char* flow, int32_t step_index, const char* step_name,
                        const char* message) try {
  return flow::notify_step_alert(CText(flow), step_index, CText(step_name), CText(message));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("NotifyStepAlert", -4);
}

}  // extern "C"
}  // namespace zolt::exports
