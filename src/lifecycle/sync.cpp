#include "lifecycle/sync.h"

#include <thread>

#include "callbacks/callbacks.h"
#include "env/project_env.h"
#include "flow/engine.h"
#include "grpc_client/link.h"
#include "grpc_client/sync_runtime.h"
#include "hsms_client/settings.h"
#include "hsms_client/subscriptions.h"
#include "lifecycle/host.h"
#include "lifecycle/startup.h"
#include "logger/log.h"
#include "memory/load.h"
#include "memory/view.h"
#include "notification_server/registration.h"
#include "notification_server/server.h"
#include "package/auto_call.h"
#include "package/mapping.h"
#include "package/package.h"
#include "package/registry.h"
#include "platform/process.h"

namespace zolt::lifecycle {
namespace {

constexpr int REGION_ATTEMPTS = 3;
constexpr int REGISTRATION_ATTEMPTS = 3;
constexpr const char* HSMS_CLIENT_ID = "zoltiolib";

constexpr std::string_view BANNER = R"(            _ _   _       _ _ _     )"
                                    "\n"
                                    R"(  _______  | | |_(_) ___ | (_) |__  )"
                                    "\n"
                                    R"( |_  / _ \ | | __| |/ _ \| | | '_ \ )"
                                    "\n"
                                    R"(  / / (_) || | |_| | (_) | | | |_) |)"
                                    "\n"
                                    R"( /___\___/ |_|\__|_|\___/|_|_|_.__/ )"
                                    "\n"
                                    "\n";

// A run copies these once and keeps them, also for its reconnections.
struct RunInputs {
  std::string host_address;
  std::string project;
};

RunInputs read_inputs() {
  const auto host = HOST_ADDRESS.get();
  // `Init` keeps its host as given, which may be empty or lack a scheme.
  return {.host_address = host && !host->empty() ? with_scheme(*host) : DEFAULT_SERVER_ADDRESS,
          .project = REPO_NAME.get().value_or("")};
}

// The run under way has the number `current`, or there is none when it is 0. Each run takes the
// next number, so that one which was ended can tell that it no longer counts.
struct SyncRuns {
  uint64_t current = 0;
  uint64_t last = 0;
};
constinit Global<SyncRuns> SYNC_RUNS;

void end_run(uint64_t id) {
  SYNC_RUNS.with([&](SyncRuns& runs) {
    if (runs.current == id) runs.current = 0;
  });
}

// Disconnecting stops the heartbeat, so a later run must be free to start it again.
void drop_connection() {
  grpc_client::disconnect_grpc_client();
  HEARTBEAT_MONITOR_STARTED.set(false);
}

class Run {
 public:
  Run(uint64_t id, const SyncSchedule& schedule)
      : id_(id), schedule_(schedule), inputs_(read_inputs()) {}

  void operator()() {
    const bool in_step = bring_values_in_step() && start_local_services();
    if (!is_current()) {
      log.info("Memory map request ended by a disconnect, skipping the remaining steps");
    } else if (in_step) {
      report_synchronized();
    } else {
      callbacks::invoke_request_callback("status", "Failed");
    }
    end_run(id_);
  }

 private:
  bool is_current() const {
    return SYNC_RUNS.with([&](const SyncRuns& runs) { return runs.current == id_; });
  }

  // Runs `step` unless the run has been ended. A disconnect takes a turn of `SYNC_RUNTIME` after
  // it has ended the run, so a step that touches the link and takes the turn here either comes
  // wholly before the disconnect or not at all.
  template <class Step>
  bool unless_ended(Step step) {
    return grpc_client::SYNC_RUNTIME.run([&] {
      if (!is_current()) return false;
      step();
      return true;
    });
  }

  // The steps whose failure ends the run. Each logs its own reason.
  bool bring_values_in_step() {
    if (!connect_fresh_client()) return false;
    if (!unless_ended(package::push_pending_packages)) return false;
    if (!unless_ended(flow::push_pending_flows)) return false;
    if (!is_current() || !open_shared_memory()) return false;
    auto regions = fetch_memory_regions();
    if (!regions) return false;
    return load_values(*regions);
  }

