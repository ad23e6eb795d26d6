// The step status exports, and the step alarms and alerts.
#include "flow/engine.h"
#include "flow/internal.h"
#include "flow/runtime.h"
#include "flow/state.h"
#include "grpc_client/notifications.h"
#include "rest/gantt.h"

namespace zolt::flow {

using enum StatusKind;

namespace {

// What a Success report found in its run's hold.
enum class StepSuccess { Moved, Completed, StillFlowStatus, Stale };

}  // namespace

int32_t set_step_status(std::string_view flow, int32_t step, int32_t code) {
  struct Report {
    int32_t result = 1;
    Run run = 0;
    std::optional<int64_t> gantt_event;
  };
  Lines lines;
  const Report report = ENGINE.with([&](Engine& engine) -> Report {
    const FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) return {.result = FLOW_NOT_FOUND};
    const auto count = static_cast<int64_t>(entry->steps.size());
    if (step < 0 || step > count) return {.result = -1};
    if (code == 0 || code == 1) {
      lines.info("{}{}, step index: {}", code == 0 ? "Step Idle: " : "Step Running: ", flow, step);
      return {};
    }
    if (code != 2) return {};
    lines.info("Step Success: {}, step index: {}", flow, step);
    const int64_t* id = Engine::lookup(engine.gantt_event_ids, flow, step);
    return {.result = 2,
            .run = entry->run,
            .gantt_event = id != nullptr ? std::optional(*id) : std::nullopt};
  });
  lines.flush();
  if (report.result != 2) return report.result;

  // The step's bar first, with no lock held: the server may take its time.
  if (report.gantt_event) {
    (void)rest::update_gantt_event_progress(*report.gantt_event, 100);
    ZOLT_DEBUG("[GANTT_EVENT] Updated event {} to 100% (flow={}, step={})", *report.gantt_event,
               flow, step);
  }

  // One hold decides, for the run the report was made in, whether the cursor moves on or the flow
  // completes, and carries it out with the status report that the server hears.
  StepSuccess found = StepSuccess::Stale;
  FlowStatus left;
  Run ended = 0;
  uint64_t trace = 0;
  set_decided_flow_status(flow, [&](Engine& engine, Lines& lines) -> std::optional<FlowStatus> {
    trace = engine.trace_id(flow);
    FlowEntry* entry = engine.in_run(flow, report.run);
    if (entry == nullptr) return std::nullopt;
    const auto count = static_cast<int64_t>(entry->steps.size());
    const int64_t next = int64_t{entry->current_step_index} + 1;
    if (next <= count) {
      if (entry->status.is(Executing)) {
        entry->status.step_index = static_cast<int32_t>(next);
      } else {
        lines.warn("Failed to update step index: Cannot update step index in {} state",
                   entry->status.log_text());
      }
      entry->current_step_index = static_cast<int32_t>(next);
      found = StepSuccess::Moved;
      return std::nullopt;
    }
    const bool executing = entry->status.is(Executing);
    if (executing) {
      entry->status = {.kind = Success};
      entry->current_step_index = 0;
    } else {
      lines.warn(
          "Failed to transition flow {} to Success: Flow {} cannot transition to Success "
          "from {} state",
          flow, entry->name, entry->status.log_text());
    }
    std::string refusal;
    found =
        transition_to_idle(*entry, refusal) ? StepSuccess::Completed : StepSuccess::StillFlowStatus;
    entry->current_step_index = 0;
    if (executing) {
      // The run has ended: what it still has under way changes nothing more.
      ended = entry->run;
      engine.renew_run(*entry);
    }
    left = entry->status;
    // The server hears the status the flow now holds, in the order of its other reports.
    return left;
  });
  if (ended != 0) {
    if (auto* runtime = flow_runtime()) runtime->cancel(run_timers(flow, ended));
  }
  switch (found) {
    case StepSuccess::Moved: break;
    case StepSuccess::Completed:
      ZOLT_DEBUG("Flow completed and transitioned to Idle (flow:{} persisted to vask)", flow);
      break;
    case StepSuccess::StillFlowStatus:
      log.warn("Flow completed but transition to Idle failed (flow:{} status: {})", flow,
               left.log_text());
      break;
    case StepSuccess::Stale:
      log.warn("flow:{} trace:{} SetStepStatus ignored: the run it was made in has ended | step={}",
               flow, trace, step);
      break;
  }
  return 1;
}

