#include "lifecycle/startup.h"

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "flow/engine.h"
#include "grpc_client/connection.h"
#include "grpc_client/heartbeat.h"
#include "grpc_client/link.h"
#include "grpc_client/status_subscription.h"
#include "lifecycle/host.h"
#include "lifecycle/sync.h"
#include "lifetime/lifetime.h"
#include "logger/log.h"
#include "logger/named_loggers.h"
#include "memory/storage.h"
#include "model/bindings.h"
#include "session/auth_db.h"

namespace zolt::lifecycle {
namespace {

constexpr int32_t INITIALISED = 0;
constexpr int32_t LOG_FAILED = -40;

constexpr int32_t SUBSCRIBED = 1;
constexpr int32_t ALREADY_EXECUTING = -50;
constexpr int32_t FALLBACK_INIT_FAILED = -51;
constexpr int32_t NEVER_HEALTHY = -52;
constexpr int32_t NEVER_SUBSCRIBED = -53;
constexpr int32_t NO_REPOSITORY = -54;

constexpr int EXECUTE_CYCLES = 30;
constexpr int CYCLES_PER_WAITING_LINE = 5;

void open_shared_memory() {
  const auto opened = memory::open_shared_memory_map();
  if (opened) return log.info("OK Shared memory map opened successfully");
  log.warn("Failed to open shared memory map: {}", opened.error());
  log.warn("  Will fall back to gRPC for data access");
}

void connect_default_server(const std::string& project, Duration pause) {
  const auto connected = grpc_client::init_grpc_client(DEFAULT_SERVER_ADDRESS, project, pause);
  if (connected) return log.info("OK gRPC client initialized");
  log.warn("Failed to initialize gRPC client: {}", connected.error());
  log.warn("  Data access will be limited to local memory only");
}

void recover_flows() {
  const auto recovered = flow::recover_flow_states(REPO_NAME.get());
  if (recovered) return log.info("OK Flow states recovered from database");
  log.warn("Failed to recover flow states: {}", recovered.error());
  log.warn("  Flows will start from initial state");
}

void open_auth_database(const std::string& project) {
  const auto opened = session::init_auth_db(project);
  if (opened) return log.info("OK Auth database initialized");
  log.warn("Failed to initialize auth database: {}", opened.error());
}

grpc_client::StatusHooks status_hooks() {
  return {
      // Set by the stream's thread, so that it cannot undo a disconnect that the host makes as soon
      // as it hears "Executed".
      .on_open = [] { STATUS_SUBSCRIPTION_STARTED.set(true); },
      .on_executed = [](uint64_t link) { return request_memory_map_from_server({}, link); },
  };
}

// Each probe may take what is left of the budget, for its connection and its call. The lines tell
// the cycle's seconds, or more when more have passed.
bool probe_health(int cycle, const Budget& budget) {
  if (!grpc_client::health_check_sync(budget)) {
    if (cycle % CYCLES_PER_WAITING_LINE == 0) {
      const int64_t seconds = budget.seconds_told(cycle + 1);
      log.diag("execute: waiting for gRPC server... ({}s)", seconds);
      log.info("Waiting for gRPC server to become healthy... ({}s)", seconds);
    }
    return false;
  }
  const int64_t seconds = budget.seconds_told(cycle);
  log.diag("execute: gRPC server is healthy (after {}s)", seconds);
  if (cycle > 0) log.info("Server started successfully after {} seconds", seconds);
  return true;
}

bool try_subscription(const Budget& budget) {
  log.diag("execute: attempting status subscription...");
  log.info("Attempting to start status subscription...");
  grpc_client::StatusSchedule schedule;
  schedule.first_result_limit = std::min(schedule.first_result_limit, budget.left());
  const auto subscribed = grpc_client::subscribe_status_sync(status_hooks(), schedule);
  if (subscribed) return true;
  log.diag("execute: subscribe_status_sync FAILED: {}", subscribed.error());
  log.error("Failed to start status subscription: {}", subscribed.error());
  log.error("  This usually means:");
  log.error("    1. Zolt server gRPC service is not responding");
  log.error("    2. Network connection issue");
  log.error("    3. Server address is incorrect");
  log.error("  Will retry in 1 second...");
  return false;
}

int32_t report_subscribed() {
  log.diag("execute: status subscription established OK");
  log.info("OK Status subscription established successfully");
  return SUBSCRIBED;
}

// Tries until the stream is open, the cycles or their budget are used up, or the host's link that
// the `Execute` began on has been ended by a disconnect.
int32_t open_status_stream(uint64_t link, Duration pause, Duration span) {
  log.diag("execute: starting health check loop (max {}s)", EXECUTE_CYCLES);
  const Budget budget(span);
  bool attempted = false;
  for (int cycle = 0; cycle < EXECUTE_CYCLES && !budget.spent(); ++cycle) {
    if (grpc_client::host_link() != link) {
      log.info("Execute ended by DisconnectGrpcClient");
      break;
    }
    if (probe_health(cycle, budget)) {
      attempted = true;
      if (try_subscription(budget)) return report_subscribed();
    }
    // From the host's exit handlers no call reaches the server, so one cycle tells (lifetime.h).
    if (lifetime::exits_here()) break;
    std::this_thread::sleep_for(budget.pause_within(pause));
    // The stream's thread retries by itself. Its stream may have delivered "Executed" and been
    // ended by the synchronisation already, and a second stream would start a second one.
    if (STATUS_SUBSCRIPTION_STARTED.get()) return report_subscribed();
  }
  if (grpc_client::host_link() != link) return attempted ? NEVER_SUBSCRIBED : NEVER_HEALTHY;
  if (attempted) {
    log.error("Status subscription failed after {} attempts", EXECUTE_CYCLES);
    return NEVER_SUBSCRIBED;
  }
  log.error("gRPC server did not become healthy within {} seconds", EXECUTE_CYCLES);
  return NEVER_HEALTHY;
}

bool ensure_initialised(const std::string& repository, Duration pause) {
  if (REPO_NAME.get()) return true;
  log.diag("execute: REPO_NAME not set, calling init_zolt({})", repository);
  const int32_t code = init_zolt(repository, pause);
  log.diag("execute: init_zolt returned {}", code);
  if (code != INITIALISED) log.error("init_zolt failed with code {} during execute fallback", code);
  return code == INITIALISED;
}

}  // namespace

int32_t init_zolt(const std::string& project, Duration pause) {
  log.diag("init_zolt called for: {}", project);
  // Before anything else changes, so that the run under way takes no step with what comes next,
  // and in one hold with the project, so that a run that starts next has this one.
  start_over_sync(project);
  const int32_t code = logger::new_logger(project);
  log.diag("new_logger returned: {}", code);
  if (code != 0) {
    log.diag("init_zolt FAILED: logger error code={}", code);
    return LOG_FAILED;
  }
  log.info("OK Zolt initialized for project: {}", project);
  log.diag("init_zolt: tracing initialized, continuing with shared memory and gRPC");

  // From here on a step that fails only warns.
  open_shared_memory();
  connect_default_server(project, pause);
  open_auth_database(project);
  recover_flows();
  return INITIALISED;
}

int32_t execute(const std::string& repository, const std::string& options, Duration pause,
                Duration budget) {
  if (repository.empty()) {
    log.error("Execute called with empty repo name");
    return NO_REPOSITORY;
  }
  // The flag is this call's until it returns; a disconnect meanwhile ends it at its next step.
  if (EXECUTE_IN_PROGRESS.exchange(true)) {
    log.warn("Execute is already in progress, skipping duplicate call");
    return ALREADY_EXECUTING;
  }
  const ScopeExit finished([] { EXECUTE_IN_PROGRESS.set(false); });
  const uint64_t link = grpc_client::host_link();

  log.diag("execute called repo={}, options={}", repository, options);
  log.info("call execute repo={}, options={}", repository, options);
  if (!ensure_initialised(repository, pause)) return FALLBACK_INIT_FAILED;
  if (STATUS_SUBSCRIPTION_STARTED.get()) {
    log.diag("execute: status subscription already started, skipping");
    log.info("Status subscription already started, skipping");
    return SUBSCRIBED;
  }
  return open_status_stream(link, pause, budget);
}

Result<> run_heartbeat_monitor(std::string address, std::string project) {
  log.info("OK Starting heartbeat monitor in background thread");
  const auto started =
      grpc_client::start_heartbeat_monitoring(std::move(address), std::move(project));
  if (started) {
    log.info("OK Heartbeat monitor started successfully");
    return {};
  }
  log.error("Failed to start heartbeat monitor: {}", started.error());
  HEARTBEAT_MONITOR_STARTED.set(false);
  return started;
}

void disconnect() {
  log.info("DisconnectGrpcClient called - closing gRPC connection");
  // First, so that a run which waits for a remote call ends before the link is taken down, and
  // that nothing of the link ended here tells the host anything more.
  grpc_client::end_host_link();
  end_sync_run();
  grpc_client::disconnect_grpc_client();
  model::clear_model_binding_cache();
  STATUS_SUBSCRIPTION_STARTED.set(false);
  HEARTBEAT_MONITOR_STARTED.set(false);
}

}  // namespace zolt::lifecycle
