// The engine's tables, all under one lock, which is never held while the host or the server is
// called, nor while a line is logged: lines are gathered in a `Lines` and written after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/text_map.h"
#include "flow/status.h"
#include "logger/log.h"
#include "types/flow_spec.h"

namespace zolt::flow {

struct FlowEntry {
  std::string name;  // from the JSON, which may differ from the key
  std::vector<types::Step> steps;
  std::optional<std::string> spec_json;
  std::optional<std::string> repo;
  FlowStatus status;
  uint64_t execution_id = 0;  // counts the run starts of this entry
  int32_t current_step_index = 0;
  // Taken at every allowed transition to Initializing or Executing. Work that was scheduled for a
  // run remembers it, and does nothing once it differs.
  uint64_t run = 0;
};

// A flow's execution lock. Not a mutex, because a try by the thread that holds it must fail.
class ExecutionLock {
 public:
  bool try_acquire() {
    const std::lock_guard lock(mutex_);
    return !std::exchange(busy_, true);
  }
  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !busy_; });
    busy_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      busy_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool busy_ = false;
};

// Per flow name, then per step position.
template <class Value>
using StepTable = TextMap<std::map<int32_t, Value>>;

struct StartAndEnd {
  uint64_t start = 0;
  uint64_t end = 0;
};

struct Engine {
  TextMap<FlowEntry> flows;
  TextMap<uint64_t> trace_ids;
  // The registered run of each flow: the execution id of its start.
  TextMap<uint64_t> executions;
  TextMap<std::shared_ptr<ExecutionLock>> locks;
  TextSet controller_locks;

  StepTable<StepState> states;
  StepTable<uint64_t> start_times;  // of the execution in progress
  StepTable<StartAndEnd> completed_times;
  StepTable<bool> completion_flags;  // "Notify.Next() called"
  StepTable<int64_t> gantt_event_ids;
  StepTable<bool> occurred_sent;
  StepTable<bool> finished_sent;
  TextMap<std::string> task_ids;  // the run's event group
  // Counts the completion reports that found the step moved on from; a watchdog started before
  // one is void.
  StepTable<uint64_t> watch_epochs;

  uint64_t next_trace_id = 1;
  uint64_t next_run = 1;

  FlowEntry* find(std::string_view flow) { return find_value(flows, flow); }
  uint64_t trace_id(std::string_view flow) const {
    const auto found = trace_ids.find(flow);
    return found == trace_ids.end() ? 0 : found->second;
  }
  // The run of an entry, when the flow exists.
  std::optional<uint64_t> run_of(std::string_view flow) {
    const FlowEntry* entry = find(flow);
    return entry != nullptr ? std::optional(entry->run) : std::nullopt;
  }
  // Whether the flow has begun a run after `run`: runs are numbered in the order they begin, and a
  // flow pushed again has none.
  bool has_newer_run(std::string_view flow, uint64_t run) {
    const auto current = run_of(flow);
    return current && *current > run;
  }
  StepState state_of(std::string_view flow, int32_t step) const {
    const auto found = states.find(flow);
    if (found == states.end()) return StepState::NotStarted;
    const auto state = found->second.find(step);
    return state == found->second.end() ? StepState::NotStarted : state->second;
  }
  template <class Value>
  static const Value* lookup(const StepTable<Value>& table, std::string_view flow, int32_t step) {
    const auto found = table.find(flow);
    if (found == table.end()) return nullptr;
    const auto value = found->second.find(step);
    return value == found->second.end() ? nullptr : &value->second;
  }
  template <class Value>
  static void store(StepTable<Value>& table, std::string_view flow, int32_t step, Value value) {
    auto found = table.find(flow);
    if (found == table.end())
      found = table.emplace(std::string(flow), std::map<int32_t, Value>{}).first;
    found->second[step] = std::move(value);
  }
  // Every step that has a state is moving on, so that no late execution starts it.
  void block_step_executions(std::string_view flow) {
    if (auto* steps = find_value(states, flow)) {
      for (auto& [step, state] : *steps) state = StepState::MovingToNext;
    }
  }
  // The records that a new run starts without: all but the Gantt event ids.
  void drop_run_records(std::string_view flow) {
    erase(states, flow);
    erase(completion_flags, flow);
    erase(start_times, flow);
    erase(completed_times, flow);
    erase(finished_sent, flow);
    erase(occurred_sent, flow);
    erase(task_ids, flow);
    erase(watch_epochs, flow);
  }
  template <class Map>
  static void erase(Map& map, std::string_view flow) {
    if (const auto found = map.find(flow); found != map.end()) map.erase(found);
  }
};

inline constinit Global<Engine> ENGINE;

// Log lines made under the engine's lock, written in order once it is released.
class Lines {
 public:
  Lines() = default;
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  ~Lines() { flush(); }

  template <class... Args>
  void add(logger::Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (log.enabled(level))
      lines_.emplace_back(level, fmt::format(format, std::forward<Args>(args)...));
  }
  // Whether DEBUG lines are kept. A line is formatted only then, but its arguments are evaluated
  // at the call: one that costs something asks first.
  static bool debugging() { return log.enabled(logger::Level::Debug); }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    add(logger::Level::Debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    add(logger::Level::Info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    add(logger::Level::Warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    add(logger::Level::Error, format, std::forward<Args>(args)...);
  }
  // Call it with no lock held.
  void flush() {
    for (auto& [level, text] : std::exchange(lines_, {})) log.at(level, "{}", text);
  }

 private:
  std::vector<std::pair<logger::Level, std::string>> lines_;
};

// The flow's execution lock, made on first use.
std::shared_ptr<ExecutionLock> get_flow_lock(std::string_view flow);

// Under the engine's lock: forgets the flow's registered run and blocks its recorded steps.
void stop_flow_execution(Engine& engine, std::string_view flow, Lines& lines);

}  // namespace zolt::flow
