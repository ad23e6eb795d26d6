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

// What the end of a run found. Finished: the run was the flow's and Executing; it has ended, and
// the host hears of it. Told: the flow is Idle or gone, and the server has been told "idle".
// Left: the flow has another status of which the server has heard; nothing more is said.
enum class EndFound { Finished, Told, Left };

struct RunEnd {
  EndFound found = EndFound::Left;
  uint64_t start = 0;
  uint64_t end = 0;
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

void drop_run(Engine& engine, const std::string& flow) {
  Engine::erase(engine.completed_times, flow);
  Engine::erase(engine.trace_ids, flow);
  Engine::erase(engine.gantt_event_ids, flow);
  engine.drop_run_records(flow);
  Engine::erase(engine.locks, flow);
}

// Under the engine's lock, once the run has no say: a flow that is Idle or gone loses the records
// of its name and tells the server "idle", in the order of its other reports; any other status has
// been told already and stands.
EndFound tell_idle_status(Engine& engine, const std::string& flow, uint64_t trace, Lines& lines) {
  const FlowEntry* entry = engine.find(flow);
  if (entry != nullptr && !entry->status.is(Idle)) {
    lines.debug("flow:{} trace:{} terminate_flow: the flow's own status stands ({})", flow, trace,
                entry->status.log_text());
    return EndFound::Left;
  }
  if (entry == nullptr) lines.warn("flow:{} trace:{} Flow not found for termination", flow, trace);
  drop_run(engine, flow);
  lines.debug("flow:{} trace:{} Step states reset handled in-memory (DB access via gRPC only)",
              flow, trace);
  post_status_notification(flow, FlowStatus{}.server_name());
  return EndFound::Told;
}

RunEnd end_run(Engine& engine, const std::string& flow, Run run, uint64_t trace, Lines& lines) {
  RunEnd ended;
  FlowEntry* entry = engine.in_run(flow, run);
  if (entry == nullptr) {
    lines.warn("FLOW_OP terminate_flow SKIPPED (stale): flow={}, trace={}, run={}", flow, trace,
               run);
    ended.found = tell_idle_status(engine, flow, trace, lines);
    return ended;
  }
  if (!entry->status.is(Executing) && !entry->status.is(Success)) {
    // A stop, a cancel or a failure came between the last step and this end, and the run ends as
    // that change says; an Idle flow has ended already.
    if (!entry->status.is(Idle)) {
      lines.warn(
          "flow:{} trace:{} Failed to transition to Idle from Success: Flow {} cannot "
          "transition to Idle from {} state",
          flow, trace, entry->name, entry->status.log_text());
    }
    ended.found = tell_idle_status(engine, flow, trace, lines);
    return ended;
  }
  if (entry->status.is(Executing)) {
    ended.end = static_cast<uint64_t>(now_ms());
    ended.start = earliest_start(engine, flow, ended.end);
    ended.found = EndFound::Finished;
  }
  entry->status = {};
  entry->current_step_index = 0;
  engine.renew_run(*entry);
  lines.debug("flow:{} trace:{} Flow terminated (all steps completed) -> Idle", flow, trace);
  if (ended.found != EndFound::Finished) ended.found = tell_idle_status(engine, flow, trace, lines);
  return ended;
}

}  // namespace

void terminate_flow(const std::string& flow, Run run) {
  if (auto* runtime = flow_runtime()) runtime->cancel(run_timers(flow, run));
  const uint64_t trace = get_flow_trace_id(flow);
  Lines lines;
  StepRows steps;
  const RunEnd ended = ENGINE.with([&](Engine& engine) {
    RunEnd end = end_run(engine, flow, run, trace, lines);
    if (end.found == EndFound::Finished) steps = copy_step_rows(engine, flow);
    return end;
  });
  lines.flush();
  if (ended.found != EndFound::Finished) return;

  const std::string report = format_step_report(steps);
  callbacks::invoke_flow_finished_callback(flow, ended.start, ended.end, report, {});
  // The callback may have started the flow again, which keeps what its new run has recorded and
  // has told the server "executing"; or cleared the flows or pushed this one again, which leaves
  // the name Idle or gone, as does a callback that did nothing.
  const EndFound told =
      ENGINE.with([&](Engine& engine) { return tell_idle_status(engine, flow, trace, lines); });
  lines.flush();
  if (told == EndFound::Told) {
    ZOLT_DEBUG("flow:{} trace:{} Flow termination completed (the server hears idle)", flow, trace);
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
  Run ended = 0;
  StepRows steps;
  ENGINE.with([&](Engine& engine) {
    FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) {
      lines.warn("FLOW_OP CompleteFlow sync: flow not found in FLOWS: flow={}, trace={}", flow,
                 trace);
      return;
    }
    if (entry->status.is(Executing)) {
      Engine::store(engine.completion_flags, flow, entry->status.step_index, true);
      lines.info(
          "FLOW_OP CompleteFlow sync: marked step completion flag: flow={}, step={}, "
          "trace={}",
          flow, entry->status.step_index, trace);
    }
    entry->status = {};
    entry->current_step_index = 0;
    ended = entry->run;
    engine.renew_run(*entry);
    lines.info("FLOW_OP CompleteFlow sync: flow forced to Idle: flow={}, trace={}", flow, trace);
    steps = copy_step_rows(engine, flow);
  });
  lines.flush();
  if (ended != 0) {
    if (auto* runtime = flow_runtime()) runtime->cancel(run_timers(flow, ended));
  }
  const auto now = static_cast<uint64_t>(now_ms());
  const std::string report = format_step_report(steps);
  callbacks::invoke_flow_finished_callback(flow, now, now, report, {});
}

}  // namespace zolt::flow
