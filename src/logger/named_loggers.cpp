#include "logger/named_loggers.h"

#include <atomic>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/text_map.h"
#include "logger/csv_logs.h"
#include "logger/log_folder.h"
#include "platform/process.h"

namespace zolt::logger {
namespace {

// A logger's own folder, and whether a line failed to reach its files since it was registered.
struct LoggerFolder {
  explicit LoggerFolder(Path path) : path(std::move(path)) {}

  const Path path;
  std::atomic<bool> failed = false;
};

struct LoggerEntry {
  std::shared_ptr<LoggerFolder> folder;  // null for a logger whose lines are log events
};

constinit Global<TextMap<LoggerEntry>> LOGGERS;

int32_t register_logger(std::string_view name, LoggerEntry entry) {
  LOGGERS.with([&](auto& loggers) { loggers[std::string(name)] = std::move(entry); });
  return 0;
}

std::optional<LoggerEntry> find_logger(std::string_view name) {
  return LOGGERS.with([&](const auto& loggers) {
    const LoggerEntry* entry = find_value(loggers, name);
    return entry != nullptr ? std::optional(*entry) : std::nullopt;
  });
}

// "2024-05-01-13.pumps.log" for the logger pumps.
std::string logger_file_name(const LocalTime& time, std::string_view name) {
  return fmt::format("{}.{}.log", time.format("%Y-%m-%d-%H"), name);
}

// The logger's name is one part of its files' names, which must be portable themselves.
Result<> create_logger_folder(const Path& folder, std::string_view name) {
  if (!is_portable_name(logger_file_name(LocalTime(), name))) return fail("invalid name");
  return create_log_folder(folder, {name});
}

}  // namespace

int32_t new_logger(std::string_view name) {
  // Only the first name becomes a folder, but the answer should not depend on the order of calls.
  if (!init_tracing(name) || !is_safe_log_name(name)) return LOGGER_FAILED;
  return register_logger(name, {});
}

int32_t new_logger_with_path(std::string_view name, std::string_view folder) {
  Path path = platform::to_path(folder);
  if (const auto created = create_logger_folder(path, name); !created) {
    write_stderr_line(fmt::format("[zoltiolibx64] Failed to create log directory '{}': {}", folder,
                                  created.error()));
    return LOGGER_FAILED;
  }
  return register_logger(name, {std::make_shared<LoggerFolder>(std::move(path))});
}

Level level_of_code(int32_t code) {
  switch (code) {
    case 1: return Level::Error;
    case 2: return Level::Warn;
    case 3: return Level::Debug;
    default: return Level::Info;
  }
}

void write_log(std::string_view name, std::string_view text, Level level) {
  const auto entry = find_logger(name);
  if (!entry) return;
  if (!entry->folder) return log.at(level, "{} {}", name, text);

  // One appending write, so the lines of several threads need no lock to stay whole.
  const LocalTime time;
  const Path file = entry->folder->path / platform::to_path(logger_file_name(time, name));
  const auto written = platform::write_file(
      file,
      fmt::format("{},{},{}\n", time.time_of_day(), level_name(level), escape_csv_field(text)),
      platform::File::Mode::Append);
  // Said once, since a folder that is gone or a full disk would fail every line after it too.
  if (!written && !entry->folder->failed.exchange(true)) {
    log.error("Failed to write to log file '{}' of logger {}: {} (later failures of it go unsaid)",
              platform::to_text(file), name, platform::os_error_text(written.error()));
  }
}

void write_json_log(std::string_view name, std::string_view text, std::string_view json,
                    Level level) {
  if (find_logger(name)) log.at(level, "{} {} {}", name, text, json);
}

size_t logger_count() {
  return LOGGERS.with([](const auto& loggers) { return loggers.size(); });
}

}  // namespace zolt::logger
