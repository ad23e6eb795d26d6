// The daily CSV log of each flow and the hourly benchmark log. Each row is opened, written and
// closed on the calling thread. A failure loses the row; only a missing folder is logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolt::logger {

// `text`, quoted when it holds a comma, a double quote or a line break.
std::string escape_csv_field(std::string_view text);

void write_flow_log(std::string_view project, std::string_view flow, std::string_view category,
                    std::string_view step_info, std::string_view status, std::string_view spend,
                    std::string_view message);

// A "DONE" row for a positive duration, otherwise a "START" row.
void write_step_log(std::string_view project, std::string_view flow, int32_t step_index,
                    std::string_view step_name, int64_t start_ms, int64_t end_ms,
                    int64_t duration_ms);

void write_step_alert_log(std::string_view project, std::string_view flow, int32_t step_index,
                          std::string_view step_name, std::string_view alert);

void write_benchmark_log(std::string_view package, uint64_t calls_per_minute, uint64_t total);

}  // namespace zolt::logger
