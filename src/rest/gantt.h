// Gantt-chart events on the server's REST interface, which lies at the gRPC address with port
// 50000 replaced by 8000. Blocking, safe from any thread, and not serialised: requests run side by
// side over kept-alive connections, each within `GANTT_LIMIT`. Nothing is retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rest/http_client.h"

namespace zolt::rest {

inline constexpr Duration GANTT_LIMIT = std::chrono::seconds(5);

// The colours of a step's bar while it runs, and once it is complete.
inline constexpr std::string_view STEP_EVENT_COLOR = "#f59e0b";
inline constexpr std::string_view STEP_EVENT_BG_COLOR = "#fef3c7";
inline constexpr std::string_view COMPLETE_EVENT_COLOR = "#10b981";
inline constexpr std::string_view COMPLETE_EVENT_BG_COLOR = "#d1fae5";

// One bar. Times are milliseconds since the Unix epoch; a `trace_id` of 0 belongs to no flow run.
struct GanttEvent {
  std::string name;
  int64_t start = 0;
  int64_t end = 0;
  int32_t progress = 0;
  std::string event_type = "task";
  std::string color;
  std::string bg_color;
  uint64_t trace_id = 0;

  // The bar of a step that begins now: "press.load - Step 2 (clamp)".
  static GanttEvent for_step(std::string_view flow, int32_t index, std::string_view step,
                             uint64_t trace_id, int64_t now_ms);
};

// The process's client, made on first use, with `GANTT_LIMIT`.
const HttpClient& gantt_http_client();

// The REST base of a gRPC address: every ":50000" becomes ":8000".
std::string grpc_to_rest_address(std::string_view address);

// Creates the event. Returns its id; 0 when the server accepted it but gave no usable id; -1 when
// there is no server address, no answer, or a status outside 2xx.
int64_t register_gantt_event_internal(const GanttEvent& event,
                                      const HttpClient& client = gantt_http_client());

// The body that stores an event, as the server gave it, with `progress` and `end_ms`; nothing when
// the server's body is no JSON.
std::optional<std::string> updated_gantt_event(std::string_view stored_body, int32_t progress,
                                               int64_t end_ms);

// Reads the event back and stores it with `progress` and the current time as its end; from 100 on
// it takes the colours of completion. True when the server accepted the change.
bool update_gantt_event_progress(int64_t event_id, int32_t progress,
                                 const HttpClient& client = gantt_http_client());

}  // namespace zolt::rest
