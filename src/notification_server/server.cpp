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

// One start of the server, from the start call until its port is closed.
struct Run {
  explicit Run(uint16_t port) : port(port) {}

  const uint16_t port;
  // Set by the stop, so that no change reaches the host after it, however long the port takes to
  // close.
  const std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> cancel;
  std::future<void> cancelled = cancel.get_future();
};

// One thread, the keeper, serves the runs one after the other, and ends when none is left. A start
// is pending until the keeper takes it up; only the start that the host has not stopped can be
// pending, so at most one is, whatever pace the host keeps.
struct ServerState {
  std::shared_ptr<Run> running;  // started and not stopped
  std::shared_ptr<Run> pending;  // `running`, while the keeper has not taken it up
  bool keeper = false;           // whether the keeper's thread runs
};
constinit Global<ServerState> NOTIFICATION_SERVER;

// The state is emptied first, so that a host which reacts to the line can start again.
void fail_run(const std::shared_ptr<Run>& run, std::string_view error) {
  NOTIFICATION_SERVER.with([&](ServerState& state) {
    if (state.running == run) state.running.reset();
  });
  log.error(" Notification server failed: {}", error);
}

void run_notification_server(const std::shared_ptr<Run>& run) {
  const std::string address = fmt::format("127.0.0.1:{}", run->port);
  log.info("OK Starting notification server on {}", address);
  // A stop that came before the bind, also from inside that line, ends the run here.
  if (run->stopped->load()) return;
  const auto listener = Listener::open(address, run->stopped);
  if (!listener) return fail_run(run, listener.error());
  run->cancelled.wait();
}

// The keeper's thread. Each run's port is closed before the next run binds its own.
void keep_servers() {
  for (;;) {
    const auto run = NOTIFICATION_SERVER.with([](ServerState& state) {
      auto next = std::exchange(state.pending, nullptr);
      if (!next) state.keeper = false;
      return next;
    });
    if (!run) return;
    run_notification_server(run);
  }
}

}  // namespace

void start_notification_server(uint16_t port) {
  const auto run = std::make_shared<Run>(port);
  bool needs_keeper = false;
  const bool stored = NOTIFICATION_SERVER.with([&](ServerState& state) {
    if (state.running) return false;
    state.running = run;
    state.pending = run;
    needs_keeper = !std::exchange(state.keeper, true);
    return true;
  });
  if (!stored) return log.warn("Notification server is already running");

  if (needs_keeper) {
    if (const auto spawned = spawn_thread("notification", keep_servers); !spawned) {
      // What waits for a keeper fails with this start: none is left to take it up.
      const auto waiting = NOTIFICATION_SERVER.with([](ServerState& state) {
        state.keeper = false;
        return std::exchange(state.pending, nullptr);
      });
      return fail_run(waiting != nullptr ? waiting : run, spawned.error());
    }
  }
  log.info("OK Notification server started in background thread");
}

void stop_notification_server() {
  const auto run = NOTIFICATION_SERVER.with([](ServerState& state) {
    // A start that the keeper has not taken up ends here, before its port is bound.
    if (state.pending == state.running) state.pending.reset();
    return std::exchange(state.running, nullptr);
  });
  if (!run) return;
  run->stopped->store(true);
  run->cancel.set_value();
  log.info("OK Notification server stopped");
}

}  // namespace zolt::notification_server
