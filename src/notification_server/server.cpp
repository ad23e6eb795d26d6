#include "notification_server/server.h"

#include <atomic>
#include <future>
#include <memory>

#include "base/guarded.h"
#include "base/workers.h"
#include "logger/log.h"
#include "notification_server/listener.h"

namespace zolt::notification_server {
namespace {

// The life of one server, from the start call until its port is closed.
struct Run {
  // Set by the stop, so that no change reaches the host after it, however long the port takes to
  // close.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> cancel;
  std::future<void> cancelled = cancel.get_future();
  std::promise<void> end;
};

struct ServerState {
  std::shared_ptr<Run> running;
  std::future<void> last_run_ended;
};
constinit Global<ServerState> NOTIFICATION_SERVER;

// The state is emptied first, so that a host which reacts to the line can start again.
void fail_run(const std::shared_ptr<Run>& run, std::string_view error) {
  NOTIFICATION_SERVER.with([&](ServerState& state) {
    if (state.running == run) state.running.reset();
  });
  log.error(" Notification server failed: {}", error);
}

void run_notification_server(uint16_t port, const std::shared_ptr<Run>& run) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  log.info("OK Starting notification server on {}", address);
  const auto listener = Listener::open(address, run->stopped);
  if (!listener) return fail_run(run, listener.error());
  run->cancelled.wait();
}

void notification_server_thread(uint16_t port, const std::shared_ptr<Run>& run,
                                const std::shared_future<void>& previous_ended) {
  // A server that was stopped a moment ago may still hold the port.
  if (previous_ended.valid()) previous_ended.wait();
  run_notification_server(port, run);
  run->end.set_value();
}

}  // namespace

void start_notification_server(uint16_t port) {
  const auto run = std::make_shared<Run>();
  std::shared_future<void> previous_ended;
  const bool stored = NOTIFICATION_SERVER.with([&](ServerState& state) {
    if (state.running) return false;
    state.running = run;
    previous_ended = std::exchange(state.last_run_ended, run->end.get_future());
    return true;
  });
  if (!stored) return log.warn("Notification server is already running");

  const auto spawned =
      spawn_thread("notification", [=] { notification_server_thread(port, run, previous_ended); });
  if (!spawned) {
    run->end.set_value();
    return fail_run(run, spawned.error());
  }
  log.info("OK Notification server started in background thread");
}

void stop_notification_server() {
  const auto run = NOTIFICATION_SERVER.with(
      [](ServerState& state) { return std::exchange(state.running, nullptr); });
  if (!run) return;
  run->stopped->store(true);
  run->cancel.set_value();
  log.info("OK Notification server stopped");
}

}  // namespace zolt::notification_server
