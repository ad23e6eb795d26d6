#include "lifecycle/sync.h"

#include <functional>
#include <thread>
#include <utility>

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
#include "platform/unwind.h"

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
// next number, so that one which was ended can tell that it no longer counts. `started_over` is the
// run that the last `InitZolt` ended, which may still tell the host "Failed"; a disconnect or the
// next run takes that from it.
struct SyncRuns {
  uint64_t current = 0;
  uint64_t last = 0;
  uint64_t started_over = 0;
};
constinit Global<SyncRuns> SYNC_RUNS;

void end_run(uint64_t id) {
  SYNC_RUNS.with([&](SyncRuns& runs) {
    if (runs.current == id) runs.current = 0;
    if (runs.started_over == id) runs.started_over = 0;
  });
}

// The one answer to whether run `id` still counts: every effect of the run asks it in the hold or
// turn that makes the effect.
bool counts(uint64_t id) {
  return SYNC_RUNS.with([&](const SyncRuns& runs) { return runs.current == id; });
}

// Whether run `id` may still tell the host that it failed.
bool may_fail(uint64_t id) {
  return SYNC_RUNS.with(
      [&](const SyncRuns& runs) { return runs.current == id || runs.started_over == id; });
}

// Stops the status stream and the heartbeat, and keeps the client until a new one has connected:
// the library is never without one on the run's account. A later run must be free to start the
// heartbeat again.
void stop_streams() {
  grpc_client::stop_link_streams();
  HEARTBEAT_MONITOR_STARTED.set(false);
}

class Run {
 public:
  Run(uint64_t id, const SyncSchedule& schedule, RunInputs inputs)
      : id_(id), schedule_(schedule), inputs_(std::move(inputs)) {}

  void operator()() {
    if (!(bring_values_in_step() && start_local_services() && report_synchronized())) {
      if (may_fail(id_)) {
        if (!counts(id_)) {
          log.info("Memory map request ended by InitZolt, skipping the remaining steps");
        }
        tell("Failed", [id = id_] { return may_fail(id); });
      } else {
        log.info("Memory map request ended by a disconnect, skipping the remaining steps");
      }
    }
    end_run(id_);
  }

 private:
  // Runs `effect` in a turn of `SYNC_RUNTIME`, unless the run has been ended. A disconnect and a
  // start-over end the run before they take a turn, so an effect either comes wholly before them
  // or not at all. Its remote calls go through the client that the run connected, for its project.
  // Lines logged in the turn reach the host after it.
  template <class Effect>
  bool unless_ended(Effect effect) {
    return grpc_client::SYNC_RUNTIME.run([&] {
      if (!counts(id_)) return false;
      std::optional<grpc_client::OwnLink> own;
      if (client_) own.emplace(*client_, inputs_.project);
      effect();
      return true;
    });
  }

  // Connects the run's own client, which replaces the shared one once it has connected. When it
  // cannot connect, the shared client stays as it was.
  Result<> connect() {
    client_.reset();
    auto connected = grpc_client::init_grpc_client(inputs_.host_address, inputs_.project,
                                                   schedule_.connect_pause);
    if (connected) client_ = grpc_client::GRPC_CLIENT.get();
    return connected;
  }

  // Logs a line of the run while it counts. False when it no longer does.
  template <class... Args>
  bool say(logger::Level level, fmt::format_string<Args...> format, Args&&... args) {
    return unless_ended([&] { log.at(level, format, std::forward<Args>(args)...); });
  }

  // The reason that ends the run as failed, told only while the run counts. Always false.
  template <class... Args>
  bool refuse(fmt::format_string<Args...> format, Args&&... args) {
    say(logger::Level::Error, format, std::forward<Args>(args)...);
    return false;
  }

  // The host hears `status` only when `still_counts` says yes once its slot is held.
  static bool tell(std::string_view status, std::function<bool()> still_counts) {
    return callbacks::invoke_request_callback_if(std::move(still_counts), "status", status);
  }
  std::function<bool()> counting() const {
    return [id = id_] { return counts(id); };
  }

  // The steps whose failure ends the run.
  bool bring_values_in_step() {
    if (!connect_fresh_client()) return false;
    if (!unless_ended(package::push_pending_packages)) return false;
    if (!unless_ended(flow::push_pending_flows)) return false;
    if (!open_shared_memory()) return false;
    auto regions = fetch_memory_regions();
    if (!regions) return false;
    return load_values(*regions);
  }

