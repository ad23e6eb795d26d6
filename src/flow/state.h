// The engine's tables, all under one lock, which is never held while the host or the server is
// called, nor while a line is logged: lines are gathered in a `Lines` and written after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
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

// A run of a flow, numbered across all flows in the order in which runs begin. docs/flows.md,
// "Runs", tells its life.
using Run = uint64_t;

struct FlowEntry {
  std::string name;  // from the JSON, which may differ from the key
  std::vector<types::Step> steps;
  std::optional<std::string> spec_json;
  std::optional<std::string> repo;
  FlowStatus status;
  int32_t current_step_index = 0;
  // The flow's run: a new number at the push, at every start (to Initializing or Executing, also
  // from Executing) and at the end of a run. Work of a run carries its number and asks
  // `Engine::in_run` before each of its effects.
  Run run = 0;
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

  uint64_t next_trace_id = 1;
  Run next_run = 1;

  FlowEntry* find(std::string_view flow) { return find_value(flows, flow); }
  uint64_t trace_id(std::string_view flow) const {
    const auto found = trace_ids.find(flow);
    return found == trace_ids.end() ? 0 : found->second;
  }
  // The one answer to whether `run` still counts: the flow's entry while `run` is its run, else
  // null, once the run has ended, another has begun, or the flow was pushed again or cleared.
  FlowEntry* in_run(std::string_view flow, Run run) {
    FlowEntry* entry = find(flow);
    return entry != nullptr && entry->run == run ? entry : nullptr;
  }
  // Gives the flow a run that no earlier work carries, and returns it.
  Run renew_run(FlowEntry& entry) { return entry.run = next_run++; }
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
  // The records that a new run starts without: all but the Gantt event ids.
  void drop_run_records(std::string_view flow) {
    erase(states, flow);
    erase(completion_flags, flow);
    erase(start_times, flow);
    erase(completed_times, flow);
    erase(finished_sent, flow);
    erase(occurred_sent, flow);
    erase(task_ids, flow);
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
  // A line that cannot be written for want of memory is lost with those after it, as the log
  // loses a line that it cannot queue; the call goes on. A log callback that ends its thread
  // (`pthread_exit`) unwinds through it.
  ~Lines() noexcept(false) {
    try {
      flush();
    } catch (const std::bad_alloc&) {
    }
  }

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

// The flow's execution lock, made on first use; null when no flow has the name. A flow keeps its
// lock until its run ends or the flows are cleared; a holder keeps the old one until it releases
// it.
std::shared_ptr<ExecutionLock> get_flow_lock(std::string_view flow);

// Whether `run` still counts, under the engine's lock.
inline bool run_counts(std::string_view flow, Run run) {
  return ENGINE.with([&](Engine& engine) { return engine.in_run(flow, run) != nullptr; });
}

}  // namespace zolt::flow
