// Runs and steps: the start of a run and its first step, one execution of a step, its watchdog,
// moving on, the completion report and its repetition, and the step status exports.
#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "base/ulid.h"
#include "callbacks/callbacks.h"
#include "flow/engine.h"
#include "flow/internal.h"
#include "flow/runtime.h"
#include "flow/state.h"
#include "grpc_client/link.h"
#include "grpc_client/notifications.h"
#include "grpc_client/publishing.h"
#include "logger/csv_logs.h"
#include "rest/gantt.h"

namespace zolt::flow {
namespace {

using enum StatusKind;
using SteadyClock = std::chrono::steady_clock;

// The first step's result is awaited this long; after it the wait is only logged as over.
constexpr int64_t FIRST_STEP_PATIENCE_MS = 30'000;
constexpr int64_t REPETITION_DELAY_MS = 100;
constexpr int64_t TERMINATION_DELAY_MS = 10;
constexpr auto TERMINATION_DELAY_WITHOUT_RUNTIME = std::chrono::milliseconds(50);

// The largest of s, ms, µs and ns that leaves a whole part: 1.5s, 12.034ms, 870ns.
std::string duration_text(SteadyClock::duration duration) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  struct Unit {
    int64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit UNITS[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& unit : UNITS) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const int64_t rest = ns % unit.size; rest != 0) {
      std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += '.' + fraction;
    }
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

// A 1-based step for the lines that count from 1; any int32 has one.
int64_t counted_from_one(int32_t step) { return int64_t{step} + 1; }

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

int32_t first_step_of(const std::vector<types::Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].has_prev()) return static_cast<int32_t>(i);
  }
  return 0;
}

// Executes the first step of a run with the flow's execution lock; nothing when the run has ended
// before the lock was had.
std::optional<int32_t> run_step_with_flow_lock(const std::string& flow, int32_t step,
                                               uint64_t run) {
  ZOLT_DEBUG("STEP Executing step: flow={}, trace={}, step={}", flow, get_flow_trace_id(flow),
             step);
  const auto lock = get_flow_lock(flow);
  const auto start = SteadyClock::now();
  lock->acquire();
  const ScopeExit release([&] { lock->release(); });
  if (ENGINE.with([&](Engine& engine) { return engine.run_of(flow) != run; })) return std::nullopt;
  ZOLT_DEBUG("STEP Lock acquired: flow={}, trace={}, waited={}, step={}", flow,
             get_flow_trace_id(flow), duration_text(SteadyClock::now() - start), step);
  const int32_t result = execute_step(flow, step, false);
  ZOLT_DEBUG("STEP Lock released: flow={}, trace={}, held={}, result={}", flow,
             get_flow_trace_id(flow), duration_text(SteadyClock::now() - start), result);
  return result;
}

void log_first_step_outcome(const std::string& flow, int32_t step, int32_t result) {
  const uint64_t trace = get_flow_trace_id(flow);
  if (result > 0) {
    ZOLT_DEBUG("STEP OK Step executed successfully: flow={}, trace={}, step={}, result={}", flow,
               trace, step, result);
  } else if (result == -1) {
    log.error(
        "ERROR Step execution failed or callback not registered: flow={}, trace={}, "
        "step={}, result={}",
        flow, trace, step, result);
  } else {
    log.warn(
        "STEP ERR Step execution returned unexpected result: flow={}, trace={}, step={}, "
        "result={} (expected > 0)",
        flow, trace, step, result);
  }
}

// A run's first step, once it holds a permit.
void execute_first_step(FlowRuntime& runtime, const std::string& flow, int32_t step,
                        uint64_t execution_id, uint64_t run) {
  const ScopeExit permit([&] { runtime.release_permit(); });
  const bool current = ENGINE.with([&](Engine& engine) {
    const auto registered = engine.executions.find(flow);
    return registered != engine.executions.end() && registered->second == execution_id &&
           engine.run_of(flow) == run;
  });
  if (!current) return;  // stopped while it waited for its permit

  ZOLT_DEBUG("STEP Waiting for step execution result: flow={}, trace={}, timeout=30s", flow,
             get_flow_trace_id(flow));
  const auto finished = std::make_shared<std::atomic<bool>>(false);
  runtime.post_after(FIRST_STEP_PATIENCE_MS, [flow, step, finished] {
    if (finished->load()) return;
    log.error("ERROR Step execution timeout: flow={}, trace={}, timeout=30s, step={}", flow,
              get_flow_trace_id(flow), step);
  });
  const auto result = run_step_with_flow_lock(flow, step, run);
  finished->store(true);
  if (result) log_first_step_outcome(flow, step, *result);
}

