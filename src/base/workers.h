// Background threads. None is ever joined: stopping is a request, so that a thread may be stopped
// from inside a host callback that it is itself delivering, and exit never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zolt {

using Job = std::function<void()>;
using Duration = std::chrono::milliseconds;

// Runs `job` on a new detached thread. Fails when the system has no thread to give. An exception
// that leaves the job ends it and the thread, as with `run_job`.
Result<> spawn_thread(std::string name, Job job);

// Runs `job`, which a library thread does on its own account, as the job `name`. An exception that
// leaves it goes no further: it is told to the job failure handler, and the thread goes on. A job
// whose state an exception would leave half done catches for itself.
template <class Work>
void run_job(std::string_view name, Work&& job) noexcept;
// Tells the handler of the exception being handled; only inside a catch block.
void report_job_failure(std::string_view name) noexcept;

// Where a failed job is told: the log, which sets it when it starts, writes an ERROR line. Until
// then it is a diagnostic line on standard error. A handler allocates nothing it cannot do without.
using JobFailureHandler = void (*)(std::string_view job, std::string_view reason) noexcept;
void set_job_failure_handler(JobFailureHandler handler);

// The exception being handled, for a log line: "out of memory" for a failed allocation, otherwise
// what it says of itself. Only inside a catch block; valid until it ends.
std::string_view current_exception_text() noexcept;

template <class Work>
void run_job(std::string_view name, Work&& job) noexcept {
  try {
    job();
  } catch (...) {
    report_job_failure(name);
  }
}

// A request to stop, which cannot be taken back. Copies share it; safe from any thread.
class StopSignal {
 public:
  void stop() const;
  bool stopped() const;
  // Sleeps for `duration`. Returns false, early, when the stop is or has been requested.
  bool sleep_for(Duration duration) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Starts jobs in the order posted, on up to `max_threads` threads. A thread is made when none is
// free and ends when it has been idle for a while, so jobs may block. With one thread it is a
// serial queue. Safe from any thread; jobs that are queued at destruction still run.
class WorkerPool {
 public:
  WorkerPool(std::string name, size_t max_threads, Duration idle_limit = std::chrono::seconds(10));

  // Never waits. When no thread can be made, the job stays queued for the next one.
  void post(Job job);

 private:
  struct State;
  static void work(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace zolt
