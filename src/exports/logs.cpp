#include "exports/frame.h"
#include "grpc_client/link.h"
#include "lifecycle/diagnostics.h"
#include "logger/csv_logs.h"
#include "logger/named_loggers.h"

namespace zolt::exports {

using logger::Level;

extern "C" {

int32_t NewLogger(const char* name, int32_t, int32_t, int32_t) try {
  return logger::new_logger(read_c_text(name));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("NewLogger", -1);
}

int32_t NewLoggerWithPath(const char* name, const char* folder) try {
  return logger::new_logger_with_path(read_c_text(name), read_c_text(folder));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("NewLoggerWithPath", -1);
}

void WriteLog(const char* name, const char* text) try {
  logger::write_log(CText(name), CText(text), Level::Info);
} catch (...) {
  platform::pass_thread_end();
  export_failure("WriteLog");
}

void WriteErrorLog(const char* name, const char* text) try {
  logger::write_log(CText(name), CText(text), Level::Error);
} catch (...) {
  platform::pass_thread_end();
  export_failure("WriteErrorLog");
}

void WriteWarningLog(const char* name, const char* text) try {
  logger::write_log(CText(name), CText(text), Level::Warn);
} catch (...) {
  platform::pass_thread_end();
  export_failure("WriteWarningLog");
}

void WriteDebugLog(const char* name, const char* text) try {
  logger::write_log(CText(name), CText(text), Level::Debug);
} catch (...) {
  platform::pass_thread_end();
  export_failure("WriteDebugLog");
}

void WriteJsonLog(const char* name, int32_t level, const char* text, const char* json) try {
  logger::write_json_log(CText(name), CText(text), CText(json), logger::level_of_code(level));
} catch (...) {
  platform::pass_thread_end();
  export_failure("WriteJsonLog");
}

void WriteFlowLog(const char* flow, const char* step_info, const char* message) try {
  logger::write_flow_log(grpc_client::get_project_name().value_or(""), read_c_text(flow), "USER",
                         read_c_text(step_info), "LOG", "-", read_c_text(message));
} catch (...) {
  platform::pass_thread_end();
  export_failure("WriteFlowLog");
}

int32_t EnableProfiling() try { return lifecycle::enable_profiling() ? 1 : -1; } catch (...) {
  platform::pass_thread_end();
  return export_failure("EnableProfiling", -1);
}

void DisableProfiling() try { lifecycle::disable_profiling(); } catch (...) {
  platform::pass_thread_end();
  export_failure("DisableProfiling");
}

const char* LogMemoryUsage() try {
  return write_return_buffer(lifecycle::log_memory_usage());
} catch (...) {
  platform::pass_thread_end();
  return export_failure<const char*>("LogMemoryUsage", nullptr);
}

int32_t GetGlobalStateReport(char** out) try {
  return write_out_text(out, lifecycle::global_state_report());
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetGlobalStateReport", -1);
}

}  // extern "C"
}  // namespace zolt::exports
