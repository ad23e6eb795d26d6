#include "exports/frame.h"
#include "lifecycle/host.h"
#include "lifecycle/startup.h"

namespace zolt::exports {
extern "C" {

int32_t SetHost(const char* address) try {
  const auto stored = lifecycle::set_host(read_c_text(address));
  if (stored) return 1;
  log.error("setHost failed: {}", stored.error());
  log.error("Failed to set host: {}",
            LibError{LibError::Memory, "Failed to set host: " + stored.error().text()});
  return -1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SetHost", -1);
}

int32_t Init(const char* host, const char* keys) try {
  return lifecycle::init_host_keys(read_c_text(host), read_c_text(keys));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Init", -1);
}

int32_t InitDictionary(const char* host, const char* keys) try {
  return lifecycle::init_dictionary(read_c_text(host), read_c_text(keys));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("InitDictionary", -1);
}

int32_t InitEcho(const char* host) try {
  const std::string name = read_c_text(host);
  log.info("InitEcho: host={}", name);
  log.info("Echo initialized for host: {}", name);
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("InitEcho", -1);
}

int32_t InitZolt(const char* project) try {
  return lifecycle::init_zolt(read_c_text(project));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("InitZolt", -1);
}

int32_t Execute(const char* repository, const char* options) try {
  return lifecycle::execute(read_c_text(repository), read_c_text(options));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Execute", -1);
}

void DisconnectGrpcClient() try { lifecycle::disconnect(); } catch (...) {
  platform::pass_thread_end();
  export_failure("DisconnectGrpcClient");
}

}  // extern "C"
}  // namespace zolt::exports
