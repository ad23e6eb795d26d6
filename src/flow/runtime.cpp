/*
 * Hands jobs to one worker pool at once, after a delay, or when a permit is free. Delayed jobs sit
 * in a map sorted by due time until the loop in `Timers::run` moves them to the pool.
 * `start_flow_runtime` publishes the runtime through a global handle, so `flow_runtime` gives null
 * until then.
 */
#include "flow/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/guarded.h"
#include "grpc_client/notifications.h"
#include "logger/log.h"

namespace zolt::flow {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point due_after(int64_t delay_ms) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Compared before adding, since `now + delay_ms` could overflow. The maximum stands for "never",
  // and a negative delay is due at once.
  if (delay_ms >= room.count()) return Clock::time_point::max();
  return now + std::chrono::milliseconds(std::max<int64_t>(delay_ms, 0));
}

}  // namespace

struct FlowRuntime::Timers {
  struct Entry {
    std::string key;
    Job job;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::multimap<Clock::time_point, Entry> waiting;

  void run(WorkerPool& pool) {
    std::unique_lock lock(mutex);
    for (;;) {
      // "Never" sorts last, so finding it in front means that no entry has a real due time, and
      // only a new post can change that.
      if (waiting.empty() || waiting.begin()->first == Clock::time_point::max()) {
        changed.wait(lock);
        continue;
      }
      const auto due = waiting.begin()->first;
      if (Clock::now() < due) {
        // The wait gives up the lock, so the front is read afresh after it: a job due in 100 ms
        // may have arrived during a wait of 5000 ms, or the awaited one been cancelled.
        changed.wait_until(lock, due);
        continue;
      }
      Job job = std::move(waiting.begin()->second.job);
      waiting.erase(waiting.begin());
      run_job("zolt-flow-timer", [&] { pool.post(std::move(job)); });
    }
  }
};

struct FlowRuntime::Permits {
  std::mutex mutex;
  // Above zero only while `waiting` is empty.
  size_t free = STEP_PERMITS;
  std::deque<Job> waiting;
};

FlowRuntime::FlowRuntime(int64_t first_step_patience_ms)
    : pool_("zolt-flow", MAX_THREADS),
      timers_(new Timers),
      permits_(new Permits),
      first_step_patience_ms_(first_step_patience_ms) {}

void FlowRuntime::post(Job job) { pool_.post(std::move(job)); }

void FlowRuntime::post_after(int64_t delay_ms, Job job, std::string key) {
  const std::lock_guard lock(timers_->mutex);
  timers_->waiting.emplace(due_after(delay_ms), Timers::Entry{std::move(key), std::move(job)});
  timers_->changed.notify_one();
}

// Removes every waiting job with the key, but cannot recall one already handed to the pool. The
// timer thread needs no notice: it wakes at the old time and looks again.
void FlowRuntime::cancel(std::string_view key) {
  std::vector<Job> cancelled;  // destroyed after the lock, since they may own anything
  {
    const std::lock_guard lock(timers_->mutex);
    for (auto entry = timers_->waiting.begin(); entry != timers_->waiting.end();) {
      if (entry->second.key == key) {
        cancelled.push_back(std::move(entry->second.job));
        entry = timers_->waiting.erase(entry);
      } else {
        ++entry;
      }
    }
  }
}

void FlowRuntime::with_permit(Job job) {
  {
    const std::lock_guard lock(permits_->mutex);
    if (permits_->free == 0) return permits_->waiting.push_back(std::move(job));
    --permits_->free;
  }
  post(std::move(job));
}

void FlowRuntime::release_permit() {
  Job next;
  {
    const std::lock_guard lock(permits_->mutex);
    if (permits_->waiting.empty()) {
      ++permits_->free;
      return;
    }
    // The permit passes straight to the oldest waiter and `free` stays 0; raising it would let a
    // newcomer overtake the queue.
    next = std::move(permits_->waiting.front());
    permits_->waiting.pop_front();
  }
  post(std::move(next));
}

namespace {

constinit Global<FlowRuntime*> FLOW_RUNTIME_HANDLE;
// Only while the runtime is made, so that two first starts make one.
constinit Lazy<std::mutex> RUNTIME_CREATION;

}  // namespace

FlowRuntime* flow_runtime() { return FLOW_RUNTIME_HANDLE.get(); }

FlowRuntime* start_flow_runtime(bool& created, int64_t first_step_patience_ms) {
  created = false;
  const std::lock_guard lock(*RUNTIME_CREATION);
  if (FlowRuntime* runtime = FLOW_RUNTIME_HANDLE.get()) return runtime;
  auto* runtime = new FlowRuntime(first_step_patience_ms);
  if (!spawn_thread("zolt-flow-timer", [runtime] { runtime->timers_->run(runtime->pool_); })) {
    delete runtime;
    return nullptr;
  }
  // Set only once the timer thread exists, so after a failed spawn the handle stays null and a
  // later call tries again.
  FLOW_RUNTIME_HANDLE.set(runtime);
  created = true;
  return runtime;
}

void post_status_notification(std::string_view flow, std::string_view status) {
  grpc_client::notify_flow_status_change_async(
      std::string(flow), std::string(status),
      [flow = std::string(flow), status = std::string(status)](const Result<>& sent) {
        if (!sent) {
          return log.warn("FLOW_OP ERR Failed to notify flow status change: flow={}, error={}",
                          flow, sent.error());
        }
        ZOLT_DEBUG("FLOW_OP OK Flow status change notified: flow={}, status={}", flow, status);
      });
}

}  // namespace zolt::flow