void step_timeout_watchdog(const std::string& flow, int64_t timeout_ms, int32_t step, uint64_t run,
                           uint64_t epoch) {
  const bool running = ENGINE.with([&](Engine& engine) {
    const uint64_t* current_epoch = Engine::lookup(engine.watch_epochs, flow, step);
    return engine.run_of(flow) == run && (current_epoch ? *current_epoch : 0) == epoch &&
           Engine::lookup(engine.start_times, flow, step) != nullptr;
  });
  if (!running) return;
  log.warn("ALARM {} trace:{}   Step:{} TIMEOUT | timeout={}ms", flow, get_flow_trace_id(flow),
           step, timeout_ms);
  set_flow_status(flow, FlowStatus{.kind = Stopped}.code());
}

// The step's bar on the server's Gantt chart.
void register_step_event(std::string_view flow, int32_t step, const std::string& name,
                         int64_t start_ms, uint64_t run) {
  const int64_t id = rest::register_gantt_event_internal(
      rest::GanttEvent::for_step(flow, step, name, get_flow_trace_id(flow), start_ms));
  if (id < 1) return;
  const bool stored = ENGINE.with([&](Engine& engine) {
    if (engine.run_of(flow) != run) return false;
    Engine::store(engine.gantt_event_ids, flow, step, id);
    return true;
  });
  if (stored) {
    ZOLT_DEBUG("[GANTT_EVENT] Registered event for flow={}, step={}, event_id={}", flow, step, id);
  }
}

std::string step_event_data(std::string_view task_id, int32_t step, std::string_view what) {
  return fmt::format(R"({{"TaskID":"{}","STEP{}":"{}"}})", task_id, counted_from_one(step), what);
}

// A step without predecessor tells the server, once per run, that the run has occurred.
void send_occurred_event(std::string_view flow, int32_t step, uint64_t run) {
  const auto task_id = ENGINE.with([&](Engine& engine) -> std::optional<std::string> {
    if (engine.run_of(flow) != run) return std::nullopt;
    const bool* sent = Engine::lookup(engine.occurred_sent, flow, step);
    if (sent != nullptr && *sent) return std::string();
    auto [group, added] = engine.task_ids.try_emplace(std::string(flow));
    if (added) group->second = new_ulid_text();
    Engine::store(engine.occurred_sent, flow, step, true);
    return group->second;
  });
  if (!task_id) return;
  const uint64_t trace = get_flow_trace_id(flow);
  if (task_id->empty()) {
    ZOLT_DEBUG(
        "[FLOW_EVENT] Occurred event already sent for flow={}, trace={}, step={}, "
        "skipping",
        flow, trace, step);
    return;
  }
  const std::string category = fmt::format("flow.{}", flow);
  const auto sent = grpc_client::updated_event_sync(*task_id, category, 2,
                                                    step_event_data(*task_id, step, "Occurred"));
  if (sent) {
    ZOLT_DEBUG(
        "[FLOW_EVENT] First step Occurred event created: flow={}, trace={}, step={}, "
        "task_id={}, category={}",
        flow, trace, step, *task_id, category);
    return;
  }
  log.error("[FLOW_EVENT] Failed to create Occurred event: flow={}, trace={}, step={}, error={}",
            flow, trace, step, sent.error());
  // The step's next execution in this run tries again.
  ENGINE.with([&](Engine& engine) {
    if (engine.run_of(flow) != run) return;
    if (auto* marks = find_value(engine.occurred_sent, flow)) (*marks)[step] = false;
  });
}

}  // namespace

