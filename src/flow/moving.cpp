// Moving on from a step, the step-control exports, and the completion report with its
// repetition.
#include <chrono>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "base/ulid.h"
#include "flow/engine.h"
#include "flow/internal.h"
#include "flow/runtime.h"
#include "flow/state.h"
#include "grpc_client/link.h"
#include "grpc_client/notifications.h"
#include "grpc_client/publishing.h"
#include "logger/csv_logs.h"

namespace zolt::flow {
namespace {

using enum StatusKind;

// What the step-control exports answer for a name of no flow.
constexpr int32_t FLOW_NOT_FOUND_HERE = -2;
constexpr int64_t REPETITION_DELAY_MS = 100;
constexpr int64_t TERMINATION_DELAY_MS = 10;
constexpr auto TERMINATION_DELAY_WITHOUT_RUNTIME = std::chrono::milliseconds(50);

}  // namespace

namespace {

int32_t find_next_step_index(const std::vector<types::Step>& steps, std::string_view current,
                             Lines& lines) {
  if (steps.empty()) {
    lines.warn("find_next_step_index: steps is empty");
    return -1;
  }
  lines.debug("find_next_step_index: looking for next step after '{}'", current);
  const auto by_prev = types::steps_with_prev(steps, current);
  const auto same_as_current = [&](const types::Step& next) {
    lines.warn("Next step '{}' is the same as current step '{}', preventing infinite loop", next.NM,
               current);
    return -1;
  };
  if (!by_prev.empty()) {
    const types::Step& next = steps[by_prev.front()];
    if (next.NM == current) return same_as_current(next);
    lines.debug("Found next step by Prev: index={}, name={} (prev={})", by_prev.front(), next.NM,
                next.PREV.value_or(""));
    return static_cast<int32_t>(by_prev.front());
  }
  lines.debug("No step found with Prev='{}', trying sequential order", current);
  const int32_t position = index_of(steps, current);
  if (position < 0) {
    lines.warn("Current step '{}' not found in steps list", current);
    return -1;
  }
  if (static_cast<size_t>(position) + 1 >= steps.size()) {
    lines.debug("Current step is the last step (index={}), no next step", position);
    return -1;
  }
  const types::Step& next = steps[static_cast<size_t>(position) + 1];
  if (next.NM == current) return same_as_current(next);
  lines.debug("Found next step by sequential order: index={}, name={}", position + 1, next.NM);
  return position + 1;
}

void schedule_termination(const std::string& flow, Run run) {
  if (FlowRuntime* runtime = flow_runtime()) {
    return runtime->post_after(TERMINATION_DELAY_MS, [flow, run] { terminate_flow(flow, run); });
  }
  (void)spawn_thread("zolt-flow-end", [flow, run] {
    std::this_thread::sleep_for(TERMINATION_DELAY_WITHOUT_RUNTIME);
    terminate_flow(flow, run);
  });
}

// A move whose run ended while it waited changes nothing.
int32_t refuse_ended_run(std::string_view flow, uint64_t trace, std::string_view current) {
  log.warn("flow:{} trace:{} MoveToNextStep ignored: the run it was made in has ended | current={}",
           flow, trace, current);
  return -1;
}

// Under the engine's lock, in the move's run: the last step is done, and the run ends once the
// move has released the flow.
void complete_run(Engine& engine, const FlowEntry& entry, std::string_view flow,
                  std::string_view current, int32_t index, Lines& lines) {
  const uint64_t trace = engine.trace_id(flow);
  lines.debug("flow:{} trace:{} Flow completed | current_step={}, total_steps={}", flow, trace,
              current, entry.steps.size());
  if (index < 0) lines.error("Current step '{}' not found in flow '{}'", current, flow);
  if (types::steps_with_prev(entry.steps, current).empty()) {
    lines.debug("No step found with Prev='{}' in flow '{}' - flow may be complete", current, flow);
  }
  if (index >= 0) {
    Engine::store(engine.states, flow, index, StepState::MovingToNext);
    Engine::store(engine.completion_flags, flow, index, true);
  }
  lines.info(
      "flow:{} trace:{} Last step Done: completion flag set to prevent re-execute "
      "(step={})",
      flow, trace, index);
  if (index >= 0) {
    const auto end = static_cast<uint64_t>(now_ms());
    const uint64_t* start = Engine::lookup(engine.start_times, flow, index);
    // A last step that was reported complete already keeps the times of that report.
    if (start != nullptr || Engine::lookup(engine.completed_times, flow, index) == nullptr) {
      Engine::store(engine.completed_times, flow, index,
                    StartAndEnd{start != nullptr ? *start : end, end});
    }
  }
  lines.debug(
      "flow:{} trace:{} LOCK_TRACE Flow completed, will cleanup after lock is released "
      "(move_to_next_step returns)",
      flow, trace);
}

void send_finished_event(const std::string& flow, int32_t step, const std::string& group, Run run) {
  const std::string task_id = new_ulid_text();
  const std::string category = fmt::format("flow.{}", flow);
  const auto sent = grpc_client::updated_event_sync(task_id, category, 3,
                                                    step_event_data(group, step, "Finished"));
  const uint64_t trace = get_flow_trace_id(flow);
  if (sent) {
    ZOLT_DEBUG(
        "[FLOW_EVENT] Step Finished event created: flow={}, trace={}, step={}, "
        "event_task_id={}, group_task_id={}, category={}",
        flow, trace, step, task_id, group, category);
    return;
  }
  log.error("[FLOW_EVENT] Failed to create Finished event: flow={}, trace={}, step={}, error={}",
            flow, trace, step, sent.error());
  forget_event_mark(&Engine::finished_sent, flow, step, run);
}

int32_t move_to_next_step(const std::string& flow, std::string_view current) {
  ZOLT_DEBUG("flow:{} trace:{} MoveToNextStep called | current_step={}", flow,
             get_flow_trace_id(flow), current);
  // The move belongs to the run that the flow has now: the "Finished" event may take long, and
  // what comes after it acts only while that run lasts.
  struct Closing {
    bool found = false;
    int32_t index = -1;
    std::optional<uint64_t> start;
    std::optional<std::string> group;  // the run's event group, when "Finished" is due
    bool finished_sent = false;
    Run run = 0;
    uint64_t trace = 0;
  };
  Lines lines;
  const Closing closing = ENGINE.with([&](Engine& engine) -> Closing {
    const FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) {
      lines.warn("Flow {} not found", flow);
      return {};
    }
    Closing found{.found = true, .run = entry->run, .trace = engine.trace_id(flow)};
    const int32_t index = index_of(entry->steps, current);
    if (index < 0) return found;
    const uint64_t* start = Engine::lookup(engine.start_times, flow, index);
    found.index = index;
    found.start = start != nullptr ? std::optional(*start) : std::nullopt;
    if (const auto* group = find_value(engine.task_ids, flow)) {
      const bool* sent = Engine::lookup(engine.finished_sent, flow, index);
      found.finished_sent = sent != nullptr && *sent;
      if (!found.finished_sent) {
        found.group = *group;
        Engine::store(engine.finished_sent, flow, index, true);
      }
    }
    return found;
  });
  lines.flush();
  if (!closing.found) return FLOW_NOT_FOUND_HERE;
  if (closing.finished_sent) {
    ZOLT_DEBUG("[FLOW_EVENT] Finished event already sent for flow={}, trace={}, step={}, skipping",
               flow, get_flow_trace_id(flow), closing.index);
  }
  if (closing.group) send_finished_event(flow, closing.index, *closing.group, closing.run);

