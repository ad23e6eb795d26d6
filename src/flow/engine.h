// The flow engine: the flows that the host pushes, their statuses and runs, and the execution of
// their steps through the host's step callback. Every function is safe from any thread and from
// inside any host callback; each returns the code of the export that it serves (zoltiolib.h), and
// writes that export's log lines. docs/flows.md tells the whole story.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zolt::flow {

// Flow table and status.
int32_t push_flow(std::string_view repo, std::string_view name, std::string_view spec);
// Sends every stored flow to the server, one blocking call after the other; failures only warn.
void push_pending_flows();
int32_t get_flow_status(std::string_view flow);
bool get_control_status();
uint64_t get_flow_trace_id(std::string_view flow);
// `context` is the last text of the flow callbacks that the change causes on this thread.
int32_t set_flow_status(std::string_view flow, int32_t code, std::string_view context = {});
void complete_flow(std::string_view flow);
int32_t clear_flow_data(std::string_view repo);
int32_t init_inner_flow(std::string_view repo, std::string_view flow, int32_t size);
// Restores nothing: a flow's state lives only in the process. Never fails.
Result<> recover_flow_states(const std::optional<std::string>& repo);

// Controllers.
int32_t abort_controller_flows(std::string_view controller, std::string_view context = {});
int32_t lock_controller(std::string_view controller, std::string_view context = {});
int32_t release_controller(std::string_view controller);

// Steps. The first three try the flow's execution lock once, and give -200 when it is held.
int32_t execute_step_now(std::string_view flow, int32_t step);
int32_t move_to_next_step_now(std::string_view flow, std::string_view current);
int32_t move_to_step_now(std::string_view flow, std::string_view target);
int32_t step_call_completed(std::string_view flow, int32_t step);
int32_t set_step_status(std::string_view flow, int32_t step, int32_t code);
int32_t update_flow_step(std::string_view flow, int32_t step);
int32_t update_step_status(std::string_view flow, std::string_view step_name, int32_t value);
int32_t get_active_step(std::string_view flow);

// Alarms and alerts: 1 when the server took the report, else -4.
enum class AlarmReport { Alarm, AlarmSet };
int32_t notify_step_alarm(AlarmReport kind, std::string_view flow, int32_t step,
                          std::string_view name, int32_t code);
int32_t notify_step_alarm_clear_all(std::string_view flow, int32_t step, std::string_view name);
int32_t notify_step_alarm_clear_specific(std::string_view flow, int32_t step, std::string_view name,
                                         int32_t code);
int32_t notify_step_alert(std::string_view flow, int32_t step, std::string_view name,
                          std::string_view message);

// The per-step report of the flow callbacks: a JSON array of the steps with completed times.
std::string build_step_report(std::string_view flow);

// How many flows each table holds, for the state report.
struct FlowCounts {
  size_t flows = 0;
  size_t trace_ids = 0;
  size_t step_execution_times = 0;
  size_t step_execution_states = 0;
  size_t completed_step_times = 0;
  size_t step_gantt_event_ids = 0;
  size_t task_ids = 0;
};
FlowCounts flow_counts();

}  // namespace zolt::flow
