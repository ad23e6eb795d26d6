#include "lifecycle/host.h"

#include "base/text.h"
#include "base/version.h"
#include "grpc_client/link.h"
#include "grpc_client/status_subscription.h"
#include "logger/log.h"
#include "memory/storage.h"

namespace zolt::lifecycle {
namespace {

constexpr int32_t HOST_ACCEPTED = 1;
constexpr int32_t HOST_REFUSED = -35;

bool is_local(std::string_view host) {
  return host.empty() || contains(host, "localhost") || contains(host, "127.0.0.1");
}

void log_version_banner() {
  constexpr std::string_view RULE = "========================================";
  log.info("{}", RULE);
  log.info("zoltiolib.dll version: {}", VERSION);
  log.info("{}", RULE);
}

}  // namespace

std::string with_scheme(std::string_view address) {
  const bool has_scheme = address.starts_with("http://") || address.starts_with("https://");
  return std::string(has_scheme ? "" : "http://").append(address);
}

LibResult<> set_host(std::string_view address) {
  grpc_client::EXECUTED_CALLBACK_FIRED.set(false);
  if (address.empty()) return fail(LibError::Memory, "invalid address : {}", address);

  const std::string normalised = with_scheme(address);
  HOST_ADDRESS.set(normalised);
  log.info("Host set to: {}", normalised);
  log_version_banner();
  // The project is read and the link's values are stored in one hold of it: an `InitZolt` that
  // sets another project meanwhile stores its own after these, never before. Nothing logs here.
  REPO_NAME.with([&](const std::optional<std::string>& project) {
    grpc_client::SERVER_ADDR.set(normalised);
    if (project && !project->empty()) grpc_client::PROJECT_NAME.set(project);
  });
  log.info("Host address stored: {} (gRPC connection deferred to InitZolt)", normalised);
  return {};
}

int32_t init_host_keys(std::string_view host, std::string_view keys) {
  log.info("Init: host={}, keys={}", host, keys);
  if (!is_local(host)) {
    log.warn("Non-local hosts are not supported (REST API removed)");
    return HOST_REFUSED;
  }
  HOST_ADDRESS.set(std::string(host));
  if (!keys.empty()) memory::open_local_group(keys);
  return HOST_ACCEPTED;
}

int32_t init_dictionary(std::string_view host, std::string_view keys) {
  log.info("InitDictionary: host={}, keys={}", host, keys);
  if (const auto stored = set_host(host); !stored) {
    log.error("setHost failed: {}", stored.error());
    return HOST_REFUSED;
  }
  return init_host_keys(host, keys);
}

}  // namespace zolt::lifecycle
