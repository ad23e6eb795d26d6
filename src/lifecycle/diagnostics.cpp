#include "lifecycle/diagnostics.h"

#include <atomic>

#include "base/folders.h"
#include "base/text.h"
#include "flow/engine.h"
#include "grpc_client/link.h"
#include "logger/log.h"
#include "logger/named_loggers.h"
#include "memory/storage.h"
#include "model/bindings.h"
#include "package/registry.h"
#include "platform/process.h"

namespace zolt::lifecycle {
namespace {

constinit std::atomic<bool> PROFILING_ENABLED = false;

Path profile_output_folder() {
  auto base = env_path("LOCALAPPDATA");
  if (!base) base = env_path("USERPROFILE");
  return base.value_or(".") / "zolt" / "logs" / "app" / "profile";
}

}  // namespace

bool enable_profiling() {
  log.info("EnableProfiling");
  const Path folder = profile_output_folder();
  if (const auto created = platform::create_folders(folder); !created) {
    log.error("Failed to create profile directory: {}", platform::error_text(created.error()));
    return false;
  }
  PROFILING_ENABLED = true;
  log.info("Profiling enabled, profile directory: {}", debug_quoted(platform::to_text(folder)));
  return true;
}

void disable_profiling() {
  log.info("DisableProfiling");
  PROFILING_ENABLED = false;
}

std::string log_memory_usage() {
  const auto counters = platform::memory_counters();
  if (!counters) {
    log.info("Memory info unavailable");
    return "Memory info unavailable";
  }
  std::string text = fmt::format("WorkingSet={}KB PagefileUsage={}KB PeakWorkingSet={}KB",
                                 counters->working_set / 1024, counters->pagefile_usage / 1024,
                                 counters->peak_working_set / 1024);
  log.info("Memory usage: {}", text);
  return text;
}

std::string global_state_report() {
  std::string report;
  const auto add = [&](std::string_view member, auto value) {
    report += fmt::format("{}\"{}\":{}", report.empty() ? '{' : ',', member, value);
  };
  const auto flows = flow::flow_counts();
  add("flows", flows.flows);
  add("flow_trace_ids", flows.trace_ids);
  add("step_execution_times", flows.step_execution_times);
  add("step_execution_states", flows.step_execution_states);
  add("completed_step_times", flows.completed_step_times);
  add("step_gantt_event_ids", flows.step_gantt_event_ids);
  add("flow_task_ids", flows.task_ids);
  add("grpc_client_connected", grpc_client::GRPC_CLIENT.get().has_value());
  add("model_binding_cache", model::cached_binding_count());
  add("packages", package::package_count());
  add("memory_groups", memory::memory_group_count());
  add("loggers", logger::logger_count());
  return report + '}';
}

}  // namespace zolt::lifecycle