  // One hold decides whether the run still counts, posts the step's end report in the order of
  // the flow's reports, and finds the next step or completes the run.
  struct Next {
    std::optional<int32_t> refused;
    int32_t index = -1;
    int64_t end = 0;
  };
  // Empty once the run has ended.
  const std::optional<Next> decided = ENGINE.with([&](Engine& engine) -> std::optional<Next> {
    const FlowEntry* entry = engine.in_run(flow, closing.run);
    if (entry == nullptr) return std::nullopt;
    Next found{.end = now_ms()};
    if (closing.index >= 0) {
      const int64_t start = closing.start ? static_cast<int64_t>(*closing.start) : found.end;
      grpc_client::notify_step_execution_end_async({flow, closing.index, std::string(current)},
                                                   start, found.end);
    }
    const uint64_t trace = engine.trace_id(flow);
    lines.debug("Flow {} has {} steps:", flow, entry->steps.size());
    for (size_t i = 0; Lines::debugging() && i < entry->steps.size(); ++i) {
      const types::Step& step = entry->steps[i];
      lines.debug("  Step[{}]: name={}, prev={}", i, step.NM,
                  step.has_prev() ? *step.PREV : std::string("(empty)"));
    }
    if (!entry->status.is(Executing)) {
      lines.warn("flow:{} trace:{} Cannot move to next step: not in EXECUTING state (current: {})",
                 flow, trace, entry->status.log_text());
      found.refused = -1;
      return found;
    }
    found.index = find_next_step_index(entry->steps, current, lines);
    lines.debug("flow:{} trace:{} Next step found: {} (current: {})", flow, trace, found.index,
                current);
    if (found.index < 0) complete_run(engine, *entry, flow, current, closing.index, lines);
    return found;
  });
  lines.flush();
  if (!decided) return refuse_ended_run(flow, closing.trace, current);
  const Next& next = *decided;
  if (closing.index >= 0) {
    const int64_t start = closing.start ? static_cast<int64_t>(*closing.start) : next.end;
    logger::write_step_log(grpc_client::get_project_name().value_or(""), flow, closing.index,
                           current, start, next.end, next.end - start);
  }
  if (next.refused) return *next.refused;
  if (next.index < 0) {
    schedule_termination(flow, closing.run);
    return -1;
  }