  // What follows fails only when the run has been ended.
  bool start_local_services() {
    const uint16_t port = env::read_notification_port(inputs_.project);
    if (!say(logger::Level::Info, "OK Using notification server port: {} (from project.env)",
             port)) {
      return false;
    }
    if (!unless_ended([&] {
          notification_server::start_notification_server(port);
          log.info("OK Notification server started on port {}", port);
        })) {
      return false;
    }
    std::this_thread::sleep_for(schedule_.after_server_start);
    if (!register_endpoints(notification_server::notification_endpoint(port))) return false;
    if (!start_heartbeat()) return false;
    return unless_ended([&] { start_hsms(); });
  }

  bool connect_fresh_client() {
    Result<> connected;
    if (!unless_ended([&] {
          stop_streams();
          connected = connect();
        })) {
      return false;
    }
    if (connected)
      return say(logger::Level::Info, "OK Fresh gRPC client initialized for memory map");
    return refuse("Executed Failed Reason: gRPC client init failed - {} (server={}, repo={})",
                  connected.error(), inputs_.host_address, inputs_.project);
  }

  bool open_shared_memory() {
    bool open = false;
    if (!unless_ended([&] { open = memory::is_shared_memory_open(); })) return false;
    if (open) return true;
    if (!say(logger::Level::Info, "Shared memory map not yet open, opening now...")) return false;
    LibResult<> opened;
    if (!unless_ended([&] { opened = memory::open_shared_memory_map(); })) return false;
    if (!opened) {
      return refuse("Executed Failed Reason: shared memory map open failed - {} (repo={})",
                    opened.error(), inputs_.project);
    }
    return say(logger::Level::Info, "OK Shared memory map opened successfully (deferred)");
  }

  // A failed reconnection uses up its attempt and is only logged.
  bool reconnect(int attempt) {
    if (!say(logger::Level::Info, "Retry attempt {}/{}", attempt, REGION_ATTEMPTS) ||
        !say(logger::Level::Info, " Reconnecting gRPC client before retry...") ||
        !unless_ended([&] {
          stop_streams();
          client_.reset();
        })) {
      return false;
    }
    std::this_thread::sleep_for(schedule_.before_reconnect);
    Result<> reconnected;
    if (!unless_ended([&] { reconnected = connect(); })) return false;
    if (!reconnected) {
      last_error_ = reconnected.error();
      say(logger::Level::Error, "Failed to reconnect: {}", reconnected.error());
      return false;
    }
    if (!say(logger::Level::Info, "OK Reconnected successfully")) return false;
    std::this_thread::sleep_for(schedule_.after_reconnect);
    return true;
  }

  std::optional<std::vector<memory::MemoryRegion>> fetch_memory_regions() {
    for (int attempt = 1; attempt <= REGION_ATTEMPTS; ++attempt) {
      if (attempt > 1 && !reconnect(attempt)) {
        if (!counts(id_)) return std::nullopt;
        continue;
      }
      Result<std::vector<memory::MemoryRegion>> regions;
      if (!unless_ended([&] { regions = memory::get_memory_regions_sync(); })) return std::nullopt;
      if (regions) return *std::move(regions);
      last_error_ = regions.error();
      if (attempt < REGION_ATTEMPTS && !say(logger::Level::Warn, "⚠ Attempt {}/{} failed: {}",
                                            attempt, REGION_ATTEMPTS, last_error_)) {
        return std::nullopt;
      }
    }
    refuse("Executed Failed Reason: get_memory_regions failed after {} attempts - {}",
           REGION_ATTEMPTS, last_error_);
    return std::nullopt;
  }

  // A load that stores nothing tells the host "Failed" of its own, before the run's last word, and
  // like it only while the run counts once the slot is held: a disconnect from a line of the load
  // silences it.
  bool load_values(const std::vector<memory::MemoryRegion>& regions) {
    LibResult<> loaded;
    if (!unless_ended([&] {
          loaded = memory::process_memory_regions(regions, package::remove_chain_items);
        })) {
      return false;
    }
    if (!loaded) {
      tell("Failed", counting());
      return refuse("Executed Failed Reason: {} failed - {}", "process_memory_regions",
                    loaded.error());
    }
    if (!unless_ended([&] { package::process_memory_package_mapping(regions); })) return false;
    LibResult<> synced;
    if (!unless_ended([&] { synced = memory::sync_enum_list(); })) return false;
    if (!synced) {
      return refuse("Executed Failed Reason: {} failed - {}", "sync_enum_list", synced.error());
    }
    return unless_ended([] { package::auto_call_get_methods(); });
  }

