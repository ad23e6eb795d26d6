// The loggers under which the host writes its own lines. Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "logger/log.h"

namespace zolt::logger {

inline constexpr int32_t LOGGER_FAILED = -26;

// Both return 0 or `LOGGER_FAILED`, and replace a logger of the same name.
// This one also sets the application log up, and its lines become log events.
int32_t new_logger(std::string_view name);
// The lines of this one go to hourly files in `folder`.
int32_t new_logger_with_path(std::string_view name, std::string_view folder);

// The level of a host's level code.
Level level_of_code(int32_t code);

// Both do nothing for an unknown logger. A line that a logger with a folder cannot write is lost,
// and the first since the logger was registered says so at ERROR.
void write_log(std::string_view name, std::string_view text, Level level);
void write_json_log(std::string_view name, std::string_view text, std::string_view json,
                    Level level);

size_t logger_count();

}  // namespace zolt::logger
