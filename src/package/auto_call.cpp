#include "package/auto_call.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "callbacks/callbacks.h"
#include "logger/csv_logs.h"
#include "logger/log.h"
#include "package/registry.h"

namespace zolt::package {
namespace {

// What one worker owns. Later changes of the registry do not reach it.
struct AutoCallWork {
  std::string package;
  std::vector<PackageChainItem> chain_items;
  Methods get_methods;
};

// Stops the workers of the latest call. Replaced under the registry's lock, so that the workers
// that survive two concurrent calls are those with the later snapshot.
constinit Global<StopSignal> CURRENT_WORKERS;

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The items whose method is a GET method but for ASCII letter case, in byte order of their keys.
std::vector<PackageChainItem> select_get_items(AutoCallWork& work) {
  TextSet methods;
  for (const auto& [name, type] : work.get_methods) methods.insert(ascii_lower(name));
  std::vector<PackageChainItem> items = std::move(work.chain_items);
  std::erase_if(items, [&](const PackageChainItem& item) {
    return !methods.contains(ascii_lower(item.method));
  });
  std::ranges::sort(items, {}, &PackageChainItem::key);
  return items;
}

void call_until_stopped(const std::string& package, const std::vector<PackageChainItem>& items,
                        const StopSignal& stop, AutoCallSchedule schedule) {
  using Clock = std::chrono::steady_clock;
  auto period_start = Clock::now();
  uint64_t calls = 0;
  uint64_t total = 0;
  do {
    for (const PackageChainItem& item : items) {
      if (stop.stopped()) return;
      callbacks::invoke_request_get_callback(item.group, item.message, package, item.method,
                                             item.property);
      ++calls;
      ++total;
    }
    if (Clock::now() - period_start >= schedule.benchmark_period) {
      logger::write_benchmark_log(package, calls, total);
      period_start = Clock::now();
      calls = 0;
    }
  } while (stop.sleep_for(schedule.pause));
}

void scan_package_auto_call(AutoCallWork& work, const StopSignal& stop, AutoCallSchedule schedule) {
  if (work.chain_items.empty()) {
    log.warn("Package '{}' has no chain entries", work.package);
    return;
  }
  log.info("SCAN Package '{}' auto-call (entries: {})", work.package, work.chain_items.size());
  auto items = select_get_items(work);
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const PackageChainItem& item : items) keys.push_back(item.key);
  log.info("Package '{}' GET registered messages ({}): {}", work.package, keys.size(),
           debug_list(keys));

  std::erase_if(items, [](const PackageChainItem& item) {
    return !collect_names_except(item.required_keys, item.property).empty();
  });
  call_until_stopped(work.package, items, stop, schedule);
}

std::vector<AutoCallWork> snapshot(const Packages& packages) {
  std::vector<AutoCallWork> works;
  for (const auto& [name, entry] : packages) {
    AutoCallWork& work = works.emplace_back(AutoCallWork{name, {}, entry.get_methods});
    for (const auto& [key, item] : entry.chain_items) work.chain_items.push_back(item);
  }
  return works;
}

}  // namespace

void auto_call_get_methods(AutoCallSchedule schedule) {
  const StopSignal stop;
  auto works = PACKAGE_REGISTRY.with([&](const Packages& packages) {
    CURRENT_WORKERS.exchange(stop).stop();
    return snapshot(packages);
  });
  if (works.empty()) {
    log.error(" No packages registered, skipping auto-call");
    return;
  }
  log.info("START AUTO CALL GET METHODS (count = {})", works.size());
  for (AutoCallWork& work : works) {
    const std::string package = work.package;
    const auto started =
        spawn_thread("auto-get", [work = std::move(work), stop, schedule]() mutable {
          scan_package_auto_call(work, stop, schedule);
        });
    if (!started)
      log.error("Failed to start auto-call of package '{}': {}", package, started.error());
  }
}

}  // namespace zolt::package