  // What follows fails only when the run has been ended.
  bool start_local_services() {
    const uint16_t port = env::read_notification_port(inputs_.project);
    if (!is_current()) return false;
    log.info("OK Using notification server port: {} (from project.env)", port);
    notification_server::start_notification_server(port);
    log.info("OK Notification server started on port {}", port);
    std::this_thread::sleep_for(schedule_.after_server_start);
    if (!is_current()) return false;
    register_endpoints(notification_server::notification_endpoint(port));
    if (!is_current()) return false;
    start_heartbeat();
    if (!is_current()) return false;
    start_hsms();
    return true;
  }

  bool connect_fresh_client() {
    Result<> connected;
    if (!unless_ended([&] {
          drop_connection();
          connected = connect();
        })) {
      return false;
    }
    if (connected) {
      log.info("OK Fresh gRPC client initialized for memory map");
      return true;
    }
    if (!is_current()) return false;
    log.error("Executed Failed Reason: gRPC client init failed - {} (server={}, repo={})",
              connected.error(), inputs_.host_address, inputs_.project);
    return false;
  }

  Result<> connect() const {
    return grpc_client::init_grpc_client(inputs_.host_address, inputs_.project,
                                         schedule_.connect_pause);
  }

  bool open_shared_memory() {
    if (memory::is_shared_memory_open()) return true;
    log.info("Shared memory map not yet open, opening now...");
    if (const auto opened = memory::open_shared_memory_map(); !opened) {
      log.error("Executed Failed Reason: shared memory map open failed - {} (repo={})",
                opened.error(), inputs_.project);
      return false;
    }
    log.info("OK Shared memory map opened successfully (deferred)");
    return true;
  }

  // A failed reconnection uses up its attempt and is only logged.
  bool reconnect(int attempt) {
    log.info("Retry attempt {}/{}", attempt, REGION_ATTEMPTS);
    log.info(" Reconnecting gRPC client before retry...");
    if (!unless_ended(drop_connection)) return false;
    std::this_thread::sleep_for(schedule_.before_reconnect);
    Result<> reconnected;
    if (!unless_ended([&] { reconnected = connect(); })) return false;
    if (!reconnected) {
      log.error("Failed to reconnect: {}", reconnected.error());
      last_error_ = reconnected.error();
      return false;
    }
    log.info("OK Reconnected successfully");
    std::this_thread::sleep_for(schedule_.after_reconnect);
    return true;
  }

  std::optional<std::vector<memory::MemoryRegion>> fetch_memory_regions() {
    for (int attempt = 1; attempt <= REGION_ATTEMPTS; ++attempt) {
      if (attempt > 1 && !reconnect(attempt)) {
        if (!is_current()) return std::nullopt;
        continue;
      }
      Result<std::vector<memory::MemoryRegion>> regions;
      if (!unless_ended([&] { regions = memory::get_memory_regions_sync(); })) return std::nullopt;
      if (regions) return *std::move(regions);
      last_error_ = regions.error();
      if (!is_current()) return std::nullopt;
      if (attempt < REGION_ATTEMPTS) {
        log.warn("⚠ Attempt {}/{} failed: {}", attempt, REGION_ATTEMPTS, last_error_);
      }
    }
    log.error("Executed Failed Reason: get_memory_regions failed after {} attempts - {}",
              REGION_ATTEMPTS, last_error_);
    return std::nullopt;
  }

  // The memory regions are loaded without a turn of `SYNC_RUNTIME`, because an empty list tells
  // the host "Failed", and a turn is no place for a host callback.
  bool load_values(const std::vector<memory::MemoryRegion>& regions) {
    if (!is_current()) return false;
    if (const auto loaded = memory::process_memory_regions(regions, package::remove_chain_items);
        !loaded) {
      return refuse("process_memory_regions", loaded.error());
    }
    if (!unless_ended([&] { package::process_memory_package_mapping(regions); })) return false;
    LibResult<> synced;
    if (!unless_ended([&] { synced = memory::sync_enum_list(); })) return false;
    if (!synced) return refuse("sync_enum_list", synced.error());
    return unless_ended([] { package::auto_call_get_methods(); });
  }

