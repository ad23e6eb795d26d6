// Method lookups and transaction outcomes, which only read the registry.
#include "logger/log.h"
#include "package/package.h"
#include "package/registry.h"

namespace zolt::package {
namespace {

MethodLookup look_up(std::string_view package, Methods PackageEntry::*methods,
                     std::string_view method) {
  return PACKAGE_REGISTRY.with([&](const Packages& packages) {
    const PackageEntry* entry = find_value(packages, package);
    if (entry == nullptr) return MethodLookup::NoSuchPackage;
    return (entry->*methods).contains(method) ? MethodLookup::Found : MethodLookup::NoSuchMethod;
  });
}

bool is_registered(std::string_view package) {
  return PACKAGE_REGISTRY.with(
      [&](const Packages& packages) { return packages.contains(package); });
}

}  // namespace

MethodLookup active_get_method(std::string_view package, std::string_view method) {
  const MethodLookup lookup = look_up(package, &PackageEntry::get_methods, method);
  if (lookup == MethodLookup::Found) {
    log.info_for_host("Active GET method: {}.{}", package, method);
  }
  return lookup;
}

MethodLookup active_set_method(std::string_view package, std::string_view method) {
  const MethodLookup lookup = look_up(package, &PackageEntry::set_methods, method);
  if (lookup == MethodLookup::Found) log.info("Active SET method: {}.{}", package, method);
  return lookup;
}

bool report_updated(std::string_view package, int32_t txid, std::string_view value) {
  if (!is_registered(package)) return false;
  log.info("Updated package: {}, txid: {}, value: {}", package, txid, value);
  return true;
}

bool report_failed(std::string_view package, int32_t txid) {
  if (!is_registered(package)) return false;
  log.error("Failed package: {}, txid: {}", package, txid);
  return true;
}

bool report_canceled(std::string_view package, int32_t txid, std::string_view reason) {
  if (!is_registered(package)) return false;
  log.info("Canceled package: {}, txid: {}, reason: {}", package, txid, reason);
  return true;
}

bool report_committed(std::string_view package, int32_t txid) {
  if (!is_registered(package)) return false;
  log.info("Committed package: {}, txid: {}", package, txid);
  return true;
}

}  // namespace zolt::package