  // Registration takes no turn: each attempt asks whether the run still counts before it begins.
  // It goes to the run's own address, whatever `SetHost` has stored since.
  bool register_endpoints(const std::string& endpoint) {
    for (const std::string& package : package::collect_package_keys()) {
      if (!register_endpoint(package, endpoint)) return false;
    }
    return counts(id_);
  }

  bool register_endpoint(const std::string& package, const std::string& endpoint) {
    for (int attempt = 1; attempt <= REGISTRATION_ATTEMPTS; ++attempt) {
      if (!counts(id_)) return false;
      const auto registered = notification_server::register_notification_endpoint(
          inputs_.host_address, package, endpoint);
      if (registered) {
        return say(logger::Level::Info, "OK Notification endpoint registered: {} (attempt {})",
                   package, attempt);
      }
      if (!say(logger::Level::Warn,
               "Notification endpoint register attempt {}/{} failed for '{}': {}", attempt,
               REGISTRATION_ATTEMPTS, package, registered.error())) {
        return false;
      }
      if (attempt < REGISTRATION_ATTEMPTS) {
        std::this_thread::sleep_for(schedule_.after_failed_registration);
      }
    }
    return say(logger::Level::Error,
               "Failed to register notification endpoint for '{}' after {} attempts", package,
               REGISTRATION_ATTEMPTS);
  }

  // A heartbeat that cannot start tells the host "Failed", and the run goes on.
  bool start_heartbeat() {
    std::optional<Result<>> started;
    if (!unless_ended([&] {
          if (HEARTBEAT_MONITOR_STARTED.exchange(true)) {
            return log.info("Heartbeat monitor is already started, skipping");
          }
          started = run_heartbeat_monitor(inputs_.host_address, inputs_.project);
        })) {
      return false;
    }
    if (started && !*started) tell("Failed", counting());
    return counts(id_);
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

  bool report_synchronized() {
    return unless_ended([] {
             platform::write_stdout(BANNER);
             log.info("OK zoltiolib is synchronized with zolt server");
             log.diag("request_memory_map: ALL STEPS COMPLETED - sending Synchronized callback");
           }) &&
           tell("Synchronized", counting());
  }

  const uint64_t id_;
  const SyncSchedule schedule_;
  const RunInputs inputs_;
  std::optional<grpc_client::ZoltServiceClient> client_;  // as the run connected it
  std::string last_error_;
};

}  // namespace

Result<> request_memory_map_from_server(SyncSchedule schedule, std::optional<uint64_t> link) {
  constexpr uint64_t RUNNING = 0;
  constexpr uint64_t LINK_ENDED = UINT64_MAX;
  // The link is asked in the hold that starts the run: a disconnect ends the link before it ends
  // the run under way. The inputs are copied in it too, which a start-over stores its project in.
  RunInputs inputs;
  const uint64_t id = SYNC_RUNS.with([&](SyncRuns& runs) -> uint64_t {
    if (link && grpc_client::host_link() != *link) return LINK_ENDED;
    if (runs.current != 0) return RUNNING;
    runs.started_over = 0;
    inputs = read_inputs();
    return runs.current = ++runs.last;
  });
  if (id == LINK_ENDED) {
    log.info("Memory map request ended by a disconnect, skipping the remaining steps");
    return {};
  }
  if (id == RUNNING) {
    log.warn("Memory map request is already in progress, skipping duplicate call");
    return {};
  }
  auto spawned = spawn_thread("sync", [id, schedule, inputs = std::move(inputs)]() mutable {
    try {
      Run run(id, schedule, std::move(inputs));
      run();
    } catch (...) {
      platform::pass_thread_end();
      // An exception ends the run as a failed step would, so that the next "Executed" syncs again,
      // and its "Failed" is asked again once the slot is held, as every status of a run is.
      report_job_failure("sync");
      callbacks::invoke_request_callback_if([id] { return counts(id); }, "status", "Failed");
      end_run(id);
    }
  });
  if (!spawned) end_run(id);
  return spawned;
}

bool sync_in_progress() {
  return SYNC_RUNS.with([](const SyncRuns& runs) { return runs.current != 0; });
}

void end_sync_run() {
  SYNC_RUNS.with([](SyncRuns& runs) {
    runs.started_over = 0;
    runs.current = 0;
  });
}

void start_over_sync(const std::string& project) {
  SYNC_RUNS.with([&](SyncRuns& runs) {
    runs.started_over = runs.current;
    runs.current = 0;
    REPO_NAME.set(project);
  });
}

}  // namespace zolt::lifecycle