  // The reason is the run's to tell only while it counts.
  bool refuse(std::string_view step, const LibError& error) const {
    if (is_current()) log.error("Executed Failed Reason: {} failed - {}", step, error);
    return false;
  }

  void register_endpoints(const std::string& endpoint) {
    for (const std::string& package : package::collect_package_keys()) {
      register_endpoint(package, endpoint);
    }
  }

  void register_endpoint(const std::string& package, const std::string& endpoint) {
    for (int attempt = 1; attempt <= REGISTRATION_ATTEMPTS; ++attempt) {
      const auto registered =
          notification_server::register_notification_endpoint(package, endpoint);
      if (registered) {
        return log.info("OK Notification endpoint registered: {} (attempt {})", package, attempt);
      }
      log.warn("Notification endpoint register attempt {}/{} failed for '{}': {}", attempt,
               REGISTRATION_ATTEMPTS, package, registered.error());
      if (attempt < REGISTRATION_ATTEMPTS) {
        std::this_thread::sleep_for(schedule_.after_failed_registration);
      }
    }
    log.error("Failed to register notification endpoint for '{}' after {} attempts", package,
              REGISTRATION_ATTEMPTS);
  }

  void start_heartbeat() {
    if (HEARTBEAT_MONITOR_STARTED.exchange(true)) {
      return log.info("Heartbeat monitor is already started, skipping");
    }
    run_heartbeat_monitor(inputs_.project);
  }

  void start_hsms() {
    if (!hsms_client::is_gem_broadcast_active()) {
      return log.info(
          "GEM broadcast not activated (BroadCast<GEM>() not called), skipping HSMS "
          "subscriptions");
    }
    const auto address = env::load_hsms_address(inputs_.project);
    if (!address) {
      return log.info(
          "HSMS not activated: {} (this is normal if HSMS_ENV is not set or file does not exist)",
          address.error());
    }
    hsms_client::set_hsms_host(*address);
    hsms_client::start_hsms_messages_subscription(HSMS_CLIENT_ID, {"*"});
    hsms_client::start_hsms_events_subscription(HSMS_CLIENT_ID, {"*"});
    hsms_client::start_hsms_status_subscription(HSMS_CLIENT_ID, {"*"});
    log.info("OK HSMS functionality activated");
  }

  static void report_synchronized() {
    platform::write_stdout(BANNER);
    log.info("OK zoltiolib is synchronized with zolt server");
    log.diag("request_memory_map: ALL STEPS COMPLETED - sending Synchronized callback");
    callbacks::invoke_request_callback("status", "Synchronized");
  }

  const uint64_t id_;
  const SyncSchedule schedule_;
  const RunInputs inputs_;
  std::string last_error_;
};

}  // namespace

Result<> request_memory_map_from_server(SyncSchedule schedule) {
  const uint64_t id = SYNC_RUNS.with([](SyncRuns& runs) -> uint64_t {
    if (runs.current != 0) return 0;
    return runs.current = ++runs.last;
  });
  if (id == 0) {
    log.warn("Memory map request is already in progress, skipping duplicate call");
    return {};
  }
  auto spawned = spawn_thread("sync", [id, schedule] {
    try {
      Run run(id, schedule);
      run();
    } catch (...) {
      // An exception ends the run as a failed step would, so that the next "Executed" syncs again.
      report_job_failure("sync");
      const bool current = SYNC_RUNS.with([&](const SyncRuns& runs) { return runs.current == id; });
      end_run(id);
      if (current) callbacks::invoke_request_callback("status", "Failed");
    }
  });
  if (!spawned) end_run(id);
  return spawned;
}

bool sync_in_progress() {
  return SYNC_RUNS.with([](const SyncRuns& runs) { return runs.current != 0; });
}

void end_sync_run() {
  SYNC_RUNS.with([](SyncRuns& runs) { runs.current = 0; });
}

}  // namespace zolt::lifecycle
