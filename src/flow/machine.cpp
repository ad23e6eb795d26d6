// The status machine, its side effects, the end of a run, controllers, clearing and recovery.
#include <vector>

#include "base/clock.h"
#include "base/text.h"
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
  uint64_t run = 0;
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
    stop_flow_execution(engine, flow, lines);
    change.status = previous;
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
      entry->run = engine.next_run++;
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
  post_status_notification(std::string(flow), change.status.server_name());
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
  return ENGINE.with([&](Engine& engine) {
    auto& lock = engine.locks[std::string(flow)];
    if (!lock) lock = std::make_shared<ExecutionLock>();
    return lock;
  });
}

void stop_flow_execution(Engine& engine, std::string_view flow, Lines& lines) {
  const uint64_t trace = engine.trace_id(flow);
  lines.debug("FLOW_OP Stopping flow execution: flow={}, trace={}, executions_count={}", flow,
              trace, engine.executions.size());
  if (const auto found = engine.executions.find(flow); found != engine.executions.end()) {
    lines.debug("FLOW_OP Found existing execution, stopping it: flow={}, trace={}", flow, trace);
    engine.executions.erase(found);
  } else {
    lines.debug("FLOW_OP No existing execution found to stop: flow={}, trace={}", flow, trace);
  }
  engine.block_step_executions(flow);
}

int32_t set_flow_status(std::string_view flow, int32_t code) {
  const FlowStatus target = FlowStatus::from_code(code);
  Change change;
  Lines lines;
  const int32_t result = ENGINE.with(
      [&](Engine& engine) { return apply_status(engine, flow, target, change, lines); });
  lines.flush();
  if (result != 1) return result;

  const std::string name(flow);
  ZOLT_DEBUG(
      "FLOW_OP State transition successful, calling handle_status_side_effects: flow={}, "
      "trace={}, status={}",
      flow, get_flow_trace_id(flow), change.status.log_text());
  if (change.previous && is_new_run(change.status.kind)) {
    // Watchdogs of earlier runs would do nothing; they need not wait for their time.
    if (auto* runtime = flow_runtime()) runtime->cancel(name);
  }
  handle_status_side_effects(name, change.status, change.previous, change.run);
  ZOLT_DEBUG("FLOW_OP handle_status_side_effects returned: flow={}, trace={}", flow,
             get_flow_trace_id(flow));
  if (change.status.is(Executing) || change.status.is(Idle)) {
    ZOLT_DEBUG("flow:{} trace:{} Step states reset handled in-memory (DB access via gRPC only)",
               flow, get_flow_trace_id(flow));
  }
  return 1;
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

void start_run(const std::string& flow, uint64_t trace) {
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
  runtime->post([flow] { start_flow_execution(flow); });
}

}  // namespace

void handle_status_side_effects(const std::string& flow, const FlowStatus& status,
                                const std::optional<FlowStatus>& previous, uint64_t run) {
  const uint64_t trace = get_flow_trace_id(flow);
  ZOLT_DEBUG("FLOW_OP Handling status side effects: flow={}, trace={}, status={}", flow, trace,
             status.log_text());
  bool stop = status.is(Initializing) || status.is(Stopped) || status.is(Canceled);
  if (previous) {
    if (const auto issue = issue_of(status.kind)) {
      const std::string report = build_step_report(flow);
      callbacks::invoke_flow_issue_callback(flow, static_cast<uint64_t>(now_ms()), issue->kind,
                                            report, issue->code);
      // A callback that restarted the flow has given it a new run, which keeps its records.
      Lines lines;
      ENGINE.with([&](Engine& engine) {
        if (engine.run_of(flow) != run) {
          stop = false;
          return;
        }
        Engine::erase(engine.completed_times, flow);
        if (stop) stop_flow_execution(engine, flow, lines);
        stop = false;
      });
    } else if (status.is(Executing) && !previous->is(Executing)) {
      callbacks::invoke_flow_occured_callback(flow, static_cast<uint64_t>(now_ms()), 2);
    }
  }
  if (stop) {
    Lines lines;
    ENGINE.with([&](Engine& engine) { stop_flow_execution(engine, flow, lines); });
  }
  if (!status.is(Executing)) return;
  if (previous && !previous->is(Executing)) {
    if (const auto project = grpc_client::get_project_name()) {
      logger::write_flow_log(*project, flow, "FLOW", "-", "START", "-", "Flow Start");
    }
  }
  start_run(flow, trace);
}

