#include "base/workers.h"

#include <atomic>
#include <deque>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "lifetime/lifetime.h"
#include "platform/process.h"
#include "platform/unwind.h"

namespace zolt {

namespace {

void diagnose_job_failure(std::string_view job, std::string_view reason) {
  try {
    // Escaped as the log escapes its lines, since the reason may quote a text from outside.
    std::string line;
    append_escaping_controls(line,
                             fmt::format("[zoltiolibx64::DIAG] {} job failed: {}", job, reason));
    platform::write_stderr(line.append("\n"));
  } catch (...) {
    platform::pass_thread_end();
  }
}

constinit std::atomic<JobFailureHandler> JOB_FAILURE_HANDLER = diagnose_job_failure;

}  // namespace

std::string_view current_exception_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    platform::pass_thread_end();
    return "an exception of unknown type";
  }
}

void set_job_failure_handler(JobFailureHandler handler) { JOB_FAILURE_HANDLER.store(handler); }

void report_job_failure(std::string_view name) {
  JOB_FAILURE_HANDLER.load()(name, current_exception_text());
}

Result<> spawn_thread(std::string name, Job job) {
  // Before the library's first thread, so that no thread of it ever meets a dependency unstarted.
  lifetime::start();
  try {
    std::thread([name = std::move(name), job = std::move(job)] {
      run_job(name, [&] {
        platform::name_this_thread(name);
        job();
      });
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    return tl::unexpected(platform::error_text(error.code()));
  }
}

void StopSignal::stop() const {
  const std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->changed.notify_all();
}

bool StopSignal::stopped() const {
  const std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

bool StopSignal::sleep_for(Duration duration) const {
  std::unique_lock lock(state_->mutex);
  return !state_->changed.wait_for(lock, duration, [&] { return state_->stopped; });
}

// An idle thread, waiting for a job of its own.
struct IdleWorker {
  std::condition_variable woken;
  Job job;
};

// A job goes to the thread that became idle last, so that under a trickle of work one thread does
// it all and the others run out their idle time and end. Woken in turn, they would all stay.
struct WorkerPool::State {
  const std::string name;
  const size_t max_threads;
  const Duration idle_limit;

  std::mutex mutex;
  std::deque<Job> jobs;  // only while no thread is idle
  std::vector<IdleWorker*> idle;
  size_t threads = 0;
};

WorkerPool::WorkerPool(std::string name, size_t max_threads, Duration idle_limit)
    : state_(new State{std::move(name), max_threads, idle_limit}) {}

void WorkerPool::post(Job job) {
  std::unique_lock lock(state_->mutex);
  if (!state_->idle.empty()) {
    IdleWorker& worker = *state_->idle.back();
    state_->idle.pop_back();
    worker.job = std::move(job);
    worker.woken.notify_one();
    return;
  }
  state_->jobs.push_back(std::move(job));
  if (state_->threads < state_->max_threads) {
    try {
      if (spawn_thread(state_->name, [state = state_] { work(state); })) ++state_->threads;
    } catch (...) {
      // Else it would wait, and later ones pile up behind it, for a thread that may never come.
      if (state_->threads == 0) state_->jobs.pop_back();
      throw;
    }
  }
}

void WorkerPool::work(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  std::unique_lock lock(state.mutex);
  for (;;) {
    Job job;
    if (!state.jobs.empty()) {
      job = std::move(state.jobs.front());
      state.jobs.pop_front();
    } else {
      IdleWorker self;
      state.idle.push_back(&self);
      if (!self.woken.wait_for(lock, state.idle_limit, [&] { return self.job != nullptr; })) {
        std::erase(state.idle, &self);
        --state.threads;
        return;
      }
      job = std::move(self.job);
    }
    lock.unlock();
    try {
      run_job(state.name, job);
    } catch (...) {
      // Only a forced unwind leaves the job: a callback of the host's ended this thread.
      job = nullptr;
      lock.lock();
      --state.threads;
      if (!state.jobs.empty() && spawn_thread(state.name, [shared] { work(shared); })) {
        ++state.threads;
      }
      throw;
    }
    job = nullptr;  // What it captured may post from its destructor.
    lock.lock();
  }
}

}  // namespace zolt
