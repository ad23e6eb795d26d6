// Runs and steps: the start of a run and its first step, one execution of a step with its flow
// events, and its watchdog.
#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "base/ulid.h"
#include "callbacks/callbacks.h"
#include "flow/engine.h"
#include "flow/internal.h"
#include "flow/runtime.h"
#include "flow/state.h"
#include "grpc_client/notifications.h"
#include "grpc_client/publishing.h"
#include "grpc_client/sync_runtime.h"
#include "rest/gantt.h"

namespace zolt::flow {
namespace {

using enum StatusKind;
using SteadyClock = std::chrono::steady_clock;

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

int32_t first_step_of(const std::vector<types::Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].has_prev()) return static_cast<int32_t>(i);
  }
  return 0;
}

// Executes the first step of a run with the flow's execution lock; nothing when the run has ended
// before the lock was had.
std::optional<int32_t> run_step_with_flow_lock(const std::string& flow, int32_t step, Run run,
                                               StepWatch& watch) {
  ZOLT_DEBUG("STEP Executing step: flow={}, trace={}, step={}", flow, get_flow_trace_id(flow),
             step);
  const auto lock = get_flow_lock(flow);
  if (!lock) return std::nullopt;  // cleared before the step began
  const auto start = SteadyClock::now();
  lock->acquire();
  const ScopeExit release([&] { lock->release(); });
  if (!run_counts(flow, run)) return std::nullopt;
  ZOLT_DEBUG("STEP Lock acquired: flow={}, trace={}, waited={}, step={}", flow,
             get_flow_trace_id(flow), duration_text(SteadyClock::now() - start), step);
  const auto result = execute_step_in_run(flow, step, false, run, &watch);
  if (!result) return std::nullopt;
  ZOLT_DEBUG("STEP Lock released: flow={}, trace={}, held={}, result={}", flow,
             get_flow_trace_id(flow), duration_text(SteadyClock::now() - start), *result);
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

}  // namespace

// What a run's first step is waiting for, so that the end of its patience says so: the step
// callback is blamed only once it has itself run that long, counted from when it was called.
class StepWatch : public std::enable_shared_from_this<StepWatch> {
 public:
  // In the order in which a step goes through them.
  enum class Phase { Lock, Reports, Turn, Callback, Done };

  StepWatch(FlowRuntime& runtime, std::string flow, int32_t step)
      : runtime_(runtime), flow_(std::move(flow)), step_(step) {}

  void enter(Phase phase) {
    const std::lock_guard lock(mutex_);
    phase_ = phase;
  }

  // Within the step's turn, just before the host is called.
  void callback_begins() {
    bool waited_out = false;
    {
      const std::lock_guard lock(mutex_);
      phase_ = Phase::Callback;
      callback_began_ = SteadyClock::now();
      waited_out = waited_out_;
    }
    // Patience ran out before the call: the callback has its own.
    if (waited_out) check_after(runtime_.first_step_patience_ms());
  }

