#include "memory/storage.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/text.h"
#include "base/text_map.h"
#include "logger/log.h"
#include "memory/view.h"

namespace zolt::memory {
namespace {

struct StoredEntry {
  MemoryEntry entry;
  uint64_t load;  // The load that last described it, or `NO_LOAD`.
};

using MemoryGroup = TextMap<StoredEntry>;  // by message name

struct Storage {
  TextMap<MemoryGroup> groups;
  size_t entry_count = 0;
};

constinit Global<Storage> MEMORY_STORAGE;

// What `read` makes of the entry, under the lock.
template <class Read>
auto read_entry(ValueKey key, Read read) {
  using Value = decltype(read(MemoryEntry()));
  return MEMORY_STORAGE.with([&](const Storage& storage) -> LibResult<Value> {
    const MemoryGroup* group = find_value(storage.groups, key.group);
    if (group == nullptr) return fail(LibError::NotExists, "{}", key.group);
    const StoredEntry* stored = find_value(*group, key.message);
    if (stored == nullptr) return fail(LibError::NotExists, "{}", key.message);
    return read(stored->entry);
  });
}

template <class Map>
std::vector<std::string> names_of(const Map& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& [name, value] : map) names.push_back(name);
  return names;
}

template <class Map>
std::string joined_names(const Map& map) {
  return fmt::format("{}", fmt::join(names_of(map), ","));
}

// The bytes that a list of regions takes up.
class Coverage {
 public:
  explicit Coverage(std::span<const MemoryRegion> regions) {
    for (const MemoryRegion& region : regions) {
      if (region.layout.length > 0) ranges_.push_back(range_of(region.layout));
    }
    std::ranges::sort(ranges_, {}, &Range::start);
    // Each end becomes the furthest so far, so that one search answers `overlaps`.
    for (size_t i = 1; i < ranges_.size(); ++i) {
      ranges_[i].end = std::max(ranges_[i].end, ranges_[i - 1].end);
    }
  }

  bool overlaps(const ValueLayout& value) const {
    if (value.length <= 0) return false;
    const Range range = range_of(value);
    const auto after = std::ranges::lower_bound(ranges_, range.end, {}, &Range::start);
    return after != ranges_.begin() && std::prev(after)->end > range.start;
  }

 private:
  struct Range {
    int64_t start;
    int64_t end;
  };

  static Range range_of(const ValueLayout& value) {
    return {value.offset, int64_t{value.offset} + value.length};
  }

  std::vector<Range> ranges_;
};

void append_metadata(std::string& json, std::string_view message, const MemoryEntry& entry) {
  const ValueLayout& layout = entry.layout;
  json += R"({"key":)";
  append_json_string(json, message);
  fmt::format_to(std::back_inserter(json),
                 R"(,"offset":{},"length":{},"datatype":{},"enum_id":{},"flags":{},)"
                 R"("set_rule_exists":{},"property":)",
                 layout.offset, layout.length, layout.datatype, layout.enum_id, layout.flags,
                 layout.set_rule_exists);
  append_json_string(json, entry.property);
  json += '}';
}

}  // namespace

LibResult<> create_memory_group(std::string_view group) {
  if (!is_shared_memory_open()) {
    return fail(LibError::Memory,
                "Shared memory map not initialized. Call open_shared_memory_map first.");
  }
  const bool created = MEMORY_STORAGE.with(
      [&](Storage& storage) { return storage.groups.try_emplace(std::string(group)).second; });
  if (created) {
    log.info("OK Created memory group: {}", group);
  } else {
    ZOLT_DEBUG("Memory group already exists: {}", group);
  }
  return {};
}

LibResult<> add_message_to_group(ValueKey key, MemoryEntry entry, uint64_t load) {
  const ValueLayout layout = entry.layout;
  ZOLT_TRY(MEMORY_STORAGE.with([&](Storage& storage) -> LibResult<> {
    MemoryGroup* group = find_value(storage.groups, key.group);
    if (group == nullptr) return fail(LibError::NotExists, "{}", key.group);
    StoredEntry stored{std::move(entry), load};
    if (group->insert_or_assign(std::string(key.message), std::move(stored)).second) {
      ++storage.entry_count;
    }
    return {};
  }));
  log.info("OK Added message {} to group {} (offset={}, length={}, type={})", key.message,
           key.group, layout.offset, layout.length, layout.datatype);
  return {};
}

