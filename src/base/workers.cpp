#include "base/workers.h"

#include <deque>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace zolt {

Result<> spawn_thread(std::string name, Job job) {
  try {
    std::thread([name = std::move(name), job = std::move(job)] {
      platform::name_this_thread(name);
      job();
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

struct WorkerPool::State {
  const std::string name;
  const size_t max_threads;
  const Duration idle_limit;

  std::mutex mutex;
  std::condition_variable posted;
  std::deque<Job> jobs;
  size_t threads = 0;
  size_t busy = 0;
};

WorkerPool::WorkerPool(std::string name, size_t max_threads, Duration idle_limit)
    : state_(new State{std::move(name), max_threads, idle_limit}) {}

void WorkerPool::post(Job job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  const bool short_of_threads = state_->busy + state_->jobs.size() > state_->threads;
  if (short_of_threads && state_->threads < state_->max_threads) {
    if (spawn_thread(state_->name, [state = state_] { work(*state); })) ++state_->threads;
  }
  lock.unlock();
  state_->posted.notify_one();
}

void WorkerPool::work(State& state) {
  std::unique_lock lock(state.mutex);
  while (state.posted.wait_for(lock, state.idle_limit, [&] { return !state.jobs.empty(); })) {
    Job job = std::move(state.jobs.front());
    state.jobs.pop_front();
    ++state.busy;
    lock.unlock();
    job();
    job = nullptr;  // What it captured may post from its destructor.
    lock.lock();
    --state.busy;
  }
  --state.threads;
}

}  // namespace zolt
