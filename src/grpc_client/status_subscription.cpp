#include "grpc_client/status_subscription.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "callbacks/callbacks.h"
#include "grpc_client/link.h"
#include "grpc_client/task.h"
#include "logger/log.h"

namespace zolt::grpc_client {
namespace {

constexpr const char* TIMEOUT_TEXT = "Timeout waiting for status subscription to connect";

auto whole_seconds(Duration duration) { return duration / std::chrono::seconds(1); }

// What the stream's thread has achieved, for those who subscribe. The thread reports before it logs
// what it reports: a subscriber may wait inside the host's log callback.
class Progress {
 public:
  // A success is final: a stream that breaks later is the thread's own business.
  void report(Result<> outcome) {
    const std::lock_guard lock(mutex_);
    if (!latest_ || !latest_->has_value()) latest_ = std::move(outcome);
    changed_.notify_all();
  }

  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  Result<> latest() const {
    const std::lock_guard lock(mutex_);
    return latest_.value_or(fail("{}", TIMEOUT_TEXT));
  }

  Result<> wait_for_first(Duration limit) {
    std::unique_lock lock(mutex_);
    const bool in_time = changed_.wait_for(lock, limit, [&] { return latest_ || closed_; });
    if (latest_) return *latest_;
    lock.unlock();
    if (in_time) {
      log.error("Status subscription channel closed unexpectedly: channel closed");
      return fail("Status subscription channel closed: channel closed");
    }
    log.error("{} ({}s)", TIMEOUT_TEXT, whole_seconds(limit));
    return fail("{}", TIMEOUT_TEXT);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Result<>> latest_;
  bool closed_ = false;
};

struct Subscription {
  std::string address;
  std::string project;
  StatusHooks hooks;
  StatusSchedule schedule;
  uint64_t link = host_link();  // the host's link that the stream tells of
  Task task;
  Progress progress;
};

constinit Global<std::shared_ptr<Subscription>> STATUS_SUBSCRIPTION_TASK;

// Told while the stream's link is still the host's, asked once the slot is held. Only an "Executed"
// that the host is told counts as told.
void tell_executed(uint64_t link) {
  const auto duplicate = std::make_shared<std::atomic<bool>>(false);
  callbacks::invoke_request_callback_if(
      [link, duplicate] {
        if (host_link() != link) return false;
        duplicate->store(EXECUTED_CALLBACK_FIRED.exchange(true));
        return !duplicate->load();
      },
      "status", "Executed");
  if (duplicate->load()) {
    log.warn(
        "Executed Failed Reason: EXECUTED_CALLBACK_FIRED is already true - duplicate Executed "
        "status ignored");
  }
}

void on_status_update(const std::string& status, const StatusHooks& hooks, uint64_t link) {
  log.diag("on_status_update: received status={}", status);
  log.info("OK Status update received: {}", status);
  if (status != "Executed") return;

  log.diag("on_status_update: calling request_memory_map_from_server...");
  if (auto requested = hooks.on_executed ? hooks.on_executed(link) : Result<>(); !requested) {
    log.error("Executed Failed Reason: request_memory_map_from_server failed - {}",
              requested.error());
  }
  log.diag("on_status_update: firing Executed callback to C#");
  tell_executed(link);
}

void read_updates(const Subscription& subscription, Stream<StatusUpdate>& stream) {
  for (;;) {
    const auto update = stream.next();
    if (subscription.task.stopped()) return;
    if (!update) log.warn("Status stream error: {}", update.error());
    if (!update || !*update) return log.warn("Status stream ended, will reconnect");
    log.info("OK Status update received: {}", (*update)->status());
    on_status_update((*update)->status(), subscription.hooks, subscription.link);
  }
}

void follow_stream(Subscription& subscription, const ZoltServiceClient& client) {
  SubscribeStatusRequest request;
  request.set_project_name(subscription.project);
  auto stream = client.subscribe_status(request);
  if (!subscription.task.watch(stream.call())) return;

  const auto opened = stream.open();
  const bool running = subscription.task.unless_stopped([&] {
    if (opened && subscription.hooks.on_open) subscription.hooks.on_open();
  });
  if (!running) return;
  if (!opened) {
    const auto error = fail("Failed to start status subscription: {}", opened.error());
    subscription.progress.report(error);
    return log.error("{}", error.value());
  }
  subscription.progress.report({});
  log.info("OK Connected for status subscription");
  log.info("OK Status subscription stream started");
  read_updates(subscription, stream);
}

void status_subscription_task(Subscription& subscription) {
  const StatusSchedule& schedule = subscription.schedule;
  Duration retry_delay = schedule.retry_delay;
  Duration pause{};
  while (subscription.task.sleep_for(pause)) {
    const auto client = ZoltServiceClient::connect(subscription.address);
    if (subscription.task.stopped()) return;
    if (client) {
      follow_stream(subscription, *client);
      pause = retry_delay = schedule.retry_delay;
    } else {
      const auto error = fail("Failed to connect for status subscription: {}", client.error());
      subscription.progress.report(error);
      log.warn("{}, retrying in {}s", error.value(), whole_seconds(retry_delay));
      pause = std::exchange(retry_delay, std::min(2 * retry_delay, schedule.max_retry_delay));
    }
  }
}

Result<> answer_duplicate_call(const Subscription& running) {
  ZOLT_TRY(running.progress.latest());
  log.info("Status subscription is already running, skipping duplicate call");
  return {};
}

// Registers `subscription` and starts its thread, unless one is registered: that one is returned.
Result<std::shared_ptr<Subscription>> start(const std::shared_ptr<Subscription>& subscription) {
  return STATUS_SUBSCRIPTION_TASK.with([&](auto& current) -> Result<std::shared_ptr<Subscription>> {
    if (current) return current;
    ZOLT_TRY(spawn_thread("zolt-status", [subscription] {
      status_subscription_task(*subscription);
      log.info("Status subscription runtime received shutdown signal");
      log.info("Status subscription runtime thread exiting");
    }));
    return current = subscription;
  });
}

}  // namespace

Result<> subscribe_status_sync(StatusHooks hooks, StatusSchedule schedule) {
  if (const auto running = STATUS_SUBSCRIPTION_TASK.get()) return answer_duplicate_call(*running);
  // Both in one turn, which a connection and a disconnect store them in: never the address of
  // one link with the project of another.
  const auto [address, project] =
      SYNC_RUNTIME.run([] { return std::pair(SERVER_ADDR.get(), PROJECT_NAME.get()); });
  if (!address) return fail("Server address not set - call SetHost() first");
  if (!project) return fail("Project name not set");

  const std::shared_ptr<Subscription> subscription(
      new Subscription{*address, *project, std::move(hooks), schedule});
  ZOLT_ASSIGN(const auto running, start(subscription));
  if (running != subscription) return answer_duplicate_call(*running);

  // Outside the turn of blocking calls, which the stream's thread does not need; and that thread
  // tells its first outcome before it logs, since the host may be in its log callback on this one.
  ZOLT_TRY(subscription->progress.wait_for_first(schedule.first_result_limit));
  log.info("Status subscription task started successfully");
  return {};
}

void stop_status_subscription() {
  const auto subscription = STATUS_SUBSCRIPTION_TASK.exchange(nullptr);
  if (!subscription) return;
  subscription->task.stop();
  subscription->progress.close();
  log.info("Stopped status subscription task");
}

}  // namespace zolt::grpc_client