std::vector<std::string> remove_displaced_entries(uint64_t load,
                                                  std::span<const MemoryRegion> regions) {
  const Coverage coverage(regions);
  std::vector<std::string> removed;
  MEMORY_STORAGE.with([&](Storage& storage) {
    for (auto& group : storage.groups) {
      storage.entry_count -= std::erase_if(group.second, [&](const auto& named) {
        const auto& [message, stored] = named;
        if (stored.load == NO_LOAD || stored.load == load) return false;
        if (!coverage.overlaps(stored.entry.layout)) return false;
        removed.push_back(ValueKey{group.first, message}.text());
        return true;
      });
    }
  });
  return removed;
}

LibResult<MemoryEntry> get_message_entry(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry) { return entry; });
}

LibResult<ValueLayout> get_message_layout(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry) { return entry.layout; });
}

LibResult<std::string> get_message_property(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry) { return entry.property; });
}

LibResult<int32_t> get_message_type(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry) {
    const TypeCode code = entry.layout.code();
    return code <= TypeCode::U64 ? static_cast<int32_t>(code) : 0;
  });
}

LayoutLookup look_up_layout(ValueKey key) {
  return MEMORY_STORAGE.with([&](const Storage& storage) {
    const MemoryGroup* group = find_value(storage.groups, key.group);
    const StoredEntry* stored = group != nullptr ? find_value(*group, key.message) : nullptr;
    LayoutLookup lookup{.total_entries = storage.entry_count};
    if (stored != nullptr) lookup.layout = stored->entry.layout;
    return lookup;
  });
}

size_t memory_group_count() {
  return MEMORY_STORAGE.with([](const Storage& storage) { return storage.groups.size(); });
}

size_t memory_entry_count() {
  return MEMORY_STORAGE.with([](const Storage& storage) { return storage.entry_count; });
}

std::vector<std::pair<std::string, ValueLayout>> list_memory_entries(size_t limit) {
  return MEMORY_STORAGE.with([&](const Storage& storage) {
    std::vector<std::pair<std::string, ValueLayout>> entries;
    for (const auto& [name, group] : storage.groups) {
      for (const auto& [message, stored] : group) {
        if (entries.size() == limit) return entries;
        entries.emplace_back(ValueKey{name, message}.text(), stored.entry.layout);
      }
    }
    return entries;
  });
}

std::string describe_group(std::string_view group) {
  return MEMORY_STORAGE.with([&](const Storage& storage) {
    if (const MemoryGroup* found = find_value(storage.groups, group)) {
      return fmt::format("group '{}' has {} entries, MEMORY_STORAGE total: {}", group,
                         found->size(), storage.entry_count);
    }
    return fmt::format("group '{}' NOT FOUND in MEMORY_STORAGE, total: {}, groups: {}", group,
                       storage.entry_count, debug_list(names_of(storage.groups)));
  });
}

std::string get_groups() {
  return MEMORY_STORAGE.with([](const Storage& storage) { return joined_names(storage.groups); });
}

LibResult<std::string> get_group_entry_names(std::string_view group) {
  return MEMORY_STORAGE.with([&](const Storage& storage) -> LibResult<std::string> {
    if (const MemoryGroup* exact = find_value(storage.groups, group)) return joined_names(*exact);
    for (const auto& [name, messages] : storage.groups) {
      if (equal_ignoring_ascii_case(name, group)) return joined_names(messages);
    }
    return fail(LibError::NotExists, "{}", group);
  });
}

LibResult<std::string> get_entries_metadata(std::string_view group) {
  return MEMORY_STORAGE.with([&](const Storage& storage) -> LibResult<std::string> {
    const MemoryGroup* found = find_value(storage.groups, group);
    if (found == nullptr) return fail(LibError::NotExists, "{}", group);
    std::string json = "[";
    for (const auto& [message, stored] : *found) {
      if (json.size() > 1) json += ',';
      append_metadata(json, message, stored.entry);
    }
    return json + ']';
  });
}

void open_local_group(std::string_view keys) { log.info("OpenLocalGroup: keys={}", keys); }

}  // namespace zolt::memory
