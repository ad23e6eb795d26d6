#include "memory/load.h"

#include <algorithm>
#include <atomic>

#include "grpc_client/link.h"
#include "logger/log.h"
#include "memory/enums.h"
#include "memory/pages.h"
#include "memory/storage.h"

namespace zolt::memory {
namespace {

using grpc_client::Status;

constexpr size_t LISTED_ENTRIES = 10;
// The table has a slot for every id up to the highest, so one id must not decide its size.
constexpr int32_t MAX_ENUM_ID = 1'048'575;

constinit std::atomic<uint64_t> LAST_LOAD = NO_LOAD;

MemoryRegion take_region(MemoryRegionInfo& info) {
  return {.key = std::move(*info.mutable_key()),
          .pkg = std::move(*info.mutable_pkg()),
          .property = std::move(*info.mutable_property()),
          .layout = {.offset = info.offset(),
                     .length = info.length(),
                     .datatype = info.datatype(),
                     .enum_id = info.enum_id(),
                     .flags = info.flags(),
                     .set_rule_exists = info.set_rule_exists()}};
}

Result<std::vector<MemoryRegion>> get_memory_regions() {
  ZOLT_ASSIGN(const auto client, grpc_client::get_client());
  GetMemoryRegionsRequest request;
  request.set_project_name(grpc_client::get_project_name().value_or(""));
  request.set_client_name("zoltiolib");
  ZOLT_ASSIGN(auto answer, client.get_memory_regions(request).map_error(&Status::display));
  if (!answer.success()) return fail("Failed to get memory regions: {}", answer.message());

  log.info("OK Retrieved {} memory regions from server", answer.regions_size());
  std::vector<MemoryRegion> regions;
  regions.reserve(static_cast<size_t>(answer.regions_size()));
  for (MemoryRegionInfo& info : *answer.mutable_regions()) regions.push_back(take_region(info));
  return regions;
}

// The lines of each region, in their order, once the load is in place.
void log_stored(std::span<const MemoryRegion> regions, const LoadStored& stored) {
  for (size_t i = 0; i < regions.size(); ++i) {
    const auto& [key, created, added] = stored.regions[i];
    if (!key) {
      log.warn("Invalid key format: {}", regions[i].key);
      continue;
    }
    if (!created) {
      ZOLT_DEBUG("create_memory_group({}): {}", key->group, created.error());
    } else if (*created) {
      log.info("OK Created memory group: {}", key->group);
    } else {
      ZOLT_DEBUG("Memory group already exists: {}", key->group);
    }
    if (!added) {
      log.error("Failed to add message {} to group {}: {}", key->message, key->group,
                added.error());
      continue;
    }
    const ValueLayout& layout = regions[i].layout;
    log.info("OK Added message {} to group {} (offset={}, length={}, type={})", key->message,
             key->group, layout.offset, layout.length, layout.datatype);
  }
}

LibResult<> fail_load() {
  return fail(LibError::Memory, "Failed to add any memory regions from server");
}

void log_storage() {
  const size_t total = memory_entry_count();
  log.info("MEMORY_STORAGE now contains {} entries:", total);
  size_t number = 0;
  for (const auto& [key, layout] : list_memory_entries(LISTED_ENTRIES)) {
    log.info("  [{}] {} (offset={}, length={}, type={})", ++number, key, layout.offset,
             layout.length, layout.datatype);
  }
  if (total > LISTED_ENTRIES) log.info("  ... and {} more", total - LISTED_ENTRIES);
}

types::Enum to_enum(const EnumInfo& info) {
  types::Enum record{.key = info.name()};
  for (const EnumValueInfo& value : info.values()) {
    record.list.items.push_back(
        {.number = static_cast<uint16_t>(value.value()), .text = value.name()});
  }
  return record;
}

std::vector<types::Enum> index_enums(const GetEnumsResponse& answer) {
  int32_t max_id = 0;
  for (const EnumInfo& info : answer.enums()) {
    if (info.id() <= MAX_ENUM_ID) max_id = std::max(max_id, info.id());
  }
  std::vector<types::Enum> table(static_cast<size_t>(max_id) + 1);
  for (const EnumInfo& info : answer.enums()) {
    const auto index = static_cast<uint64_t>(int64_t{info.id()});
    log.info("  [{}] {} ({} values)", index, info.name(), info.values_size());
    if (index < table.size()) {
      table[index] = to_enum(info);
    } else {
      log.error("Enum id {} exceeds max_id {}", index, max_id);
    }
  }
  log.info("OK Indexed {} enums (0..={})", table.size(), max_id);
  return table;
}

Result<std::vector<types::Enum>> get_enums() {
  ZOLT_ASSIGN(const auto client, grpc_client::get_client());
  GetEnumsRequest request;
  request.set_project_name(grpc_client::get_project_name().value_or(""));
  ZOLT_ASSIGN(const auto answer, client.get_enums(request).map_error(&Status::display));
  if (!answer.success()) return fail("Failed to get enums: {}", answer.message());
  log.info("Received {} enums from server", answer.enums_size());
  return index_enums(answer);
}

}  // namespace

Result<std::vector<MemoryRegion>> get_memory_regions_sync() {
  return grpc_client::SYNC_RUNTIME.run(get_memory_regions);
}

LibResult<> process_memory_regions(std::span<const MemoryRegion> regions, UnbindValues unbind) {
  log.info("OK Retrieved {} memory regions from server", regions.size());
  if (regions.empty()) {
    log.warn("⚠ WARNING: Server returned EMPTY memory map!");
    log.warn("  This means:");
    log.warn("    1. No memory regions registered on server");
    log.warn("    2. Application didn't call AddMessageToGroup");
    log.warn("    3. Memory map not initialized");
    return fail_load();
  }

  replace_pages(regions);
  const LoadStored stored = store_regions(++LAST_LOAD, regions);
  log_stored(regions, stored);
  const size_t added = stored.added;
  if (added == 0) return fail_load();
  unbind(stored.displaced);

  log.info("OK Memory map loaded: {}/{} regions added to MEMORY_STORAGE", added, regions.size());
  if (added < regions.size()) log.warn("  {} regions failed to add", regions.size() - added);
  log_storage();
  return {};
}

LibResult<> sync_enum_list() {
  auto table = grpc_client::SYNC_RUNTIME.run(get_enums);
  if (!table) {
    log.error("Failed to get enums from server: {}", table.error());
    return fail(LibError::Memory, "Failed to sync enum list: {}", table.error());
  }
  log.info("Received {} enum definitions from server", table->size());
  for (const types::Enum& record : *table) {
    log.info("ENUM {} ({} values)", record.key, record.list.items.size());
    for (const types::EnumItem& item : record.list.items) {
      log.info("  - {} (number: {})", item.text, item.number);
    }
  }
  update_enum_registry(*std::move(table));
  return {};
}

}  // namespace zolt::memory