  const auto executed = execute_step_in_run(flow, next.index, false, closing.run);
  if (!executed) return refuse_ended_run(flow, closing.trace, current);
  const int32_t result = *executed;
  const uint64_t trace = get_flow_trace_id(flow);
  if (result <= 0) {
    log.warn("flow:{} trace:{} MoveToNextStep failed | current_step={}, next_step={}, result={}",
             flow, trace, closing.index, next.index, result);
    return result;
  }
  const bool marked = ENGINE.with([&](Engine& engine) {
    // A run that ended while the next step ran must not have its steps marked in the next one.
    if (engine.in_run(flow, closing.run) == nullptr || closing.index < 0) return false;
    Engine::store(engine.states, flow, closing.index, StepState::MovingToNext);
    Engine::store(engine.completion_flags, flow, closing.index, true);
    return true;
  });
  if (marked) {
    ZOLT_DEBUG("flow:{} trace:{}   Step:{} -> Step:{} | MovingToNext", flow, trace, closing.index,
               next.index);
    ZOLT_DEBUG("flow:{} trace:{}   Step:{} Completion flag set (Notify.Next() called)", flow, trace,
               closing.index);
  }
  return result;
}

int32_t move_to_step(const std::string& flow, std::string_view target) {
  Lines lines;
  const auto [refused, index, run] =
      ENGINE.with([&](Engine& engine) -> std::tuple<int32_t, int32_t, Run> {
        const FlowEntry* entry = engine.find(flow);
        if (entry == nullptr) {
          lines.warn("Flow {} not found", flow);
          return {FLOW_NOT_FOUND_HERE, 0, 0};
        }
        if (!entry->status.is(Executing)) {
          lines.warn("Flow {} is not in EXECUTING state (current: {}), cannot move to step {}",
                     flow, entry->status.log_text(), target);
          return {-1, 0, 0};
        }
        const int32_t found = index_of(entry->steps, target);
        if (found < 0) {
          lines.warn("Step {} not found in flow {}", target, flow);
          return {-3, 0, 0};
        }
        return {0, found, entry->run};
      });
  lines.flush();
  if (refused != 0) return refused;
  // A run that ended before the step began has no step executed: the flow is not executing.
  return execute_step_in_run(flow, index, false, run).value_or(-1);
}

int32_t execute_step(std::string_view flow, int32_t step) {
  Lines lines;
  const auto run = ENGINE.with([&](Engine& engine) -> std::optional<Run> {
    const FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) {
      lines.warn("Flow {} not found", flow);
      return std::nullopt;
    }
    return entry->run;
  });
  lines.flush();
  if (!run) return FLOW_NOT_FOUND_HERE;
  return execute_step_in_run(flow, step, false, *run).value_or(-1);
}

// Runs `core` with the flow's execution lock, or answers -200 at once when it is held.
template <class Core, class ResultLine>
int32_t with_execution_lock(std::string_view what, std::string_view flow, Core&& core,
                            ResultLine&& result_line) {
  const auto lock = get_flow_lock(flow);
  if (!lock) {
    log.warn("Flow {} not found", flow);
    result_line(FLOW_NOT_FOUND_HERE);
    return FLOW_NOT_FOUND_HERE;
  }
  if (!lock->try_acquire()) {
    log.warn("[FFI] {}: flow={} per-flow lock busy → FFI_ALREADY_EXECUTING", what, flow);
    return FFI_ALREADY_EXECUTING;
  }
  const ScopeExit release([&] { lock->release(); });
  const int32_t result = core();
  result_line(result);
  return result;
}

}  // namespace

int32_t execute_step_now(std::string_view flow, int32_t step) {
  log.info("[FFI] ExecuteStep: flow={}, step={}", flow, step);
  return with_execution_lock(
      "ExecuteStep", flow, [&] { return execute_step(flow, step); },
      [&](int32_t result) {
        log.info("[FFI] ExecuteStep result: flow={}, step={} → ret={}", flow, step, result);
      });
}

