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
#include "platform/unwind.h"

namespace zolt {

using Job = std::function<void()>;
using Duration = std::chrono::milliseconds;

// Runs `job` on a new detached thread. Fails when the system has no thread to give. An exception
// that leaves the job ends it and the thread, as with `run_job`.
Result<> spawn_thread(std::string name, Job job);

// Runs `job`, which a library thread does on its own account, as the job `name`. An exception that
// leaves it goes no further: it is told to the job failure handler, and the thread goes on. A job
// whose state an exception would leave half done catches for itself. A forced unwind, which a
// callback of the host's starts with `pthread_exit`, goes on, and ends the thread.
template <class Work>
void run_job(std::string_view name, Work&& job);
// Tells the handler of the exception being handled; only inside a catch block. Throws nothing but
// a forced unwind that the handler's log line causes.
void report_job_failure(std::string_view name);

// Where a failed job is told: the log, which sets it when it starts, writes an ERROR line. Until
// then it is a diagnostic line on standard error. A handler allocates nothing it cannot do without,
// and throws nothing but a forced unwind.
using JobFailureHandler = void (*)(std::string_view job, std::string_view reason);
void set_job_failure_handler(JobFailureHandler handler);

// The exception being handled, for a log line: "out of memory" for a failed allocation, otherwise
// what it says of itself. Only inside a catch block; valid until it ends.
std::string_view current_exception_text();

template <class Work>
void run_job(std::string_view name, Work&& job) {
  try {
    job();
  } catch (...) {
    platform::pass_thread_end();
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

  // Never waits. When no thread can be made, the job stays queued for the next one. A thread that a
  // job's callback ends (`pthread_exit`) no longer counts, and a job left waiting gets another.
  void post(Job job);

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace zolt
