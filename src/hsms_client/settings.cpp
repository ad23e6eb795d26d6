#include "hsms_client/settings.h"

#include <atomic>

#include "base/guarded.h"
#include "logger/log.h"

namespace zolt::hsms_client {
namespace {

constinit Global<std::optional<std::string>> HSMS_HOST;
constinit std::atomic<bool> GEM_BROADCAST_ACTIVE = false;

}  // namespace

void set_hsms_host(std::string_view address) {
  log.info("OK Using hsms address: {}", address);
  HSMS_HOST.set(std::string(address));
  log.info("HSMS host set to: {}", address);
}

std::optional<std::string> hsms_host() { return HSMS_HOST.get(); }

std::string normalize_hsms_address(std::string_view address) {
  const bool has_scheme = address.starts_with("http://") || address.starts_with("https://");
  return fmt::format("{}{}", has_scheme ? "" : "http://", address);
}

void activate_gem_broadcast() {
  GEM_BROADCAST_ACTIVE = true;
  log.info("GEM broadcast activated — HSMS subscriptions will be enabled on Execute()");
}

bool is_gem_broadcast_active() { return GEM_BROADCAST_ACTIVE; }

}  // namespace zolt::hsms_client
