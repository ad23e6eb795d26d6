// The end of a run: after its last step, and forced by the host.

#include "base/clock.h"
#include "base/text.h"
#include "callbacks/callbacks.h"
#include "flow/engine.h"
#include "flow/internal.h"
#include "flow/runtime.h"
#include "flow/state.h"

namespace zolt::flow {

using enum StatusKind;

namespace {

// Refused: the flow was Idle already. Overtaken: another change (a stop, a cancel, a failure) came
// between the last step and this end, and the run ends as that change says.
enum class EndFound { Stale, Absent, Ended, Refused, Overtaken };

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
    ended.found = entry->status.is(Idle) ? EndFound::Refused : EndFound::Overtaken;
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

// The flow changed status after its run ended, and that change has told the server; an "idle"
// now would leave the server with a status that the flow does not have.
void own_status_stands(const std::string& flow, uint64_t trace, int32_t result) {
  ZOLT_DEBUG(
      "flow:{} trace:{} terminate_flow: set_flow_status returned {}, the flow's own status stands",
      flow, trace, result);
}

}  // namespace

void terminate_flow(const std::string& flow, uint64_t execution_id, uint64_t run) {
  const uint64_t trace = get_flow_trace_id(flow);
  Lines lines;
  const RunEnd ended = ENGINE.with(
      [&](Engine& engine) { return end_run(engine, flow, execution_id, run, trace, lines); });
  lines.flush();
  if (ended.found == EndFound::Stale) return;
  if (ended.found == EndFound::Overtaken) {
    // The server has heard that status, and the host its callback; the records stay as they do
    // after any such change.
    ZOLT_DEBUG("flow:{} trace:{} terminate_flow: the flow's own status stands", flow, trace);
    return;
  }

  if (ended.finished) {
    const std::string report = build_step_report(flow);
    callbacks::invoke_flow_finished_callback(flow, ended.start, ended.end, report, {});
  }
  // A new run of the flow, started by the flow-finished callback or by anyone since, keeps what it
  // has recorded and hears no "idle". A flow that was cleared or pushed again has no newer run:
  // its old run's records go, and the server hears "idle".
  const bool restarted = ENGINE.with([&](Engine& engine) {
    if (engine.has_newer_run(flow, run)) return true;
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
    if (result == FLOW_NOT_FOUND) {
      log.warn(
          "FLOW_OP set_flow_status returned error code, manually triggering notification: "
          "flow={}, trace={}, result={}",
          flow, trace, result);
      post_status_notification(flow, "idle");
    } else if (result != 1) {
      own_status_stands(flow, trace, result);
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
  if (result == FLOW_NOT_FOUND) {
    log.warn(
        "FLOW_OP set_flow_status failed in fallback, manually triggering notification: "
        "flow={}, trace={}, result={}",
        flow, trace, result);
    post_status_notification(flow, "idle");
  } else if (result != 1) {
    own_status_stands(flow, trace, result);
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
  callbacks::invoke_flow_finished_callback(flow, now, now, report, {});
}

}  // namespace zolt::flow
