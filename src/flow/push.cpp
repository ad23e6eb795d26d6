// The flow push and the per-step report.
#include <nlohmann/json.hpp>

#include "flow/engine.h"
#include "flow/state.h"
#include "grpc_client/publishing.h"

namespace zolt::flow {
namespace {

constexpr size_t MAX_SPEC_BYTES = 1024 * 1024;

}  // namespace

int32_t push_flow(std::string_view repo, std::string_view name, std::string_view spec) {
  log.info("[PUSH] flow (local): repo={}, name={}, spec_len={}", repo, name, spec.size());
  if (spec.size() > MAX_SPEC_BYTES) {
    log.error("[PUSH] Flow spec too large: repo={}, name={}, size={} bytes (max {})", repo, name,
              spec.size(), MAX_SPEC_BYTES);
    return FLOW_PUSH_REFUSED;
  }
  auto parsed = types::parse_flow_spec(spec);
  if (!parsed) {
    log.error("Failed to parse flow spec: {}", parsed.error());
    return FLOW_PUSH_REFUSED;
  }
  log.info("  Flow parsed: name={}, steps={}", parsed->name, parsed->steps.size());
  FlowEntry entry{.name = std::move(parsed->name),
                  .steps = std::move(parsed->steps),
                  .spec_json = std::string(spec),
                  .repo = std::string(repo)};
  // The entry that it replaces, with its steps, is freed after the lock.
  FlowEntry replaced = ENGINE.with([&](Engine& engine) {
    auto [slot, added] = engine.flows.try_emplace(std::string(name));
    return std::exchange(slot->second, std::move(entry));
  });
  log.info("OK Flow stored locally: {}", name);
  return 1;
}

void push_pending_flows() {
  struct Pending {
    std::string name;
    std::string repo;
    std::optional<std::string> spec;
  };
  const auto pending = ENGINE.with([](Engine& engine) {
    std::vector<Pending> copied;
    for (const auto& [name, entry] : engine.flows) {
      copied.push_back({name, entry.repo.value_or("default"), entry.spec_json});
    }
    return copied;
  });
  if (pending.empty()) return;
  log.info("Pushing {} pending flows to server...", pending.size());
  for (const Pending& flow : pending) {
    if (!flow.spec) {
      log.warn("Flow '{}' has no spec, skipping gRPC push", flow.name);
      continue;
    }
    if (const auto pushed = grpc_client::push_flow_sync(flow.repo, flow.name, *flow.spec);
        !pushed) {
      log.warn("Failed to push flow '{}' to server: {}", flow.name, pushed.error());
    } else {
      log.info("OK Flow pushed to server: {}", flow.name);
    }
  }
}

std::string build_step_report(std::string_view flow) {
  struct Row {
    int32_t index;
    std::string name;
    StartAndEnd times;
  };
  // Only what the report shows is copied, and never a step list.
  const std::vector<Row> rows = ENGINE.with([&](Engine& engine) {
    std::vector<Row> copied;
    const FlowEntry* entry = engine.find(flow);
    const auto* times = find_value(engine.completed_times, flow);
    if (entry == nullptr || times == nullptr) return copied;
    for (const auto& [position, pair] : *times) {
      if (position < 0 || static_cast<size_t>(position) >= entry->steps.size()) continue;
      const types::Step& step = entry->steps[static_cast<size_t>(position)];
      copied.push_back({step.IDX, step.NM, pair});
    }
    return copied;
  });
  if (rows.empty()) return "[]";
  auto report = nlohmann::ordered_json::array();
  for (const Row& row : rows) {
    report.push_back({{"Index", row.index},
                      {"Name", row.name},
                      {"Since", row.times.start},
                      {"End", row.times.end},
                      {"WatcherCompareValue", nlohmann::ordered_json::object()},
                      {"WatcherActionValue", nlohmann::ordered_json::object()}});
  }
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zolt::flow
