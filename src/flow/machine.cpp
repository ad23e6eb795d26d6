// The status machine and its side effects.

#include "base/clock.h"
#include "callbacks/callbacks.h"
#include "flow/engine.h"
#include "flow/internal.h"
#include "flow/runtime.h"
#include "flow/state.h"
#include "grpc_client/link.h"
#include "logger/csv_logs.h"

namespace zolt::flow {
namespace {

using enum StatusKind;

struct Change {
  FlowStatus status;
  std::optional<FlowStatus> previous;
  Run run = 0;
  Run ended_run = 0;  // the run that this change ended by beginning another, else 0
  StepRows steps;     // for an issue, as the change left them
};

bool is_new_run(StatusKind kind) { return kind == Initializing || kind == Executing; }

std::string_view refused_target_name(StatusKind kind) {
  switch (kind) {
    case Stopped: return "Stopped";
    case Canceled: return "Canceled";
    case Success: return "Success";
    default: return "Idle";
  }
}

// The controller checks: 0 when the start may go on.
int32_t check_controller(Engine& engine, std::string_view flow, Lines& lines) {
  std::string_view controller;
  if (!controller_of(flow, controller)) return 0;
  const uint64_t trace = engine.trace_id(flow);
  if (engine.controller_locks.contains(controller)) {
    lines.warn("FLOW_OP Rejected (locked): flow={}, trace={}, controller={}", flow, trace,
               controller);
    return CONTROLLER_LOCKED;
  }
  for (const auto& [other, entry] : engine.flows) {
    std::string_view other_controller;
    if (other == flow || !controller_of(other, other_controller)) continue;
    if (other_controller == controller && entry.status.is(Executing)) {
      lines.warn(
          "FLOW_OP Rejected: flow={}, trace={}, cannot start while {} is executing "
          "(controller={})",
          flow, trace, other, controller);
      return FFI_ALREADY_EXECUTING;
    }
  }
  return 0;
}

// Applies the request under the engine's lock. The status notification is posted here, so that
// notifications leave in the order of the transitions.
int32_t apply_status(Engine& engine, std::string_view flow, const FlowStatus& target,
                     Change& change, Lines& lines) {
  if (target.is(Executing)) {
    if (const int32_t refused = check_controller(engine, flow, lines)) return refused;
  }
  const uint64_t trace = engine.trace_id(flow);
  FlowEntry* entry = engine.find(flow);
  if (entry == nullptr) {
    lines.error("ERROR Flow not found: flow={}, trace={}", flow, trace);
    return FLOW_NOT_FOUND;
  }
  const FlowStatus previous = entry->status;
  change.run = entry->run;
  if (previous.is(Executing) && target.is(Executing)) {
    lines.info("FLOW_OP Executing→Executing re-trigger: stopping old task first: flow={}, trace={}",
               flow, trace);
    entry->status = target;
    entry->current_step_index = 0;
    change.ended_run = entry->run;
    change.run = engine.renew_run(*entry);
    engine.drop_run_records(flow);
    change.status = entry->status;
  } else if (previous == target) {
    lines.debug(
        "FLOW_OP Already in target state, will still send notification: flow={}, trace={}, "
        "status={}",
        flow, trace, target.log_text());
    change.status = previous;
  } else if (transition_allowed(previous.kind, target.kind)) {
    entry->status = target;
    if (target.is(Idle) || target.is(Initializing) || target.is(Success) || target.is(Executing)) {
      entry->current_step_index = 0;
    }
    const bool logged = (target.is(Executing) && (previous.is(Idle) || previous.is(Stopped))) ||
                        (previous.is(Executing) &&
                         (target.is(Stopped) || target.is(Success) || target.is(Failed))) ||
                        (previous.is(Success) && target.is(Idle));
    if (logged) {
      lines.debug("flow:{} trace:{} Transition: {} -> {}", flow, trace, previous.log_text(),
                  target.log_text());
    }
    if (is_new_run(target.kind)) {
      change.ended_run = entry->run;
      engine.renew_run(*entry);
      engine.drop_run_records(flow);
    }
    change.status = target;
    change.previous = previous;
    change.run = entry->run;
  } else {
    lines.warn(
        "FLOW_OP Invalid transition: flow={}, trace={}, error=State transition failed: {} -> {}",
        flow, trace, previous.server_name(), refused_target_name(target.kind));
    return TRANSITION_FAILED;
  }
  post_status_notification(flow, change.status.server_name());
  return 1;
}

}  // namespace

int32_t get_flow_status(std::string_view flow) {
  return ENGINE.with([&](Engine& engine) {
    const FlowEntry* entry = engine.find(flow);
    return entry != nullptr ? entry->status.code() : FLOW_NOT_FOUND;
  });
}

bool get_control_status() {
  return ENGINE.with([](Engine& engine) {
    for (const auto& [name, entry] : engine.flows) {
      if (entry.status.is(Executing)) return true;
    }
    return false;
  });
}

uint64_t get_flow_trace_id(std::string_view flow) {
  return ENGINE.with([&](Engine& engine) { return engine.trace_id(flow); });
}

std::shared_ptr<ExecutionLock> get_flow_lock(std::string_view flow) {
  return ENGINE.with([&](Engine& engine) -> std::shared_ptr<ExecutionLock> {
    // A name of no flow gets no lock, so that such names cost nothing to keep.
    if (engine.find(flow) == nullptr) return nullptr;
    auto& lock = engine.locks[std::string(flow)];
    if (!lock) lock = std::make_shared<ExecutionLock>();
    return lock;
  });
}

int32_t set_flow_status_if(std::string_view flow, int32_t code, const StillHolds& still,
                           std::string_view context) {
  const FlowStatus target = FlowStatus::from_code(code);
  return set_decided_flow_status(
      flow,
      [&](Engine& engine, Lines& lines) -> std::optional<FlowStatus> {
        if (still && !still(engine, lines)) return std::nullopt;
        return target;
      },
      context);
}

int32_t set_decided_flow_status(std::string_view flow, const DecideStatus& decide,
                                std::string_view context) {
  Change change;
  Lines lines;
  const int32_t result = ENGINE.with([&](Engine& engine) {
    const auto target = decide(engine, lines);
    if (!target) return 0;
    const int32_t applied = apply_status(engine, flow, *target, change, lines);
    if (applied == 1 && change.previous && is_flow_issue(change.status.kind)) {
      change.steps = copy_step_rows(engine, flow);
    }
    return applied;
  });
  lines.flush();
  if (result != 1) return result;

  const std::string name(flow);
  ZOLT_DEBUG(
      "FLOW_OP State transition successful, calling handle_status_side_effects: flow={}, "
      "trace={}, status={}",
      flow, get_flow_trace_id(flow), change.status.log_text());
  if (change.ended_run != 0) {
    // The time-outs of the run that ended would do nothing; they need not wait for their time.
    if (auto* runtime = flow_runtime()) runtime->cancel(run_timers(name, change.ended_run));
  }
  handle_status_side_effects(name, change.status, change.previous, change.run, change.steps,
                             context);
  ZOLT_DEBUG("FLOW_OP handle_status_side_effects returned: flow={}, trace={}", flow,
             get_flow_trace_id(flow));
  if (change.status.is(Executing) || change.status.is(Idle)) {
    ZOLT_DEBUG("flow:{} trace:{} Step states reset handled in-memory (DB access via gRPC only)",
               flow, get_flow_trace_id(flow));
  }
  return 1;
}

int32_t set_flow_status(std::string_view flow, int32_t code, std::string_view context) {
  return set_flow_status_if(flow, code, {}, context);
}

namespace {

struct IssueKind {
  int32_t kind;
  int32_t code;
};

std::optional<IssueKind> issue_of(StatusKind kind) {
  switch (kind) {
    case Stopped: return IssueKind{1, 3};
    case Canceled: return IssueKind{2, 4};
    case Failed: return IssueKind{3, 5};
    default: return std::nullopt;
  }
}

void start_run(const std::string& flow, uint64_t trace, Run run) {
  FlowRuntime* runtime = flow_runtime();
  if (runtime != nullptr) {
    ZOLT_DEBUG("FLOW_OP Runtime handle exists, starting flow execution: flow={}, trace={}", flow,
               trace);
  } else {
    ZOLT_DEBUG("FLOW_OP Runtime handle is None, creating new runtime: flow={}, trace={}", flow,
               trace);
    bool created = false;
    runtime = start_flow_runtime(created);
    if (runtime == nullptr) {
      log.error("FLOW_OP Failed to create flow runtime, flow execution unavailable: error={}",
                "no thread could be made");
      return log.error("ERROR Failed to receive runtime handle: flow={}, trace={}, error={}", flow,
                       trace, "receiving on a closed channel");
    }
    if (created) {
      ZOLT_DEBUG("FLOW_OP Runtime handle stored successfully: flow={}, trace={}", flow, trace);
    }
    ZOLT_DEBUG("FLOW_OP Lock dropped, spawning async task: flow={}, trace={}", flow, trace);
  }
  runtime->post([flow, run] { start_flow_execution(flow, run); });
}

}  // namespace

bool is_flow_issue(StatusKind kind) { return issue_of(kind).has_value(); }

void handle_status_side_effects(const std::string& flow, const FlowStatus& status,
                                const std::optional<FlowStatus>& previous, Run run,
                                const StepRows& steps, std::string_view context) {
  const uint64_t trace = get_flow_trace_id(flow);
  ZOLT_DEBUG("FLOW_OP Handling status side effects: flow={}, trace={}, status={}", flow, trace,
             status.log_text());
  if (previous) {
    if (const auto issue = issue_of(status.kind)) {
      const std::string report = format_step_report(steps);
      callbacks::invoke_flow_issue_callback(flow, static_cast<uint64_t>(now_ms()), issue->kind,
                                            report, issue->code, context);
      // The reported steps go with the issue, unless the callback began another run, pushed the
      // flow again or cleared it: what the flow has then is not this run's.
      ENGINE.with([&](Engine& engine) {
        if (engine.in_run(flow, run) != nullptr) Engine::erase(engine.completed_times, flow);
      });
    } else if (status.is(Executing) && !previous->is(Executing)) {
      callbacks::invoke_flow_occured_callback(flow, static_cast<uint64_t>(now_ms()), 2, context);
    }
  }
  if (!status.is(Executing)) return;
  if (previous && !previous->is(Executing)) {
    if (const auto project = grpc_client::get_project_name()) {
      logger::write_flow_log(*project, flow, "FLOW", "-", "START", "-", "Flow Start");
    }
  }
  start_run(flow, trace, run);
}

}  // namespace zolt::flow
