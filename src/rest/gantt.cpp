#include "rest/gantt.h"

#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "grpc_client/link.h"
#include "logger/log.h"
#include "types/json_reader.h"

namespace zolt::rest {
namespace {

using types::JsonField;

constexpr std::string_view EVENTS_PATH = "/api/v1/gantt/events";

constinit Lazy<HttpClient> GANTT_HTTP_CLIENT([] { return HttpClient(GANTT_LIMIT); });

// The REST base of `SERVER_ADDR`, or nothing after logging why, in the words of `caller`.
std::optional<std::string> rest_base(std::string_view caller) {
  const auto address = grpc_client::SERVER_ADDR.get();
  if (!address) {
    log.error("{}: SERVER_ADDR not initialized", caller);
    return std::nullopt;
  }
  return grpc_to_rest_address(*address);
}

std::string text_or(const JsonField& field, std::string_view otherwise) {
  return field.is_text() ? field.value : std::string(otherwise);
}

// The keys in the order that the server shows them. `trace_id` is null when it is nothing.
std::string to_json(const GanttEvent& event, std::optional<uint64_t> trace_id) {
  std::string out = R"({"name":)";
  append_json_string(out, event.name);
  fmt::format_to(std::back_inserter(out), R"(,"start":{},"end":{},"progress":{},"event_type":)",
                 event.start, event.end, event.progress);
  append_json_string(out, event.event_type);
  out += R"(,"color":)";
  append_json_string(out, event.color);
  out += R"(,"bg_color":)";
  append_json_string(out, event.bg_color);
  out += R"(,"trace_id":)";
  out += trace_id ? std::to_string(*trace_id) : "null";
  out += '}';
  return out;
}

std::string event_url(const std::string& base, int64_t event_id) {
  return fmt::format("{}{}/{}", base, EVENTS_PATH, event_id);
}

}  // namespace

GanttEvent GanttEvent::for_step(std::string_view flow, int32_t index, std::string_view step,
                                uint64_t trace_id, int64_t now_ms) {
  return {
      .name = fmt::format("{} - Step {} ({})", flow, index, step),
      .start = now_ms,
      .end = now_ms,
      .color = std::string(STEP_EVENT_COLOR),
      .bg_color = std::string(STEP_EVENT_BG_COLOR),
      .trace_id = trace_id,
  };
}

const HttpClient& gantt_http_client() { return *GANTT_HTTP_CLIENT; }

std::string grpc_to_rest_address(std::string_view address) {
  constexpr std::string_view GRPC_PORT = ":50000";
  std::string base;
  for (size_t found; (found = address.find(GRPC_PORT)) != std::string_view::npos;) {
    base.append(address.substr(0, found)).append(":8000");
    address.remove_prefix(found + GRPC_PORT.size());
  }
  return base.append(address);
}

std::optional<std::string> updated_gantt_event(std::string_view stored_body, int32_t progress,
                                               int64_t end_ms) {
  constexpr std::string_view NAMES[] = {"name",  "start",    "event_type",
                                        "color", "bg_color", "trace_id"};
  JsonField stored[std::size(NAMES)];
  if (!types::read_json_fields(stored_body, NAMES, stored)) return std::nullopt;
  const auto& [name, start, event_type, color, bg_color, trace_id] = stored;

  const bool complete = progress >= 100;
  const GanttEvent updated{
      .name = text_or(name, "Unknown"),
      .start = start.as_int64().value_or(0),
      .end = end_ms,
      .progress = progress,
      .event_type = text_or(event_type, "task"),
      .color = complete ? std::string(COMPLETE_EVENT_COLOR) : text_or(color, STEP_EVENT_COLOR),
      .bg_color =
          complete ? std::string(COMPLETE_EVENT_BG_COLOR) : text_or(bg_color, STEP_EVENT_BG_COLOR),
  };
  return to_json(updated, trace_id.as_uint64());
}

int64_t register_gantt_event_internal(const GanttEvent& event, const HttpClient& client) {
  const auto base = rest_base("register_gantt_event_internal");
  if (!base) return -1;
  const auto answer = client.post(*base + std::string(EVENTS_PATH), to_json(event, event.trace_id));
  if (!answer || !answer->ok()) return -1;
  constexpr std::string_view NAMES[] = {"id"};
  JsonField id;
  if (!answer->complete || !types::read_json_fields(answer->body, NAMES, {&id, 1})) return 0;
  return id.as_int64().value_or(0);
}

bool update_gantt_event_progress(int64_t event_id, int32_t progress, const HttpClient& client) {
  const int64_t end = now_ms();
  const auto base = rest_base("update_gantt_event_progress");
  if (!base) return false;
  const std::string url = event_url(*base, event_id);
  const auto answer = client.get(url);
  if (!answer || !answer->ok()) return false;
  const auto body =
      answer->complete ? updated_gantt_event(answer->body, progress, end) : std::nullopt;
  if (!body) return false;
  const auto written = client.put(url, *body);
  return written && written->ok();
}

}  // namespace zolt::rest