void start_flow_execution(const std::string& flow) {
  struct Start {
    int32_t first_step = -1;
    uint64_t execution_id = 0;
    uint64_t run = 0;
  };
  Lines lines;
  const Start start = ENGINE.with([&](Engine& engine) -> Start {
    const uint64_t trace = engine.next_trace_id++;
    engine.trace_ids[flow] = trace;
    stop_flow_execution(engine, flow, lines);
    FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) {
      lines.warn("FLOW_OP ERR Flow not found when bumping execution_id: flow={}", flow);
      return {};
    }
    ++entry->execution_id;
    if (!entry->status.is(Executing)) {
      lines.warn(
          "FLOW_OP ERR Cannot start: flow not in EXECUTING state: flow={}, trace={}, "
          "current_status={}",
          flow, trace, entry->status.log_text());
      return {};
    }
    if (entry->steps.empty()) {
      lines.warn("FLOW_OP ERR Cannot start: flow has no steps: flow={}, trace={}", flow, trace);
      return {};
    }
    const int32_t first = first_step_of(entry->steps);
    const types::Step& step = entry->steps[static_cast<size_t>(first)];
    lines.debug("FLOW_OP First step found: flow={}, trace={}, position={}, steps={}", flow, trace,
                first, entry->steps.size());
    lines.debug("FLOW_OP First step: flow={}, trace={}, NM={}, PREV={}, IDX={}", flow, trace,
                step.NM, step.PREV.value_or(""), step.IDX);
    lines.debug("FLOW_OP OK Flow execution started: flow={}, trace={}, first_step={}", flow, trace,
                first);
    engine.executions[flow] = entry->execution_id;
    return {first, entry->execution_id, entry->run};
  });
  lines.flush();
  FlowRuntime* runtime = flow_runtime();
  if (start.first_step < 0 || runtime == nullptr) return;
  runtime->with_permit([runtime, flow, start] {
    execute_first_step(*runtime, flow, start.first_step, start.execution_id, start.run);
  });
}

int32_t execute_step(std::string_view flow, int32_t step, bool is_retry) {
  ZOLT_DEBUG("STEP Executing step: flow={}, trace={}, step={}, is_retry={}", flow,
             get_flow_trace_id(flow), step, bool_text(is_retry));
  struct Begun {
    std::optional<int32_t> refused;
    std::string name;
    std::optional<int64_t> timeout;
    bool has_prev = false;
    int64_t start_ms = 0;
    uint64_t run = 0;
    uint64_t epoch = 0;
  };
  Lines lines;
  const Begun begun = ENGINE.with([&](Engine& engine) -> Begun {
    const uint64_t trace = engine.trace_id(flow);
    FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) {
      lines.warn("Flow {} not found", flow);
      return {.refused = -2};
    }
    const size_t count = entry->steps.size();
    lines.debug("STEP Flow details: flow={}, trace={}, status={}, steps_count={}", flow, trace,
                entry->status.log_text(), count);
    if (step < 0 || static_cast<size_t>(step) >= count) {
      lines.error("ERROR Invalid step index: flow={}, trace={}, step_index={}, total_steps={}",
                  flow, trace, step, count);
      return {.refused = -1};
    }
    if (!entry->status.is(Executing)) return {.refused = -1};
    const StepState state = engine.state_of(flow, step);
    lines.debug("STEP Current step execution state: flow={}, trace={}, step={}, state={}", flow,
                trace, step, state_name(state));
    if (state == StepState::Executing) {
      lines.warn(
          "STEP ERR Blocked: step already executing (StepCallCompleted not called): "
          "flow={}, trace={}, step={}",
          flow, trace, step);
      return {.refused = 1};
    }
    if (state == StepState::MovingToNext) {
      lines.warn(
          "STEP ERR Blocked: step moving to next (Notify.Next() called): flow={}, trace={}, "
          "step={}",
          flow, trace, step);
      return {.refused = 1};
    }
    lines.debug("STEP State allows execution: flow={}, trace={}, step={}, state={}", flow, trace,
                step, state_name(state));
    Engine::store(engine.states, flow, step, StepState::Executing);
    lines.debug("STEP Updated step state to Executing: flow={}, trace={}, step={}, old_state={}",
                flow, trace, step, state_name(state));
    Engine::store(engine.completion_flags, flow, step, false);
    lines.debug("STEP Completion flag initialized: flow={}, trace={}, step={}", flow, trace, step);
    if (const int32_t old = entry->status.step_index; old != step) {
      lines.debug("flow:{} trace:{} Step index: {} -> {}", entry->name, trace, old, step);
    }
    entry->status.step_index = step;
    entry->current_step_index = step;
    const int64_t start_ms = now_ms();
    Engine::store(engine.start_times, flow, step, static_cast<uint64_t>(start_ms));
    const types::Step& spec = entry->steps[static_cast<size_t>(step)];
    const uint64_t* epoch = Engine::lookup(engine.watch_epochs, flow, step);
    return {.name = spec.NM,
            .timeout = spec.TIMEOUT,
            .has_prev = spec.has_prev(),
            .start_ms = start_ms,
            .run = entry->run,
            .epoch = epoch != nullptr ? *epoch : 0};
  });
  lines.flush();
  if (begun.refused) return *begun.refused;

  register_step_event(flow, step, begun.name, begun.start_ms, begun.run);
  if (!begun.has_prev) send_occurred_event(flow, step, begun.run);
  // A failed start report is logged where it is sent.
  (void)grpc_client::notify_step_execution_sync({std::string(flow), step, begun.name});

  if (begun.timeout && *begun.timeout == 0) {
    ZOLT_DEBUG("flow:{} trace:{}   Step:{} Timeout=0, skipping timeout check", flow,
               get_flow_trace_id(flow), step);
  } else if (begun.timeout && *begun.timeout > 0) {
    if (FlowRuntime* runtime = flow_runtime()) {
      runtime->post_after(
          *begun.timeout,
          [flow = std::string(flow), timeout = *begun.timeout, step, run = begun.run,
           epoch = begun.epoch] { step_timeout_watchdog(flow, timeout, step, run, epoch); },
          std::string(flow));
    }
  }

  const uint64_t trace = get_flow_trace_id(flow);
  enum class Before { Recorded, NoFlow, NoStep };
  StepState before = StepState::NotStarted;
  const Before found = ENGINE.with([&](Engine& engine) {
    const auto* states = find_value(engine.states, flow);
    if (states == nullptr) return Before::NoFlow;
    const auto state = states->find(step);
    if (state == states->end()) return Before::NoStep;
    before = state->second;
    return Before::Recorded;
  });
  if (found == Before::Recorded) {
    ZOLT_DEBUG("STEP Before callback: flow={}, trace={}, step={}, state={}", flow, trace, step,
               state_name(before));
  } else if (found == Before::NoFlow) {
    log.warn("STEP Before callback: no flow states found (unexpected): flow={}, trace={}, step={}",
             flow, trace, step);
  } else {
    log.warn("STEP Before callback: state is NotStarted (unexpected): flow={}, trace={}, step={}",
             flow, trace, step);
  }
  ZOLT_DEBUG("STEP Calling step callback: flow={}, trace={}, step={}", flow, trace, step);
  int32_t result = -1;
  if (const auto answer = callbacks::invoke_execute_step_callback(flow, step)) {
    result = *answer;
  } else {
    log.error("flow:{} trace:{} ExecuteStepCallback not registered! flow={}, step={}", flow, trace,
              flow, counted_from_one(step));
  }
  ZOLT_DEBUG("STEP Step callback returned: flow={}, trace={}, step={}, result={}", flow, trace,
             step, result);
  if (result >= 1) {
    ZOLT_DEBUG("STEP OK Step executed successfully: flow={}, trace={}, step={}, result={}", flow,
               trace, step, result);
  } else if (result == -1) {
    log.error("ERROR Step callback failed or not registered: flow={}, trace={}, step={}", flow,
              trace, step);
  } else {
    log.warn(
        "STEP ERR Step callback returned unexpected result: flow={}, trace={}, step={}, "
        "result={} (expected > 0)",
        flow, trace, step, result);
  }
  return result;
}

