// Controllers, clearing the flow table, inner flows, recovery and the table counts.
#include <vector>

#include "flow/engine.h"
#include "flow/internal.h"
#include "flow/state.h"

namespace zolt::flow {

using enum StatusKind;

// Controllers.

int32_t abort_controller_flows(std::string_view controller, std::string_view context) {
  struct Selected {
    std::string name;
    Run run;
  };
  const auto selected = ENGINE.with([&](Engine& engine) {
    std::vector<Selected> executing;
    for (const auto& [name, entry] : engine.flows) {
      std::string_view own;
      if (controller_of(name, own) && own == controller && entry.status.is(Executing)) {
        executing.push_back({name, entry.run});
      }
    }
    return executing;
  });
  int32_t count = 0;
  for (const auto& [name, run] : selected) {
    log.info("try to abort flow: flow={}, controller={}", name, controller);
    // The run that was selected is canceled while it still executes; one that has stopped, ended
    // or given way to another since (also from inside that line) is left as it is.
    const int32_t canceled = set_flow_status_if(
        name, FlowStatus{.kind = Canceled}.code(),
        [&](Engine& engine, Lines&) {
          const FlowEntry* entry = engine.in_run(name, run);
          return entry != nullptr && entry->status.is(Executing);
        },
        context);
    count += canceled == 1;
  }
  if (count > 0) {
    log.info("Aborted {} flow(s) for controller={}", count, controller);
  } else {
    ZOLT_DEBUG("No executing flows found for controller={}", controller);
  }
  return count;
}

int32_t lock_controller(std::string_view controller, std::string_view context) {
  // Locked first, so that no start comes in between, also from a flow-issue callback.
  ENGINE.with([&](Engine& engine) { engine.controller_locks.emplace(controller); });
  const int32_t aborted = abort_controller_flows(controller, context);
  log.info("Controller locked: controller={}, aborted={}", controller, aborted);
  return aborted;
}

int32_t release_controller(std::string_view controller) {
  const bool was_locked = ENGINE.with([&](Engine& engine) {
    const auto found = engine.controller_locks.find(controller);
    if (found == engine.controller_locks.end()) return false;
    engine.controller_locks.erase(found);
    return true;
  });
  if (!was_locked) {
    ZOLT_DEBUG("Controller release no-op (was not locked): controller={}", controller);
    return 0;
  }
  log.info("Controller released: controller={}", controller);
  return 1;
}

// Clearing, inner flows and recovery.

int32_t clear_flow_data(std::string_view repo) {
  // The entries, with their step lists, are freed after the lock.
  const TextMap<FlowEntry> dropped = ENGINE.with([](Engine& engine) {
    engine.trace_ids.clear();
    engine.gantt_event_ids.clear();
    engine.start_times.clear();
    engine.completed_times.clear();
    engine.completion_flags.clear();
    engine.states.clear();
    engine.task_ids.clear();
    engine.finished_sent.clear();
    engine.occurred_sent.clear();
    // A holder of a lock keeps it until it releases it; the next flow of the name gets a new one.
    engine.locks.clear();
    return std::exchange(engine.flows, {});
  });
  log.info("Cleared all flow data in repo: {}", repo);
  return 1;
}

int32_t init_inner_flow(std::string_view repo, std::string_view flow, int32_t size) {
  log.info("InitInnerFlow: repo={}, flow={}, sz={}", repo, flow, size);
  const bool found = ENGINE.with([&](Engine& engine) { return engine.find(flow) != nullptr; });
  if (!found) {
    log.error("Flow not found: {}", flow);
    return -1;
  }
  log.info("Initialized inner flow: {} with size: {}", flow, size != 0 ? size : 1024);
  return 1;
}

Result<> recover_flow_states(const std::optional<std::string>& repo) {
  log.info("[RECOVERY] Starting flow state recovery from vask...");
  if (!repo) log.warn("[RECOVERY] REPO_NAME not set, using default 'default'");
  log.info("Flow state database will be accessed via gRPC (project: {})", repo.value_or("default"));
  log.warn("[RECOVERY] Failed to load flow statuses: {}. Continuing without recovery.",
           "Database access should go through gRPC to zolt server. Direct database access is not "
           "allowed.");
  return {};
}

FlowCounts flow_counts() {
  return ENGINE.with([](Engine& engine) {
    return FlowCounts{
        .flows = engine.flows.size(),
        .trace_ids = engine.trace_ids.size(),
        .step_execution_times = engine.start_times.size(),
        .step_execution_states = engine.states.size(),
        .completed_step_times = engine.completed_times.size(),
        .step_gantt_event_ids = engine.gantt_event_ids.size(),
        .task_ids = engine.task_ids.size(),
    };
  });
}

}  // namespace zolt::flow
