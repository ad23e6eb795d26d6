// The threads of the flow engine: a pool that grows to 512 threads for work that may block (first
// steps, repetitions, watchdog checks, terminations, step-end reports), a timer thread that only
// posts to it, and the 64 step permits and the patience of first steps. Nothing here logs or calls
// the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/workers.h"

namespace zolt::flow {

// How long a run's first step is awaited before its wait is logged as over.
constexpr int64_t FIRST_STEP_PATIENCE_MS = 30'000;

class FlowRuntime;
// The runtime, and whether this call made it; null when its threads cannot be made. The first
// call's patience is the runtime's for good.
FlowRuntime* start_flow_runtime(bool& created,
                                int64_t first_step_patience_ms = FIRST_STEP_PATIENCE_MS);

class FlowRuntime {
 public:
  static constexpr size_t MAX_THREADS = 512;
  static constexpr size_t STEP_PERMITS = 64;

  explicit FlowRuntime(int64_t first_step_patience_ms);

  int64_t first_step_patience_ms() const { return first_step_patience_ms_; }

  void post(Job job);
  // Posts `job` after `delay`; a delay too long for the clock never comes. A job that is posted
  // with a `key` can be cancelled by it while it waits.
  void post_after(int64_t delay_ms, Job job, std::string key = {});
  void cancel(std::string_view key);
  // Runs `job` once a permit is free, first come first served. The job must call `release_permit`.
  void with_permit(Job job);
  void release_permit();

 private:
  friend FlowRuntime* start_flow_runtime(bool& created, int64_t first_step_patience_ms);
  struct Timers;
  struct Permits;
  WorkerPool pool_;
  Timers* timers_;
  Permits* permits_;
  int64_t first_step_patience_ms_;
};

// Null until the first flow has been set to Executing; then the same runtime for good.
FlowRuntime* flow_runtime();

// Sends the status in the background, after every status and step end posted before it.
void post_status_notification(std::string_view flow, std::string_view status);

}  // namespace zolt::flow