// Moving on.

namespace {

int32_t index_of(const std::vector<types::Step>& steps, std::string_view name) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].NM == name) return static_cast<int32_t>(i);
  }
  return -1;
}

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

void schedule_termination(const std::string& flow, uint64_t execution_id, uint64_t run) {
  if (FlowRuntime* runtime = flow_runtime()) {
    return runtime->post_after(TERMINATION_DELAY_MS, [flow, execution_id, run] {
      terminate_flow(flow, execution_id, run);
    });
  }
  (void)spawn_thread("zolt-flow-end", [flow, execution_id, run] {
    std::this_thread::sleep_for(TERMINATION_DELAY_WITHOUT_RUNTIME);
    terminate_flow(flow, execution_id, run);
  });
}

void complete_run(const std::string& flow, std::string_view current, int32_t index) {
  Lines lines;
  struct Ending {
    uint64_t execution_id = 0;
    uint64_t run = 0;
  };
  const Ending ending = ENGINE.with([&](Engine& engine) -> Ending {
    const uint64_t trace = engine.trace_id(flow);
    const FlowEntry* entry = engine.find(flow);
    if (entry != nullptr) {
      lines.debug("flow:{} trace:{} Flow completed | current_step={}, total_steps={}", flow, trace,
                  current, entry->steps.size());
      if (index < 0) lines.error("Current step '{}' not found in flow '{}'", current, flow);
      if (types::steps_with_prev(entry->steps, current).empty()) {
        lines.debug("No step found with Prev='{}' in flow '{}' - flow may be complete", current,
                    flow);
      }
    } else {
      lines.error("Flow '{}' not found in FLOWS map", flow);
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
    if (entry == nullptr) return {};
    return {entry->execution_id, entry->run};
  });
  lines.flush();
  schedule_termination(flow, ending.execution_id, ending.run);
}

void send_finished_event(const std::string& flow, int32_t step, const std::string& group,
                         uint64_t run) {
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
  ENGINE.with([&](Engine& engine) {
    if (engine.run_of(flow) != run) return;
    if (auto* marks = find_value(engine.finished_sent, flow)) (*marks)[step] = false;
  });
}

// After the status changes made before it, and never awaited.
void report_step_end(const std::string& flow, int32_t index, std::string_view name, int64_t start,
                     int64_t end) {
  grpc_client::notify_step_execution_end_async({flow, index, std::string(name)}, start, end);
}

int32_t move_to_next_step(const std::string& flow, std::string_view current) {
  ZOLT_DEBUG("flow:{} trace:{} MoveToNextStep called | current_step={}", flow,
             get_flow_trace_id(flow), current);
  struct Closing {
    int32_t index = -1;
    std::optional<uint64_t> start;
    std::optional<std::string> group;  // the run's event group, when "Finished" is due
    bool finished_sent = false;
    uint64_t run = 0;
  };
  const Closing closing = ENGINE.with([&](Engine& engine) -> Closing {
    const FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) return {};
    const int32_t index = index_of(entry->steps, current);
    if (index < 0) return {};
    const uint64_t* start = Engine::lookup(engine.start_times, flow, index);
    Closing found{index, start != nullptr ? std::optional(*start) : std::nullopt};
    found.run = entry->run;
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
  if (closing.finished_sent) {
    ZOLT_DEBUG("[FLOW_EVENT] Finished event already sent for flow={}, trace={}, step={}, skipping",
               flow, get_flow_trace_id(flow), closing.index);
  }
  if (closing.group) send_finished_event(flow, closing.index, *closing.group, closing.run);
  if (closing.index >= 0) {
    const int64_t end = now_ms();
    const int64_t start = closing.start ? static_cast<int64_t>(*closing.start) : end;
    logger::write_step_log(grpc_client::get_project_name().value_or(""), flow, closing.index,
                           current, start, end, end - start);
    report_step_end(flow, closing.index, current, start, end);
  }

  Lines lines;
  struct Next {
    std::optional<int32_t> refused;
    int32_t index = -1;
    uint64_t run = 0;
  };
  const Next next = ENGINE.with([&](Engine& engine) -> Next {
    const uint64_t trace = engine.trace_id(flow);
    const FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) {
      lines.warn("Flow {} not found", flow);
      return {.refused = -2};
    }
    lines.debug("Flow {} has {} steps:", flow, entry->steps.size());
    for (size_t i = 0; i < entry->steps.size(); ++i) {
      const types::Step& step = entry->steps[i];
      lines.debug("  Step[{}]: name={}, prev={}", i, step.NM,
                  step.has_prev() ? *step.PREV : std::string("(empty)"));
    }
    if (!entry->status.is(Executing)) {
      lines.warn("flow:{} trace:{} Cannot move to next step: not in EXECUTING state (current: {})",
                 flow, trace, entry->status.log_text());
      return {.refused = -1};
    }
    const int32_t index = find_next_step_index(entry->steps, current, lines);
    lines.debug("flow:{} trace:{} Next step found: {} (current: {})", flow, trace, index, current);
    return {.index = index, .run = entry->run};
  });
  lines.flush();
  if (next.refused) return *next.refused;
  if (next.index < 0) {
    complete_run(flow, current, closing.index);
    return -1;
  }

  const int32_t result = execute_step(flow, next.index, false);
  const uint64_t trace = get_flow_trace_id(flow);
  if (result <= 0) {
    log.warn("flow:{} trace:{} MoveToNextStep failed | current_step={}, next_step={}, result={}",
             flow, trace, closing.index, next.index, result);
    return result;
  }
  const bool marked = ENGINE.with([&](Engine& engine) {
    // A run that ended while the next step ran must not block the first step of the next one.
    if (engine.run_of(flow) != next.run || closing.index < 0) return false;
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
  const int32_t index = ENGINE.with([&](Engine& engine) -> int32_t {
    const FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) {
      lines.warn("Flow {} not found", flow);
      return -2;
    }
    if (!entry->status.is(Executing)) {
      lines.warn("Flow {} is not in EXECUTING state (current: {}), cannot move to step {}", flow,
                 entry->status.log_text(), target);
      return -1;
    }
    const int32_t found = index_of(entry->steps, target);
    if (found < 0) {
      lines.warn("Step {} not found in flow {}", target, flow);
      return -3;
    }
    return found;
  });
  lines.flush();
  if (index < 0) return index;
  return execute_step(flow, index, false);
}

// Runs `core` with the flow's execution lock, or answers -200 at once when it is held.
template <class Core, class ResultLine>
int32_t with_execution_lock(std::string_view what, std::string_view flow, Core&& core,
                            ResultLine&& result_line) {
  const auto lock = get_flow_lock(flow);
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
      "ExecuteStep", flow, [&] { return execute_step(flow, step, false); },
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

void repeat_step(const std::string& flow, int32_t step, uint64_t run) {
  const auto lock = get_flow_lock(flow);
  lock->acquire();
  int32_t result = 0;
  {
    const ScopeExit release([&] { lock->release(); });
    if (ENGINE.with([&](Engine& engine) { return engine.run_of(flow) != run; })) return;
    result = execute_step(flow, step, true);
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
    uint64_t run = 0;
  };
  Lines lines;
  const Report report = ENGINE.with([&](Engine& engine) -> Report {
    const bool running = Engine::lookup(engine.start_times, flow, step) != nullptr;
    const FlowEntry* entry = engine.find(flow);
    const FlowStatus status = entry != nullptr ? entry->status : FlowStatus{};
    auto& states = engine.states.try_emplace(std::string(flow)).first->second;
    const auto found = states.find(step);
    const StepState old = found == states.end() ? StepState::NotStarted : found->second;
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
    states[step] = StepState::Completed;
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
    if (next_called) {
      // The step was moved on from: its watchdog has nothing left to watch.
      ++engine.watch_epochs[std::string(flow)][step];
    }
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
    runtime->post_after(REPETITION_DELAY_MS, [flow = std::string(flow), step, run = report.run] {
      repeat_step(flow, step, run);
    });
  }
  return 1;
}

// Step status.

int32_t set_step_status(std::string_view flow, int32_t step, int32_t code) {
  Lines lines;
  int32_t final_code = 0;
  bool idle = false;
  std::optional<int64_t> gantt_event;
  const int32_t result = ENGINE.with([&](Engine& engine) -> int32_t {
    FlowEntry* entry = engine.find(flow);
    if (entry == nullptr) return FLOW_NOT_FOUND;
    const auto count = static_cast<int64_t>(entry->steps.size());
    if (step < 0 || step > count) return -1;
    if (code == 0 || code == 1) {
      lines.info("{}{}, step index: {}", code == 0 ? "Step Idle: " : "Step Running: ", flow, step);
      return 1;
    }
    if (code != 2) return 1;
    lines.info("Step Success: {}, step index: {}", flow, step);
    if (const int64_t* id = Engine::lookup(engine.gantt_event_ids, flow, step)) gantt_event = *id;
    const int64_t next = int64_t{entry->current_step_index} + 1;
    if (next <= count) {
      if (entry->status.is(Executing)) {
        entry->status.step_index = static_cast<int32_t>(next);
      } else {
        lines.warn("Failed to update step index: Cannot update step index in {} state",
                   entry->status.log_text());
      }
      entry->current_step_index = static_cast<int32_t>(next);
      return 1;
    }
    if (entry->status.is(Executing)) {
      entry->status = {.kind = Success};
      entry->current_step_index = 0;
    } else {
      lines.warn(
          "Failed to transition flow {} to Success: Flow {} cannot transition to Success "
          "from {} state",
          flow, entry->name, entry->status.log_text());
    }
    std::string refusal;
    idle = transition_to_idle(*entry, refusal);
    entry->current_step_index = 0;
    final_code = entry->status.code();
    return 2;
  });
  lines.flush();
  if (gantt_event) {
    (void)rest::update_gantt_event_progress(*gantt_event, 100);
    ZOLT_DEBUG("[GANTT_EVENT] Updated event {} to 100% (flow={}, step={})", *gantt_event, flow,
               step);
  }
  if (result != 2) return result;
  set_flow_status(flow, final_code);
  if (idle) {
    ZOLT_DEBUG("Flow completed and transitioned to Idle (flow:{} persisted to vask)", flow);
  } else {
    log.warn("Flow completed but transition to Idle failed (flow:{} status: {})", flow,
             FlowStatus::from_code(final_code).log_text());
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