int32_t move_to_next_step_now(std::string_view flow, std::string_view current) {
  log.info("[FFI] MoveToNextStep: flow={}, current={}", flow, current);
  return with_execution_lock(
      "MoveToNextStep", flow, [&] { return move_to_next_step(std::string(flow), current); },
      [&](int32_t result) {
        log.info("[FFI] MoveToNextStep result: flow={}, current={} → ret={}", flow, current,
                 result);
      });
}

int32_t move_to_step_now(std::string_view flow, std::string_view target) {
  log.info("[FFI] MoveToStep: flow={}, target={}", flow, target);
  return with_execution_lock(
      "MoveToStep", flow, [&] { return move_to_step(std::string(flow), target); },
      [&](int32_t result) {
        log.info("[FFI] MoveToStep result: flow={}, target={} → ret={}", flow, target, result);
      });
}

// The completion report.

namespace {

void repeat_step(const std::string& flow, int32_t step, Run run) {
  const auto lock = get_flow_lock(flow);
  if (!lock) return;  // cleared meanwhile
  lock->acquire();
  int32_t result = 0;
  {
    const ScopeExit release([&] { lock->release(); });
    const auto executed = execute_step_in_run(flow, step, true, run);
    if (!executed) return;
    result = *executed;
  }
  if (result > 0) {
    log.info("flow:{} trace:{}   Step:{} Re-execution succeeded", flow, get_flow_trace_id(flow),
             step);
  }
}

}  // namespace

int32_t step_call_completed(std::string_view flow, int32_t step) {
  const uint64_t trace = get_flow_trace_id(flow);
  const int64_t n = counted_from_one(step);
  log.info("[FFI] StepCallCompleted: flow={}, trace={}, step={}", flow, trace, n);
  struct Report {
    bool recorded = false;
    bool next_called = false;
    bool executing = false;
    Run run = 0;
  };
  Lines lines;
  const Report report = ENGINE.with([&](Engine& engine) -> Report {
    const bool running = Engine::lookup(engine.start_times, flow, step) != nullptr;
    const FlowEntry* entry = engine.find(flow);
    const FlowStatus status = entry != nullptr ? entry->status : FlowStatus{};
    const StepState old = engine.state_of(flow, step);
    lines.debug(
        "flow:{} trace:{}   Step:{} StepCallCompleted | state: {}, flow_status: {}, "
        "step_still_executing: {}",
        flow, trace, n, state_name(old), status.log_text(), bool_text(running));
    if (!running) {
      lines.warn(
          "flow:{} trace:{}   Step:{} StepCallCompleted ignored: step execution time "
          "tracking missing (timeout?)",
          flow, trace, n);
      return {};
    }
    Engine::store(engine.states, flow, step, StepState::Completed);
    const bool expected = old == StepState::Executing || old == StepState::MovingToNext;
    lines.info("flow:{} trace:{}   Step:{} COMPLETED | {} -> Completed{}", flow, trace, n,
               state_name(old), expected ? "" : " (unexpected state)");
    auto& starts = engine.start_times[std::string(flow)];
    const auto start = starts.find(step);
    Engine::store(engine.completed_times, flow, step,
                  StartAndEnd{start->second, static_cast<uint64_t>(now_ms())});
    starts.erase(start);
    auto& flag = engine.completion_flags[std::string(flow)][step];
    const bool next_called = std::exchange(flag, false);
    return {.recorded = true,
            .next_called = next_called,
            .executing = status.is(Executing),
            .run = entry != nullptr ? entry->run : 0};
  });
  lines.flush();
  if (!report.recorded) return 1;
  if (report.next_called) {
    ZOLT_DEBUG("flow:{} trace:{}   Step:{} Notify.Next() already called - no re-execution", flow,
               trace, step);
    return 1;
  }
  if (!report.executing) {
    log.info(
        "[FFI] StepCallCompleted: flow={}, trace={}, step={} → re-execution skipped (flow not "
        "Executing)",
        flow, trace, n);
    return 1;
  }
  log.info(
      "[FFI] StepCallCompleted: flow={}, trace={}, step={} → Notify.Next() not called, "
      "re-executing",
      flow, trace, n);
  if (FlowRuntime* runtime = flow_runtime()) {
    runtime->post_after(
        REPETITION_DELAY_MS,
        [flow = std::string(flow), step, run = report.run] { repeat_step(flow, step, run); },
        run_timers(flow, report.run));
  }
  return 1;
}

}  // namespace zolt::flow