// The end of a run.

namespace {

enum class EndFound { Stale, Absent, Ended, Refused };

struct RunEnd {
  EndFound found = EndFound::Absent;
  bool finished = false;  // the flow was Executing, and the host hears of it
  uint64_t start = 0;
  uint64_t end = 0;
  std::string refusal;
};

uint64_t earliest_start(const Engine& engine, std::string_view flow, uint64_t end) {
  uint64_t start = end;
  if (const auto* times = find_value(engine.start_times, flow)) {
    for (const auto& [step, time] : *times) start = std::min(start, time);
  }
  if (const auto* times = find_value(engine.completed_times, flow)) {
    for (const auto& [step, pair] : *times) start = std::min(start, pair.start);
  }
  return start;
}

RunEnd end_run(Engine& engine, const std::string& flow, uint64_t execution_id, uint64_t run,
               uint64_t trace, Lines& lines) {
  RunEnd ended;
  FlowEntry* entry = engine.find(flow);
  if (entry != nullptr && (entry->execution_id != execution_id || entry->run != run)) {
    lines.warn(
        "FLOW_OP terminate_flow SKIPPED (stale): flow={}, trace={}, expected_execution_id={}, "
        "current_execution_id={}",
        flow, trace, execution_id, entry->execution_id);
    ended.found = EndFound::Stale;
    return ended;
  }
  engine.block_step_executions(flow);
  if (entry == nullptr) {
    lines.warn("flow:{} trace:{} Flow not found for termination", flow, trace);
    ended.refusal = "Flow not found";
    return ended;
  }
  if (entry->status.is(Executing)) {
    entry->status = {.kind = Success};
    entry->current_step_index = 0;
    ended.end = static_cast<uint64_t>(now_ms());
    ended.start = earliest_start(engine, flow, ended.end);
    ended.finished = true;
  }
  if (transition_to_idle(*entry, ended.refusal)) {
    lines.debug("flow:{} trace:{} Flow terminated (all steps completed) -> Idle", flow, trace);
    ended.found = EndFound::Ended;
  } else {
    lines.warn("flow:{} trace:{} Failed to transition to Idle from Success: {}", flow, trace,
               ended.refusal);
    ended.found = EndFound::Refused;
  }
  return ended;
}

void drop_run(Engine& engine, const std::string& flow, uint64_t trace, Lines& lines) {
  Engine::erase(engine.completed_times, flow);
  Engine::erase(engine.trace_ids, flow);
  Engine::erase(engine.gantt_event_ids, flow);
  engine.drop_run_records(flow);
  if (const auto found = engine.executions.find(flow); found != engine.executions.end()) {
    lines.debug("flow:{} trace:{} Removing flow from executions map (flow completed)", flow, trace);
    engine.executions.erase(found);
  }
  Engine::erase(engine.locks, flow);
}

}  // namespace

