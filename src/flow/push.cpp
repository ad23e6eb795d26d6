// The flow push: into the table, and from there to the server once it is synchronised.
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
  // The entry that it replaces, with its steps, is freed after the lock. The push ends the old
  // entry's life: the records of its runs go, and the new entry's run is one that no work of the
  // old one carries.
  FlowEntry replaced = ENGINE.with([&](Engine& engine) {
    engine.renew_run(entry);
    engine.drop_run_records(name);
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

}  // namespace zolt::flow