  // Once patience has run out: says what the step is waiting for, or, when its callback has
  // begun, checks again once the callback has had the whole of it.
  void check() {
    Phase phase;
    SteadyClock::time_point began;
    {
      const std::lock_guard lock(mutex_);
      phase = phase_;
      began = callback_began_;
      if (phase < Phase::Callback) waited_out_ = true;
    }
    if (phase == Phase::Done) return;
    const auto patience = std::chrono::milliseconds(runtime_.first_step_patience_ms());
    const uint64_t trace = get_flow_trace_id(flow_);
    if (phase != Phase::Callback) {
      log.warn("STEP Step still waiting after {}: flow={}, trace={}, step={}, waiting_for={}",
               duration_text(patience), flow_, trace, step_, awaited(phase));
      return;
    }
    const auto left = began + patience - SteadyClock::now();
    if (left > SteadyClock::duration::zero()) {
      return check_after(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    log.error("ERROR Step execution timeout: flow={}, trace={}, timeout={}, step={}", flow_, trace,
              duration_text(patience), step_);
  }

 private:
  static std::string_view awaited(Phase phase) {
    switch (phase) {
      case Phase::Lock: return "the flow's execution lock";
      case Phase::Reports: return "its Gantt bar, flow event and start report";
      default: return "its turn of the step callback";
    }
  }

  void check_after(int64_t delay_ms) {
    runtime_.post_after(delay_ms, [watch = shared_from_this()] { watch->check(); });
  }

  FlowRuntime& runtime_;
  const std::string flow_;
  const int32_t step_;
  std::mutex mutex_;
  Phase phase_ = Phase::Lock;
  SteadyClock::time_point callback_began_;
  bool waited_out_ = false;  // patience ran out before the callback began
};

namespace {

// A run's first step, once it holds a permit.
void execute_first_step(FlowRuntime& runtime, const std::string& flow, int32_t step, Run run) {
  const ScopeExit permit([&] { runtime.release_permit(); });
  const bool current = ENGINE.with([&](Engine& engine) {
    const FlowEntry* entry = engine.in_run(flow, run);
    return entry != nullptr && entry->status.is(Executing);
  });
  if (!current) return;  // stopped, or ended, while it waited for its permit

  const int64_t patience = runtime.first_step_patience_ms();
  ZOLT_DEBUG("STEP Waiting for step execution result: flow={}, trace={}, timeout={}", flow,
             get_flow_trace_id(flow), duration_text(std::chrono::milliseconds(patience)));
  const auto watch = std::make_shared<StepWatch>(runtime, flow, step);
  runtime.post_after(patience, [watch] { watch->check(); });
  const auto result = run_step_with_flow_lock(flow, step, run, *watch);
  watch->enter(StepWatch::Phase::Done);
  if (result) log_first_step_outcome(flow, step, *result);
}

// Stops the flow when the visit of the step that began at `start_ms` is still running in its run.
// The check and the stop are one step, so that a run that begins meanwhile is left alone.
void step_timeout_watchdog(const std::string& flow, int64_t timeout_ms, int32_t step, Run run,
                           int64_t start_ms) {
  const uint64_t trace = get_flow_trace_id(flow);
  set_flow_status_if(flow, FlowStatus{.kind = Stopped}.code(), [&](Engine& engine, Lines& lines) {
    const FlowEntry* entry = engine.in_run(flow, run);
    const uint64_t* start = Engine::lookup(engine.start_times, flow, step);
    if (entry == nullptr || !entry->status.is(Executing) || start == nullptr ||
        *start != static_cast<uint64_t>(start_ms)) {
      return false;
    }
    lines.warn("ALARM {} trace:{}   Step:{} TIMEOUT | timeout={}ms", flow, trace, step, timeout_ms);
    return true;
  });
}

// The step's bar on the server's Gantt chart.
void register_step_event(std::string_view flow, int32_t step, const std::string& name,
                         int64_t start_ms, Run run) {
  const int64_t id = rest::register_gantt_event_internal(
      rest::GanttEvent::for_step(flow, step, name, get_flow_trace_id(flow), start_ms));
  if (id < 1) return;
  const bool stored = ENGINE.with([&](Engine& engine) {
    if (engine.in_run(flow, run) == nullptr) return false;
    Engine::store(engine.gantt_event_ids, flow, step, id);
    return true;
  });
  if (stored) {
    ZOLT_DEBUG("[GANTT_EVENT] Registered event for flow={}, step={}, event_id={}", flow, step, id);
  }
}

// A step without predecessor tells the server, once per run, that the run has occurred.
void send_occurred_event(std::string_view flow, int32_t step, Run run) {
  const auto task_id = ENGINE.with([&](Engine& engine) -> std::optional<std::string> {
    if (engine.in_run(flow, run) == nullptr) return std::nullopt;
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
  forget_event_mark(&Engine::occurred_sent, flow, step, run);
}

// Why a step tells the server nothing more of itself: its run has ended (`result` is empty), or
// its flow has left Executing meanwhile, by a stop, a cancel or a failure (`result` is -1).
struct Halt {
  std::optional<int32_t> result;
};

// Asked just before each report of a step, as its turn asks before its callback, so that once its
// flow has left Executing the server's last word on it is that status, not a step that never ran.
std::optional<Halt> halt_before(std::string_view flow, int32_t step, Run run,
                                std::string_view report) {
  enum class Standing { Executing, Left, Ended };
  const Standing standing = ENGINE.with([&](Engine& engine) {
    const FlowEntry* entry = engine.in_run(flow, run);
    if (entry == nullptr) return Standing::Ended;
    return entry->status.is(Executing) ? Standing::Executing : Standing::Left;
  });
  if (standing == Standing::Executing) return std::nullopt;
  if (standing == Standing::Ended) return Halt{};
  log.warn("STEP ERR Flow status changed before step report: flow={}, trace={}, step={}, report={}",
           flow, get_flow_trace_id(flow), step, report);
  return Halt{.result = -1};
}

// Sends a report to the server unless `halt_before` halts it, asked in the blocking-call turn that
// the report takes: another thread's call may hold that turn for long, and a stop meanwhile is
// then seen.
template <class Send>
std::optional<Halt> report_in_turn(std::string_view flow, int32_t step, Run run,
                                   std::string_view report, Send send) {
  return grpc_client::SYNC_RUNTIME.run([&]() -> std::optional<Halt> {
    if (auto halt = halt_before(flow, step, run, report)) return halt;
    send();
    return std::nullopt;
  });
}

// Whether the step's run still counts and is executing, and whether the step has a state record,
// for the lines around the step callback.
enum class Recorded { Yes, NoFlow, NoStep };
struct Standing {
  bool counts = false;
  bool executing = false;
  Recorded recorded = Recorded::NoFlow;
  StepState state = StepState::NotStarted;
};
Standing standing_of(std::string_view flow, int32_t step, Run run) {
  return ENGINE.with([&](Engine& engine) {
    Standing standing;
    const FlowEntry* entry = engine.in_run(flow, run);
    if (entry == nullptr) return standing;
    standing.counts = true;
    standing.executing = entry->status.is(Executing);
    const auto* states = find_value(engine.states, flow);
    if (states == nullptr) return standing;
    const auto found = states->find(step);
    standing.recorded = found == states->end() ? Recorded::NoStep : Recorded::Yes;
    if (found != states->end()) standing.state = found->second;
    return standing;
  });
}

}  // namespace

std::string step_event_data(std::string_view task_id, int32_t step, std::string_view what) {
  return fmt::format(R"({{"TaskID":"{}","STEP{}":"{}"}})", task_id, counted_from_one(step), what);
}

void forget_event_mark(StepTable<bool> Engine::*marks, std::string_view flow, int32_t step,
                       Run run) {
  ENGINE.with([&](Engine& engine) {
    if (engine.in_run(flow, run) == nullptr) return;
    if (auto* steps = find_value(engine.*marks, flow)) (*steps)[step] = false;
  });
}

std::string run_timers(std::string_view flow, Run run) {
  // The number first, so that no flow name can make one run's key another's.
  return fmt::format("{}:{}", run, flow);
}

void start_flow_execution(const std::string& flow, Run run) {
  Lines lines;
  const int32_t first = ENGINE.with([&](Engine& engine) -> int32_t {
    FlowEntry* entry = engine.in_run(flow, run);
    if (entry == nullptr) {
      lines.debug("FLOW_OP Start SKIPPED (stale): flow={}, run={}", flow, run);
      return -1;
    }
    const uint64_t trace = engine.next_trace_id++;
    engine.trace_ids[flow] = trace;
    if (!entry->status.is(Executing)) {
      lines.warn(
          "FLOW_OP ERR Cannot start: flow not in EXECUTING state: flow={}, trace={}, "
          "current_status={}",
          flow, trace, entry->status.log_text());
      return -1;
    }
    if (entry->steps.empty()) {
      lines.warn("FLOW_OP ERR Cannot start: flow has no steps: flow={}, trace={}", flow, trace);
      return -1;
    }
    const int32_t found = first_step_of(entry->steps);
    const types::Step& step = entry->steps[static_cast<size_t>(found)];
    lines.debug("FLOW_OP First step found: flow={}, trace={}, position={}, steps={}", flow, trace,
                found, entry->steps.size());
    lines.debug("FLOW_OP First step: flow={}, trace={}, NM={}, PREV={}, IDX={}", flow, trace,
                step.NM, step.PREV.value_or(""), step.IDX);
    lines.debug("FLOW_OP OK Flow execution started: flow={}, trace={}, first_step={}", flow, trace,
                found);
    return found;
  });
  lines.flush();
  FlowRuntime* runtime = flow_runtime();
  if (first < 0 || runtime == nullptr) return;
  runtime->with_permit(
      [runtime, flow, first, run] { execute_first_step(*runtime, flow, first, run); });
}

std::optional<int32_t> execute_step_in_run(std::string_view flow, int32_t step, bool is_retry,
                                           Run run, StepWatch* watch) {
  ZOLT_DEBUG("STEP Executing step: flow={}, trace={}, step={}, is_retry={}", flow,
             get_flow_trace_id(flow), step, bool_text(is_retry));
  const auto enter = [watch](StepWatch::Phase phase) {
    if (watch != nullptr) watch->enter(phase);
  };
  enter(StepWatch::Phase::Reports);
  struct Begun {
    std::optional<int32_t> refused;
    std::string name;
    std::optional<int64_t> timeout;
    bool has_prev = false;
    int64_t start_ms = 0;
  };
  Lines lines;
  // Empty once the run has ended.
  const std::optional<Begun> decided = ENGINE.with([&](Engine& engine) -> std::optional<Begun> {
    const uint64_t trace = engine.trace_id(flow);
    FlowEntry* entry = engine.in_run(flow, run);
    if (entry == nullptr) return std::nullopt;
    const size_t count = entry->steps.size();
    lines.debug("STEP Flow details: flow={}, trace={}, status={}, steps_count={}", flow, trace,
                entry->status.log_text(), count);
    if (step < 0 || static_cast<size_t>(step) >= count) {
      lines.error("ERROR Invalid step index: flow={}, trace={}, step_index={}, total_steps={}",
                  flow, trace, step, count);
      return Begun{.refused = -1};
    }
    if (!entry->status.is(Executing)) return Begun{.refused = -1};
    const StepState state = engine.state_of(flow, step);
    lines.debug("STEP Current step execution state: flow={}, trace={}, step={}, state={}", flow,
                trace, step, state_name(state));
    if (state == StepState::Executing) {
      lines.warn(
          "STEP ERR Blocked: step already executing (StepCallCompleted not called): "
          "flow={}, trace={}, step={}",
          flow, trace, step);
      return Begun{.refused = 1};
    }
    if (state == StepState::MovingToNext) {
      lines.warn(
          "STEP ERR Blocked: step moving to next (Notify.Next() called): flow={}, trace={}, "
          "step={}",
          flow, trace, step);
      return Begun{.refused = 1};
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
    return Begun{.name = spec.NM,
                 .timeout = spec.TIMEOUT,
                 .has_prev = spec.has_prev(),
                 .start_ms = start_ms};
  });
  lines.flush();
  if (!decided) return std::nullopt;
  const Begun& begun = *decided;
  if (begun.refused) return *begun.refused;

  if (const auto halt = halt_before(flow, step, run, "Gantt event")) return halt->result;
  register_step_event(flow, step, begun.name, begun.start_ms, run);
  if (!begun.has_prev) {
    if (const auto halt = report_in_turn(flow, step, run, "Occurred event",
                                         [&] { send_occurred_event(flow, step, run); })) {
      return halt->result;
    }
  }
  // A failed start report is logged where it is sent.
  if (const auto halt = report_in_turn(flow, step, run, "step start", [&] {
        (void)grpc_client::notify_step_execution_sync({std::string(flow), step, begun.name});
      })) {
    return halt->result;
  }

  if (begun.timeout && *begun.timeout == 0) {
    ZOLT_DEBUG("flow:{} trace:{}   Step:{} Timeout=0, skipping timeout check", flow,
               get_flow_trace_id(flow), step);
  } else if (begun.timeout && *begun.timeout > 0) {
    if (FlowRuntime* runtime = flow_runtime()) {
      runtime->post_after(
          *begun.timeout,
          [flow = std::string(flow), timeout = *begun.timeout, step, run, start = begun.start_ms] {
            step_timeout_watchdog(flow, timeout, step, run, start);
          },
          run_timers(flow, run));
    }
  }

  // Only the host's call takes the turn that every flow's steps share: the step has told the
  // server of itself, and its time-out runs, however long other flows' callbacks take.
  enter(StepWatch::Phase::Turn);
  int32_t result = -1;
  uint64_t trace = 0;
  {
    const callbacks::Turn turn = callbacks::take_execute_step_turn();
    // A run that ended while the step waited has no callback, and neither has one that was
    // stopped, which keeps its run: what the step recorded goes with the run's records.
    trace = get_flow_trace_id(flow);
    const Standing before = standing_of(flow, step, run);
    if (!before.counts) return std::nullopt;
    if (!before.executing) {
      log.warn("STEP ERR Flow status changed before step callback: flow={}, trace={}, step={}",
               flow, trace, step);
      return -1;
    }
    switch (before.recorded) {
      case Recorded::Yes:
        ZOLT_DEBUG("STEP Before callback: flow={}, trace={}, step={}, state={}", flow, trace, step,
                   state_name(before.state));
        break;
      case Recorded::NoFlow:
        log.warn(
            "STEP Before callback: no flow states found (unexpected): flow={}, trace={}, step={}",
            flow, trace, step);
        break;
      case Recorded::NoStep:
        log.warn(
            "STEP Before callback: state is NotStarted (unexpected): flow={}, trace={}, step={}",
            flow, trace, step);
        break;
    }
    ZOLT_DEBUG("STEP Calling step callback: flow={}, trace={}, step={}", flow, trace, step);
    if (watch != nullptr) watch->callback_begins();
    if (const auto answer = callbacks::invoke_execute_step_callback(turn, flow, step)) {
      result = *answer;
    } else {
      log.error("flow:{} trace:{} ExecuteStepCallback not registered! flow={}, step={}", flow,
                trace, flow, counted_from_one(step));
    }
  }
  ZOLT_DEBUG("STEP Step callback returned: flow={}, trace={}, step={}, result={}", flow, trace,
             step, result);
  if (Lines::debugging()) {
    const Standing after = standing_of(flow, step, run);
    if (after.counts && after.recorded == Recorded::Yes) {
      ZOLT_DEBUG("STEP After callback: flow={}, trace={}, step={}, state={}, result={}", flow,
                 trace, step, state_name(after.state), result);
    } else if (after.counts && after.recorded == Recorded::NoStep) {
      ZOLT_DEBUG("STEP After callback: state is NotStarted: flow={}, trace={}, step={}, result={}",
                 flow, trace, step, result);
    }
  }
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

int32_t index_of(const std::vector<types::Step>& steps, std::string_view name) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].NM == name) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace zolt::flow