void terminate_flow(const std::string& flow, uint64_t execution_id, uint64_t run) {
  const uint64_t trace = get_flow_trace_id(flow);
  Lines lines;
  const RunEnd ended = ENGINE.with(
      [&](Engine& engine) { return end_run(engine, flow, execution_id, run, trace, lines); });
  lines.flush();
  if (ended.found == EndFound::Stale) return;

  if (ended.finished) {
    const std::string report = build_step_report(flow);
    callbacks::invoke_flow_finished_callback(flow, ended.start, ended.end, report);
  }
  // A flow-finished callback that restarted the flow has given it a new run, which keeps what it
  // has recorded and hears no "idle".
  const bool restarted = ENGINE.with([&](Engine& engine) {
    const auto current = engine.run_of(flow);
    if (ended.finished && current != run) return true;
    drop_run(engine, flow, trace, lines);
    return false;
  });
  lines.flush();
  if (restarted) return;
  if (auto* runtime = flow_runtime()) runtime->cancel(flow);

  ZOLT_DEBUG("flow:{} trace:{} Step states reset handled in-memory (DB access via gRPC only)", flow,
             trace);
  if (ended.found == EndFound::Ended) {
    ZOLT_DEBUG("flow:{} trace:{} terminate_flow: transition_result = Ok(Idle)", flow, trace);
    ZOLT_DEBUG(
        "flow:{} trace:{} Calling set_flow_status with status_i32=0 (status: Idle) to "
        "notify frontend",
        flow, trace);
    const int32_t current = get_flow_status(flow);
    const int32_t result = set_flow_status(flow, 0);
    ZOLT_DEBUG(
        "flow:{} trace:{} Flow termination completed and persisted (set_flow_status "
        "returned: {}, current_status: {})",
        flow, trace, result, FlowStatus::from_code(current).log_text());
    if (result != 1) {
      log.warn(
          "FLOW_OP set_flow_status returned error code, manually triggering notification: "
          "flow={}, trace={}, result={}",
          flow, trace, result);
      post_status_notification(flow, "idle");
    }
    return;
  }
  ZOLT_DEBUG("flow:{} trace:{} terminate_flow: transition_result = Err({})", flow, trace,
             debug_quoted(ended.refusal));
  log.warn("flow:{} trace:{} transition_result is Err, using fallback to Idle", flow, trace);
  const int32_t result = set_flow_status(flow, 0);
  log.warn(
      "flow:{} trace:{} Flow termination completed with fallback to Idle (set_flow_status "
      "returned: {})",
      flow, trace, result);
  if (result != 1) {
    log.warn(
        "FLOW_OP set_flow_status failed in fallback, manually triggering notification: "
        "flow={}, trace={}, result={}",
        flow, trace, result);
    post_status_notification(flow, "idle");
  }
}

bool transition_to_idle(FlowEntry& entry, std::string& refusal) {
  if (entry.status.is(Success)) {
    entry.status = {};
    entry.current_step_index = 0;
    return true;
  }
  refusal =
      entry.status.is(Executing)
          ? fmt::format("Flow {} Executing→Idle blocked: new execution is in progress", entry.name)
          : fmt::format("Flow {} cannot transition to Idle from {} state", entry.name,
                        entry.status.log_text());
  return false;
}

void complete_flow(std::string_view flow) {
  const uint64_t trace = get_flow_trace_id(flow);
  log.info("FLOW_OP CompleteFlow sync: aborting task and forcing Idle: flow={}, trace={}", flow,
           trace);
  Lines lines;
  ENGINE.with([&](Engine& engine) {
    FlowEntry* entry = engine.find(flow);
    if (entry != nullptr && entry->status.is(Executing)) {
      Engine::store(engine.completion_flags, flow, entry->status.step_index, true);
      lines.info(
          "FLOW_OP CompleteFlow sync: marked step completion flag: flow={}, step={}, "
          "trace={}",
          flow, entry->status.step_index, trace);
    }
    stop_flow_execution(engine, flow, lines);
    if (entry == nullptr) {
      lines.warn("FLOW_OP CompleteFlow sync: flow not found in FLOWS: flow={}, trace={}", flow,
                 trace);
      return;
    }
    entry->status = {};
    entry->current_step_index = 0;
    lines.info("FLOW_OP CompleteFlow sync: flow forced to Idle: flow={}, trace={}", flow, trace);
  });
  lines.flush();
  const auto now = static_cast<uint64_t>(now_ms());
  const std::string report = build_step_report(flow);
  callbacks::invoke_flow_finished_callback(flow, now, now, report);
}

