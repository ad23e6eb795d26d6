#include "exports/frame.h"
#include "grpc_client/link.h"
#include "lifecycle/diagnostics.h"
#include "logger/csv_logs.h"
#include "logger/named_loggers.h"

namespace zolt::exports {

using logger::Level;

extern "C" {

int32_t NewLogger(const char* name, int32_t, int32_t, int32_t) noexcept {
  return logger::new_logger(read_c_text(name));
}

int32_t NewLoggerWithPath(const char* name, const char* folder) noexcept {
  return logger::new_logger_with_path(read_c_text(name), read_c_text(folder));
}

void WriteLog(const char* name, const char* text) noexcept {
  logger::write_log(CText(name), CText(text), Level::Info);
}

void WriteErrorLog(const char* name, const char* text) noexcept {
  logger::write_log(CText(name), CText(text), Level::Error);
}

void WriteWarningLog(const char* name, const char* text) noexcept {
  logger::write_log(CText(name), CText(text), Level::Warn);
}

void WriteDebugLog(const char* name, const char* text) noexcept {
  logger::write_log(CText(name), CText(text), Level::Debug);
}

void WriteJsonLog(const char* name, int32_t level, const char* text, const char* json) noexcept {
  logger::write_json_log(CText(name), CText(text), CText(json), logger::level_of_code(level));
}

void WriteFlowLog(const char* flow, const char* step_info, const char* message) noexcept {
  logger::write_flow_log(grpc_client::get_project_name().value_or(""), read_c_text(flow), "USER",
                         read_c_text(step_info), "LOG", "-", read_c_text(message));
}

int32_t EnableProfiling() noexcept { return lifecycle::enable_profiling() ? 1 : -1; }

void DisableProfiling() noexcept { lifecycle::disable_profiling(); }

const char* LogMemoryUsage() noexcept { return write_return_buffer(lifecycle::log_memory_usage()); }

int32_t GetGlobalStateReport(char** out) noexcept {
  return write_out_text(out, lifecycle::global_state_report());
}

}  // extern "C"
}  // namespace zolt::exports
