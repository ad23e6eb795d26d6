#include "logger/csv_logs.h"

#include <mutex>

#include "base/clock.h"
#include "base/guarded.h"
#include "logger/log.h"
#include "logger/log_folder.h"

namespace zolt::logger {
namespace {

// Two first rows of a file must not both write its header.
constinit Lazy<std::mutex> CSV_FILES;

void append_row(const Path& file, std::string_view header, const LocalTime& time,
                std::initializer_list<std::string_view> fields) {
  std::string row = time.time_of_day();
  for (const auto field : fields) row.append(",").append(escape_csv_field(field));
  row.push_back('\n');

  const std::lock_guard lock(*CSV_FILES);
  if (!platform::path_exists(file)) row.insert(0, header);
  platform::write_file(file, row, platform::File::Mode::Append);
}

std::string step_info(int32_t index, std::string_view name) {
  return fmt::format("Step {} ({})", index, name);
}

}  // namespace

std::string escape_csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char byte : text) quoted.append(byte == '"' ? 2 : 1, byte);
  return quoted + '"';
}

void write_flow_log(std::string_view project, std::string_view flow, std::string_view category,
                    std::string_view step_info, std::string_view status, std::string_view spend,
                    std::string_view message) {
  const Path folder =
      logs_folder() / "flows" / platform::to_path(project) / platform::to_path(flow);
  if (const auto created = create_log_folder(folder, {project, flow}); !created) {
    return log.warn("Failed to create flow log directory for {}: {}", flow, created.error());
  }
  const LocalTime time;
  append_row(folder / time.format("flow.log.%Y-%m-%d"),
             "Timestamp,Category,Step Info,Status,Spend (ms),Message\n", time,
             {category, step_info, status, spend, message});
}

void write_step_log(std::string_view project, std::string_view flow, int32_t step_index,
                    std::string_view step_name, int64_t start_ms, int64_t end_ms,
                    int64_t duration_ms) {
  if (duration_ms > 0) {
    write_flow_log(project, flow, "STEP", step_name, "DONE", fmt::format("{}(ms)", duration_ms),
                   fmt::format("{} , {}", start_ms, end_ms));
  } else {
    write_flow_log(project, flow, "STEP", step_info(step_index, step_name), "START", "-", "-");
  }
}

void write_step_alert_log(std::string_view project, std::string_view flow, int32_t step_index,
                          std::string_view step_name, std::string_view alert) {
  write_flow_log(project, flow, "STEP", step_info(step_index, step_name), "ALERT", "-", alert);
}

void write_benchmark_log(std::string_view package, uint64_t calls_per_minute, uint64_t total) {
  const Path folder = logs_folder() / "app" / "benchmark";
  if (const auto created = create_log_folder(folder, {}); !created) {
    return log.warn("Failed to create benchmark log directory: {}", created.error());
  }
  const LocalTime time;
  // The year is cut here because compilers warn of "%y".
  append_row(folder / ("app_bench_" + time.format("%Y_%m_%d_%H").substr(2)),
             "Timestamp,Package,Calls/min,Total\n", time,
             {package, std::to_string(calls_per_minute), std::to_string(total)});
}

}  // namespace zolt::logger
