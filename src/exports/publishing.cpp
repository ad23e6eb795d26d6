#include "grpc_client/publishing.h"
#include "exports/frame.h"
#include "flow/engine.h"
#include "rest/gantt.h"
#include "rest/repository.h"

namespace zolt::exports {
namespace {

constexpr std::string_view DEFAULT_EVENT_COLOR = "#3b82f6";
constexpr std::string_view DEFAULT_EVENT_BG_COLOR = "#dbeafe";

std::string or_default(const char* text, std::string_view otherwise) {
  std::string read = read_c_text(text);
  return read.empty() ? std::string(otherwise) : read;
}

// A name such as "press.load - Step 2 (clamp)" belongs to the flow before its first " - ".
uint64_t trace_id_of_event(std::string_view name) {
  const size_t end = name.find(" - ");
  return end == std::string_view::npos ? 0 : flow::get_flow_trace_id(name.substr(0, end));
}

}  // namespace

extern "C" {

int32_t PushRepo(const char* root, const char* /*unused*/, const char* version) try {
  const std::string directory = read_c_text(root);
  const std::string version_text = read_c_text(version);
  const rest::PushOutcome outcome = rest::push_repo(directory, version_text);
  set_last_push_error(outcome.error);
  return outcome.code;
} catch (...) {
  platform::pass_thread_end();
  return push_failure("PushRepo", -1);
}

const char* GetRepoVersion(const char* repository) try {
  return write_return_buffer(rest::get_repo_version(read_c_text(repository)));
} catch (...) {
  platform::pass_thread_end();
  return export_failure<const char*>("GetRepoVersion", nullptr);
}

int32_t UpdatedEvent(const char* task_id, const char* category, int32_t status,
                     const char* details) try {
  const std::string task = read_c_text(task_id);
  const std::string category_text = read_c_text(category);
  const std::string details_text = read_c_text(details);
  if (const auto sent = grpc_client::updated_event_sync(task, category_text, status, details_text);
      !sent) {
    log.error("[UpdatedEvent] Failed to update event: {}", sent.error());
    return -1;
  }
  return 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("UpdatedEvent", -1);
}

int32_t GantEventRegistryFunc(const char* name, int64_t start, int64_t end, int32_t progress,
                              const char* event_type, const char* color, const char* bg_color) try {
  rest::GanttEvent event{
      .name = read_c_text(name),
      .start = start,
      .end = end,
      .progress = progress,
      .event_type = or_default(event_type, "task"),
      .color = or_default(color, DEFAULT_EVENT_COLOR),
      .bg_color = or_default(bg_color, DEFAULT_EVENT_BG_COLOR),
  };
  event.trace_id = trace_id_of_event(event.name);
  return rest::register_gantt_event_internal(event) < 0 ? -1 : 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GantEventRegistryFunc", -1);
}

}  // extern "C"
}  // namespace zolt::exports