int32_t update_flow_step(std::string_view flow, int32_t step) {
  Lines lines;
  const int32_t result = ENGINE.with([&](Engine& engine) {
    FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) return FLOW_NOT_FOUND;
    if (entry->status.is(Executing)) {
      if (entry->status.step_index != step) {
        lines.debug("flow:{} trace:{} Step index: {} -> {}", entry->name, engine.trace_id(flow),
                    entry->status.step_index, step);
      }
      entry->status.step_index = step;
    } else {
      lines.warn(
          "Failed to update step index: Cannot update step index in {} state (flow may not "
          "be in Executing state)",
          entry->status.log_text());
    }
    entry->current_step_index = step;
    lines.info("Set flow step: {} = {} (status: {})", flow, step, entry->status.log_text());
    return 1;
  });
  return result;
}

int32_t update_step_status(std::string_view flow, std::string_view step_name, int32_t value) {
  Lines lines;
  return ENGINE.with([&](Engine& engine) {
    FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) return -1;
    if (value == 2) {
      const auto count = static_cast<int64_t>(entry->steps.size());
      entry->current_step_index =
          entry->current_step_index <= count ? entry->current_step_index + 1 : 0;
    }
    if (index_of(entry->steps, step_name) < 0) return -1;
    lines.info("Updated step status: {}.{} = {}", flow, step_name, value);
    return 1;
  });
}

int32_t get_active_step(std::string_view flow) {
  return ENGINE.with([&](Engine& engine) {
    const FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) return FLOW_NOT_FOUND;
    if (entry->status.is(Initializing)) return 0;
    // Any cursor has one: INT32_MAX gives INT32_MIN.
    return static_cast<int32_t>(counted_from_one(entry->current_step_index));
  });
}

// Alarms and alerts.

namespace {

constexpr int32_t REPORT_FAILED = -4;

int32_t report_outcome(const Result<>& sent, std::string_view failure_prefix) {
  if (sent) return 1;
  log.warn("{}{}", failure_prefix, sent.error());
  return REPORT_FAILED;
}

}  // namespace

int32_t notify_step_alarm(AlarmReport kind, std::string_view flow, int32_t step,
                          std::string_view name, int32_t code) {
  const uint64_t trace = get_flow_trace_id(flow);
  const int64_t n = counted_from_one(step);
  const int32_t stopped = set_flow_status(flow, FlowStatus{.kind = Stopped}.code());
  if (stopped == 1) {
    log.warn("ALARM {} trace:{} Flow STOPPED | step={}, alarm_code={}", flow, trace, n, code);
  } else {
    log.error("ALARM {} trace:{} Failed to set STOPPED | step={}, alarm_code={}, result={}", flow,
              trace, n, code, stopped);
  }
  // The server's step of an alarm counts from 1; an index of INT32_MAX wraps, as it always has.
  const grpc_client::ReportedStep reported{std::string(flow), static_cast<int32_t>(n),
                                           std::string(name)};
  if (kind == AlarmReport::Alarm) {
    return report_outcome(grpc_client::notify_step_alarm_sync(reported, code),
                          "Failed to notify step alarm: ");
  }
  return report_outcome(grpc_client::notify_step_alarm_set_sync(reported, code),
                        "Failed to notify step alarm set: ");
}

int32_t notify_step_alarm_clear_all(std::string_view flow, int32_t step, std::string_view name) {
  const int64_t n = counted_from_one(step);
  log.info("[FFI] NotifyStepAlarmClearAll: flow={}, step={}, name={}", flow, n, name);
  return report_outcome(
      grpc_client::notify_step_alarm_clear_all_sync({std::string(flow), step, std::string(name)}),
      fmt::format("[FFI] NotifyStepAlarmClearAll failed: flow={}, step={} → ", flow, n));
}

int32_t notify_step_alarm_clear_specific(std::string_view flow, int32_t step, std::string_view name,
                                         int32_t code) {
  log.info("[FFI] NotifyStepAlarmClearSpecific: flow={}, step={}, name={}, alarm_code={}", flow,
           counted_from_one(step), name, code);
  return report_outcome(grpc_client::notify_step_alarm_clear_specific_sync(
                            {std::string(flow), step, std::string(name)}, code),
                        fmt::format("[FFI] NotifyStepAlarmClearSpecific failed: flow={}, "
                                    "alarm_code={} → ",
                                    flow, code));
}

int32_t notify_step_alert(std::string_view flow, int32_t step, std::string_view name,
                          std::string_view message) {
  const int64_t n = counted_from_one(step);
  log.info("[FFI] NotifyStepAlert: flow={}, step={}, name={}, message={}", flow, n, name, message);
  return report_outcome(grpc_client::notify_step_alert_sync(
                            {std::string(flow), step, std::string(name)}, std::string(message)),
                        fmt::format("[FFI] NotifyStepAlert failed: flow={}, step={} → ", flow, n));
}

}  // namespace zolt::flow