// Controllers.

int32_t abort_controller_flows(std::string_view controller) {
  const auto names = ENGINE.with([&](Engine& engine) {
    std::vector<std::string> selected;
    for (const auto& [name, entry] : engine.flows) {
      std::string_view own;
      if (controller_of(name, own) && own == controller && entry.status.is(Executing)) {
        selected.push_back(name);
      }
    }
    return selected;
  });
  int32_t count = 0;
  for (const auto& name : names) {
    log.info("try to abort flow: flow={}, controller={}", name, controller);
    set_flow_status(name, FlowStatus{.kind = Canceled}.code());
    ++count;
  }
  if (count > 0) {
    log.info("Aborted {} flow(s) for controller={}", count, controller);
  } else {
    ZOLT_DEBUG("No executing flows found for controller={}", controller);
  }
  return count;
}

int32_t lock_controller(std::string_view controller) {
  // Locked first, so that no start comes in between, also from a flow-issue callback.
  ENGINE.with([&](Engine& engine) { engine.controller_locks.emplace(controller); });
  const int32_t aborted = abort_controller_flows(controller);
  log.info("Controller locked: controller={}, aborted={}", controller, aborted);
  return aborted;
}

int32_t release_controller(std::string_view controller) {
  const bool was_locked = ENGINE.with([&](Engine& engine) {
    const auto found = engine.controller_locks.find(controller);
    if (found == engine.controller_locks.end()) return false;
    engine.controller_locks.erase(found);
    return true;
  });
  if (!was_locked) {
    ZOLT_DEBUG("Controller release no-op (was not locked): controller={}", controller);
    return 0;
  }
  log.info("Controller released: controller={}", controller);
  return 1;
}

// Clearing, inner flows and recovery.

int32_t clear_flow_data(std::string_view repo) {
  ENGINE.with([](Engine& engine) {
    engine.flows.clear();
    engine.trace_ids.clear();
    engine.gantt_event_ids.clear();
    engine.start_times.clear();
    engine.completed_times.clear();
    engine.completion_flags.clear();
    engine.states.clear();
    engine.task_ids.clear();
    engine.finished_sent.clear();
    engine.occurred_sent.clear();
    engine.watch_epochs.clear();
  });
  log.info("Cleared all flow data in repo: {}", repo);
  return 1;
}

int32_t init_inner_flow(std::string_view repo, std::string_view flow, int32_t size) {
  log.info("InitInnerFlow: repo={}, flow={}, sz={}", repo, flow, size);
  const bool found = ENGINE.with([&](Engine& engine) { return engine.find(flow) != nullptr; });
  if (!found) {
    log.error("Flow not found: {}", flow);
    return -1;
  }
  log.info("Initialized inner flow: {} with size: {}", flow, size != 0 ? size : 1024);
  return 1;
}

Result<> recover_flow_states(const std::optional<std::string>& repo) {
  log.info("[RECOVERY] Starting flow state recovery from vask...");
  if (!repo) log.warn("[RECOVERY] REPO_NAME not set, using default 'default'");
  log.info("Flow state database will be accessed via gRPC (project: {})", repo.value_or("default"));
  log.warn("[RECOVERY] Failed to load flow statuses: {}. Continuing without recovery.",
           "Database access should go through gRPC to zolt server. Direct database access is not "
           "allowed.");
  return {};
}

FlowCounts flow_counts() {
  return ENGINE.with([](Engine& engine) {
    return FlowCounts{
        .flows = engine.flows.size(),
        .trace_ids = engine.trace_ids.size(),
        .step_execution_times = engine.start_times.size(),
        .step_execution_states = engine.states.size(),
        .completed_step_times = engine.completed_times.size(),
        .step_gantt_event_ids = engine.gantt_event_ids.size(),
        .task_ids = engine.task_ids.size(),
    };
  });
}

}  // namespace zolt::flow
