// The threads of the flow engine: a pool that grows to 512 threads for work that may block (first
// steps, repetitions, watchdog checks, terminations, step-end reports), a timer thread that only
// posts to it, and the 64 step permits of first steps. Nothing here logs or calls the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/workers.h"

namespace zolt::flow {

class FlowRuntime;
FlowRuntime* start_flow_runtime(bool& created);

class FlowRuntime {
 public:
  static constexpr size_t MAX_THREADS = 512;
  static constexpr size_t STEP_PERMITS = 64;

  FlowRuntime();

  void post(Job job);
  // Posts `job` after `delay`; a delay too long for the clock never comes. A job that is posted
  // with a `key` can be cancelled by it while it waits.
  void post_after(int64_t delay_ms, Job job, std::string key = {});
  void cancel(std::string_view key);
  // Runs `job` once a permit is free, first come first served. The job must call `release_permit`.
  void with_permit(Job job);
  void release_permit();

 private:
  friend FlowRuntime* start_flow_runtime(bool& created);
  struct Timers;
  struct Permits;
  WorkerPool pool_;
  Timers* timers_;
  Permits* permits_;
};

// Null until the first flow has been set to Executing; then the same runtime for good.
FlowRuntime* flow_runtime();
// The runtime, and whether this call made it; null when its threads cannot be made.

// Sends the status in the background, after every status and step end posted before it.
void post_status_notification(std::string flow, std::string_view status);

}  // namespace zolt::flow
