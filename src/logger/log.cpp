#include "logger/log.h"

#include "base/clock.h"
#include "base/guarded.h"
#include "base/text.h"
#include "base/workers.h"
#include "callbacks/callbacks.h"
#include "logger/application_log.h"
#include "logger/log_folder.h"
#include "platform/process.h"
#include "platform/unwind.h"

namespace zolt::logger {
namespace {

constexpr std::string_view LEVEL_NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};

constinit Global<bool> LOGGING_INITIALIZED;
// Written once, before `THRESHOLD` lets the first event through, and never destroyed.
constinit NonBlockingWriter* APPLICATION_LOG = nullptr;

// The level that ZOLT_LOG names; INFO when it is unset or empty, and when it names none, which
// `unknown` then holds as it was given.
Level configured_threshold(std::string& unknown) {
  const std::string given = env_text("ZOLT_LOG").value_or("");
  const std::string word = to_upper(trim(given));
  if (word.empty()) return Level::Info;
  for (size_t level = 0; level < std::size(LEVEL_NAMES); ++level) {
    if (word == LEVEL_NAMES[level]) return static_cast<Level>(level);
  }
  unknown = given;
  return Level::Info;
}

void log_job_failure(std::string_view job, std::string_view reason) {
  try {
    log.error("{} job failed: {}", job, reason);
  } catch (...) {
    platform::pass_thread_end();
  }
}

// `unknown` is set to what ZOLT_LOG held when it names no level, for the caller to warn of once the
// set-up's lock is released: the host hears that line and may call `NewLogger` from its callback.
Result<> init_tracing_subscriber(std::string_view name, std::string& unknown) {
  platform::use_utf8_console();
  const Path folder = logs_folder() / "app" / platform::to_path(name);
  log.diag("init_tracing_subscriber: log_dir={}", platform::to_text(folder));
  if (auto created = create_log_folder(folder, {name}); !created) {
    log.diag("failed to create the log directory: {}", created.error());
    return created;
  }
  log.diag("log directory created");

  LocalRollingFileAppender appender(folder, now_ms());
  if (!appender.open_failure().empty()) {
    log.diag("application log file not opened: {}", appender.open_failure());
  }
  log.diag("LocalRollingFileAppender created");
  APPLICATION_LOG = new NonBlockingWriter(std::move(appender));
  log.diag("non-blocking writer created");
  set_job_failure_handler(log_job_failure);
  THRESHOLD.store(configured_threshold(unknown), std::memory_order_release);
  log.diag("event sink installed");
  return {};
}

std::string without_controls(std::string_view text) {
  std::string shown;
  append_escaping_controls(shown, text);
  return shown;
}

}  // namespace

std::string_view level_name(Level level) { return LEVEL_NAMES[static_cast<size_t>(level)]; }

Result<> init_tracing(std::string_view name) {
  log.diag("init_tracing called for: {}", name);
  std::string unknown;
  auto outcome = LOGGING_INITIALIZED.with([&](bool& initialized) -> Result<> {
    if (initialized) {
      log.diag("init_tracing: already initialized, skipping");
      return {};
    }
    if (auto installed = init_tracing_subscriber(name, unknown); !installed) {
      log.diag("init_tracing_subscriber FAILED: {}", installed.error());
      return installed;
    }
    log.diag("init_tracing_subscriber succeeded");
    initialized = true;
    log.diag("init_tracing completed successfully");
    return {};
  });
  // Every line that the set-up has to tell comes after its lock.
  if (!unknown.empty()) {
    log.warn("ZOLT_LOG={} names no level (trace, debug, info, warn, error, off); logging at INFO",
             debug_quoted(unknown));
  }
  if (!outcome) log.error("Failed to initialize tracing: {}", outcome.error());
  return outcome;
}

void write_stderr_line(std::string_view line) {
  platform::write_stderr(without_controls(line).append("\n"));
}

void Log::emit(Level level, fmt::string_view format, fmt::format_args args, Reach reach) {
  fmt::memory_buffer buffer;
  fmt::vformat_to(fmt::appender(buffer), format, args);
  const std::string_view message(buffer.data(), buffer.size());
  const int64_t time = now_ms();
  // Texts from outside may end the line and begin a forged one, or drive the terminal. The
  // application log's JSON escapes them itself, and keeps them as they came.
  std::string escaped;
  const std::string_view shown =
      has_control_character(message) ? (escaped = without_controls(message)) : message;

  if (log.enabled(level)) {
    if (level >= Level::Warn) {
      platform::write_stdout(
          fmt::format("{} {:>5} {}\n", format_local_timestamp(time), level_name(level), shown));
    }
    if (level >= Level::Info) APPLICATION_LOG->offer(time, level, message);
  } else if (reach != Reach::HostAlways) {
    return;
  }
  callbacks::SysMessageCallbackSlot::invoke(level == Level::Warn ? "WARNING" : level_name(level),
                                            shown);
}

void Log::emit_diag(fmt::string_view format, fmt::format_args args) {
  write_stderr_line("[zoltiolibx64::DIAG] " + fmt::vformat(format, args));
}

}  // namespace zolt::logger
