#include "memory/storage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/text.h"
#include "base/text_map.h"
#include "logger/log.h"
#include "memory/codec.h"
#include "memory/enums.h"
#include "memory/view.h"

namespace zolt::memory {
namespace {

struct StoredEntry {
  MemoryEntry entry;
  uint64_t load;  // The load that last described it, or `NO_LOAD`.
};

struct ValueName {
  std::string group;
  std::string message;

  ValueKey key() const { return {group, message}; }
};

// Values are found by group and message in one lookup, without making a string. The names are
// short: they are mixed eight bytes at a time, inline, and a text's last bytes are read in loads
// as wide as the bytes themselves, which the processor can hand on from the caller's stores.
struct ValueNameHash {
  using is_transparent = void;
  static uint64_t mix(uint64_t hash, uint64_t word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15U;
    return hash ^ (hash >> 29);
  }
  template <class Word>
  static uint64_t load(const char* bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }
  // Up to seven bytes, as one word.
  static uint64_t short_text(const char* bytes, size_t size) {
    if (size >= 4) return load<uint32_t>(bytes) << 32 | load<uint32_t>(bytes + size - 4);
    if (size == 0) return 0;
    const auto byte = [&](size_t i) { return uint64_t{static_cast<uint8_t>(bytes[i])}; };
    return byte(0) << 16 | byte(size / 2) << 8 | byte(size - 1);
  }
  static uint64_t add(uint64_t hash, std::string_view text) {
    hash = mix(hash, text.size());
    if (text.size() < 8) return mix(hash, short_text(text.data(), text.size()));
    const char* const end = text.data() + text.size();
    for (const char* word = text.data(); end - word > 8; word += 8) {
      hash = mix(hash, load<uint64_t>(word));
    }
    return mix(hash, load<uint64_t>(end - 8));  // the last eight, which may overlap the word before
  }
  size_t operator()(ValueKey key) const { return add(add(0, key.group), key.message); }
  size_t operator()(const ValueName& name) const { return (*this)(name.key()); }
};

struct ValueNameEqual {
  using is_transparent = void;
  static ValueKey key_of(ValueKey key) { return key; }
  static ValueKey key_of(const ValueName& name) { return name.key(); }
  // Names of up to 16 bytes are compared in two loads each, inline, where a call of memcmp for
  // each would cost more than the comparison.
  static bool same_text(std::string_view left, std::string_view right) {
    const size_t size = left.size();
    if (size != right.size()) return false;
    const auto word = [](std::string_view text, size_t at) {
      return ValueNameHash::load<uint64_t>(text.data() + at);
    };
    if (size < 8) {
      return ValueNameHash::short_text(left.data(), size) ==
             ValueNameHash::short_text(right.data(), size);
    }
    if (size > 16) return left == right;
    return word(left, 0) == word(right, 0) && word(left, size - 8) == word(right, size - 8);
  }
  static bool same(ValueKey left, ValueKey right) {
    return same_text(left.message, right.message) && same_text(left.group, right.group);
  }
  bool operator()(const auto& left, const auto& right) const {
    return same(key_of(left), key_of(right));
  }
};

// The values, with an index over them that finds one by a single probe of a power-of-two table
// in most cases: the hottest lookup of the library, which the map alone makes pay a division and
// two indirections.
class Values {
 public:
  using Map = std::unordered_map<ValueName, StoredEntry, ValueNameHash, ValueNameEqual>;
  using Item = Map::value_type;

  const Item* find(const ValueKey& key) const {
    if (slots_.empty()) return nullptr;
    const size_t hash = ValueNameHash()(key);
    for (size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.item == nullptr) return nullptr;
      if (slot.hash == hash && ValueNameEqual::same(slot.item->first.key(), key)) return slot.item;
    }
  }

  void insert_or_assign(ValueName name, StoredEntry stored) {
    const auto [place, is_new] = map_.insert_or_assign(std::move(name), std::move(stored));
    if (!is_new) return;  // The node stays where it was, and so does its slot.
    if (2 * map_.size() > slots_.size()) {
      reindex();
    } else {
      add_slot(&*place);
    }
  }

  template <class Drop>
  void erase_if(Drop drop) {
    if (std::erase_if(map_, drop) > 0) reindex();
  }

  size_t size() const { return map_.size(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

 private:
  struct Slot {
    size_t hash = 0;
    const Item* item = nullptr;
  };

  size_t mask() const { return slots_.size() - 1; }

  void add_slot(const Item* item) {
    const size_t hash = ValueNameHash()(item->first);
    size_t i = hash & mask();
    while (slots_[i].item != nullptr) i = (i + 1) & mask();
    slots_[i] = {hash, item};
  }

  void reindex() {
    slots_.assign(std::bit_ceil(std::max<size_t>(4 * map_.size(), 16)), Slot());
    for (const Item& item : map_) add_slot(&item);
  }

  Map map_;
  std::vector<Slot> slots_;
};

// Readers share an enumeration instead of copying it; a record never changes.
using Enums = std::vector<std::shared_ptr<const types::Enum>>;

struct alignas(64) Storage {
  TextMap<TextSet> groups;  // the message names of each group
  Values values;
  View shared_memory_map;   // SHARED_MEMORY_MAP: the view that every access goes through
  Enums enum_registry;      // ENUM_REGISTRY: the enumerations, each at the position of its id
  uint64_t generation = 1;  // of the layouts and the enumerations; see `PlacedLayout`
};

constinit Global<Storage> MEMORY_STORAGE;

// What `read` makes of the entry and the storage, under the lock.
template <class Read>
auto read_entry(ValueKey key, Read read) {
  using Value = decltype(read(MemoryEntry(), std::declval<const Storage&>()));
  return MEMORY_STORAGE.with([&](const Storage& storage) -> LibResult<Value> {
    if (const auto* found = storage.values.find(key)) return read(found->second.entry, storage);
    if (!storage.groups.contains(key.group)) return fail(LibError::NotExists, "{}", key.group);
    return fail(LibError::NotExists, "{}", key.message);
  });
}

const std::string& name_of(const std::string& name) { return name; }
template <class Value>
const std::string& name_of(const std::pair<const std::string, Value>& named) {
  return named.first;
}

template <class Map>
std::vector<std::string> names_of(const Map& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& item : map) names.push_back(name_of(item));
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

// Copies the first `width` bytes of `bytes`, or all when there are fewer, in one load for each of
// the widths of codec.h, and returns how many it copied.
size_t copy_fixed(char (&to)[sizeof(uint64_t)], std::string_view bytes, size_t width) {
  const auto copy = [&](auto word) {
    std::memcpy(&word, bytes.data(), sizeof word);
    std::memcpy(to, &word, sizeof word);
    return sizeof word;
  };
  if (bytes.size() >= width) {
    switch (width) {
      case 1: return copy(uint8_t());
      case 2: return copy(uint16_t());
      case 4: return copy(uint32_t());
      case 8: return copy(uint64_t());
    }
  }
  const size_t size = std::min({width, bytes.size(), sizeof to});
  std::memcpy(to, bytes.data(), size);
  return size;
}

}  // namespace

LibResult<> open_shared_memory_map() {
  ZOLT_ASSIGN(View view, map_shared_memory());
  // The old view is unmapped once the last read or write on it has ended, outside the lock.
  OpenedView opened;
  View old = MEMORY_STORAGE.with([&](Storage& storage) {
    // Under the lock, as every read is: another thread may write to the view once it is in.
    opened = look_at_opened(*view);
    return std::exchange(storage.shared_memory_map, view);
  });
  old.reset();
  log_opened(opened);
  return {};
}

bool is_shared_memory_open() {
  return MEMORY_STORAGE.with(
      [](const Storage& storage) { return storage.shared_memory_map != nullptr; });
}

namespace {

LibResult<bool> create_group(Storage& storage, std::string_view group) {
  if (!storage.shared_memory_map) {
    return fail(LibError::Memory,
                "Shared memory map not initialized. Call open_shared_memory_map first.");
  }
  return storage.groups.try_emplace(std::string(group)).second;
}

LibResult<> add_entry(Storage& storage, ValueKey key, MemoryEntry entry, uint64_t load) {
  TextSet* messages = find_value(storage.groups, key.group);
  if (messages == nullptr) return fail(LibError::NotExists, "{}", key.group);
  messages->emplace(key.message);
  ++storage.generation;
  storage.values.insert_or_assign(ValueName{std::string(key.group), std::string(key.message)},
                                  StoredEntry{std::move(entry), load});
  return {};
}

std::vector<std::string> remove_displaced_entries(Storage& storage, uint64_t load,
                                                  std::span<const MemoryRegion> regions) {
  const Coverage coverage(regions);
  std::vector<std::string> removed;
  storage.values.erase_if([&](const auto& value) {
    const auto& [name, stored] = value;
    if (stored.load == NO_LOAD || stored.load == load) return false;
    if (!coverage.overlaps(stored.entry.layout)) return false;
    storage.groups[name.group].erase(name.message);
    removed.push_back(name.key().text());
    return true;
  });
  if (!removed.empty()) ++storage.generation;
  return removed;
}

}  // namespace

LibResult<> create_memory_group(std::string_view group) {
  const auto created =
      MEMORY_STORAGE.with([&](Storage& storage) { return create_group(storage, group); });
  ZOLT_TRY(created);
  if (*created) {
    log.info("OK Created memory group: {}", group);
  } else {
    ZOLT_DEBUG("Memory group already exists: {}", group);
  }
  return {};
}

LibResult<> add_message_to_group(ValueKey key, MemoryEntry entry, uint64_t load) {
  const ValueLayout layout = entry.layout;
  ZOLT_TRY(MEMORY_STORAGE.with(
      [&](Storage& storage) { return add_entry(storage, key, std::move(entry), load); }));
  log.info("OK Added message {} to group {} (offset={}, length={}, type={})", key.message,
           key.group, layout.offset, layout.length, layout.datatype);
  return {};
}

LoadStored store_regions(uint64_t load, std::span<const MemoryRegion> regions) {
  LoadStored stored;
  stored.regions.reserve(regions.size());
  MEMORY_STORAGE.with([&](Storage& storage) {
    for (const MemoryRegion& region : regions) {
      RegionStored& outcome = stored.regions.emplace_back();
      outcome.key = parse_memory_key(region.key);
      if (!outcome.key) continue;
      outcome.group_created = create_group(storage, outcome.key->group);
      outcome.added =
          add_entry(storage, *outcome.key, {region.property, region.pkg, region.layout}, load);
      if (outcome.added) ++stored.added;
    }
    if (stored.added > 0) stored.displaced = remove_displaced_entries(storage, load, regions);
  });
  return stored;
}

LibResult<MemoryEntry> get_message_entry(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry, const Storage&) { return entry; });
}

LibResult<PlacedLayout> get_message_layout(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry, const Storage& storage) {
    return PlacedLayout{entry.layout, storage.generation};
  });
}

LibResult<ValueAndEnum> find_value_and_enum(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry, const Storage& storage) {
    const ValueLayout& layout = entry.layout;
    const Enums& enums = storage.enum_registry;
    const bool has_enumeration = layout.code() == TypeCode::Enum && layout.enum_id >= 0 &&
                                 layout.enum_id < std::ssize(enums);
    return ValueAndEnum{
        .layout = {layout, storage.generation},
        .enumeration = has_enumeration ? enums[static_cast<size_t>(layout.enum_id)] : nullptr,
    };
  });
}

LibResult<std::string> get_message_property(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry, const Storage&) { return entry.property; });
}

LibResult<int32_t> get_message_type(ValueKey key) {
  return read_entry(key, [](const MemoryEntry& entry, const Storage&) {
    const TypeCode code = entry.layout.code();
    return code <= TypeCode::U64 ? static_cast<int32_t>(code) : 0;
  });
}

ValueRead read_value(const ValueKey& key, std::string& text, std::string& bytes) {
  ValueRead read;
  // The bytes of a value of fixed width, copied once: the server may change them meanwhile.
  char fixed[sizeof(uint64_t)];
  size_t fixed_size = 0;
  std::optional<size_t> width;
  MEMORY_STORAGE.with([&](const Storage& storage) {
    read.total_entries = storage.values.size();
    const auto* found = storage.values.find(key);
    if (found == nullptr) return;
    const ValueLayout& layout = *(read.layout = found->second.entry.layout);
    if (!storage.shared_memory_map) {
      read.copied = tl::unexpected(no_view_error());
      return;
    }
    const platform::SharedMemory& view = *storage.shared_memory_map;
    read.view_size = view.bytes().size();
    const auto place = find_in_view(view, layout);
    if (!place) {
      read.copied = tl::unexpected(place.error());
      return;
    }
    width = type_width(layout.code());
    if (!width) {
      bytes.assign(*place);
      return;
    }
    fixed_size = copy_fixed(fixed, *place, *width);
    read.position =
        layout.code() == TypeCode::Enum ? enum_position({fixed, fixed_size}) : std::nullopt;
    const Enums& enums = storage.enum_registry;
    if (!read.position || layout.enum_id < 0 || layout.enum_id >= std::ssize(enums)) return;
    const auto& enumeration = enums[static_cast<size_t>(layout.enum_id)];
    const auto& items = enumeration->list.items;
    if (*read.position < items.size()) {
      text = items[*read.position].text;
      read.found_item = true;
    } else {
      read.enumeration = enumeration;  // to explain the failure by
    }
  });
  if (!read.layout || !read.copied) return read;
  ZOLT_DEBUG("Reading from shared mmap: offset={}, length={}, mmap_size={}", read.layout->offset,
             read.layout->length, read.view_size);
  if (width && !read.found_item) {
    text.clear();
    append_value_text(text, read.layout->code(), {fixed, fixed_size});
  }
  read.converted = width.has_value();
  return read;
}

LibResult<bool> write_value(const PlacedLayout& layout, size_t width, std::string_view bytes) {
  const auto copy = [&](const Storage& storage) -> LibResult<View> {
    if (storage.generation != layout.generation) return nullptr;
    if (!storage.shared_memory_map) return tl::unexpected(no_view_error());
    ZOLT_TRY(copy_in(*storage.shared_memory_map, layout, width, bytes));
    return storage.shared_memory_map;
  };
  ZOLT_ASSIGN(const View view, MEMORY_STORAGE.with(copy));
  if (!view) return false;
  ZOLT_DEBUG("Writing to shared mmap: offset={}, length={}, mmap_size={}", layout.offset, width,
             view->bytes().size());
  // Outside the lock, so that reads do not wait for it.
  ZOLT_TRY(flush_view(*view));
  ZOLT_DEBUG("OK Data written and flushed to shared mmap");
  return true;
}

void update_enum_registry(std::vector<types::Enum> enums) {
  const auto table = std::make_shared<const std::vector<types::Enum>>(std::move(enums));
  Enums records;
  records.reserve(table->size());
  for (const types::Enum& record : *table) records.emplace_back(table, &record);
  // The old records are released outside the lock.
  const Enums old = MEMORY_STORAGE.with([&](Storage& storage) {
    ++storage.generation;
    return std::exchange(storage.enum_registry, std::move(records));
  });
  log.info("OK Updated {} enums in global registry", table->size());
}

size_t append_enum(types::Enum definition) {
  auto record = std::make_shared<const types::Enum>(std::move(definition));
  return MEMORY_STORAGE.with([&](Storage& storage) {
    storage.enum_registry.push_back(std::move(record));
    return storage.enum_registry.size();
  });
}

size_t enum_count() {
  return MEMORY_STORAGE.with([](const Storage& storage) { return storage.enum_registry.size(); });
}

std::shared_ptr<const types::Enum> find_enum(int32_t id) {
  return MEMORY_STORAGE.with([&](const Storage& storage) {
    const Enums& enums = storage.enum_registry;
    return id >= 0 && id < std::ssize(enums) ? enums[static_cast<size_t>(id)] : nullptr;
  });
}

size_t memory_group_count() {
  return MEMORY_STORAGE.with([](const Storage& storage) { return storage.groups.size(); });
}

size_t memory_entry_count() {
  return MEMORY_STORAGE.with([](const Storage& storage) { return storage.values.size(); });
}

std::vector<std::pair<std::string, ValueLayout>> list_memory_entries(size_t limit) {
  return MEMORY_STORAGE.with([&](const Storage& storage) {
    std::vector<std::pair<std::string, ValueLayout>> entries;
    for (const auto& [name, stored] : storage.values) {
      if (entries.size() == limit) break;
      entries.emplace_back(name.key().text(), stored.entry.layout);
    }
    return entries;
  });
}

std::string describe_group(std::string_view group) {
  return MEMORY_STORAGE.with([&](const Storage& storage) {
    if (const TextSet* found = find_value(storage.groups, group)) {
      return fmt::format("group '{}' has {} entries, MEMORY_STORAGE total: {}", group,
                         found->size(), storage.values.size());
    }
    return fmt::format("group '{}' NOT FOUND in MEMORY_STORAGE, total: {}, groups: {}", group,
                       storage.values.size(), debug_list(names_of(storage.groups)));
  });
}

std::string get_groups() {
  return MEMORY_STORAGE.with([](const Storage& storage) { return joined_names(storage.groups); });
}

LibResult<std::string> get_group_entry_names(std::string_view group) {
  return MEMORY_STORAGE.with([&](const Storage& storage) -> LibResult<std::string> {
    if (const TextSet* exact = find_value(storage.groups, group)) return joined_names(*exact);
    for (const auto& [name, messages] : storage.groups) {
      if (equal_ignoring_ascii_case(name, group)) return joined_names(messages);
    }
    return fail(LibError::NotExists, "{}", group);
  });
}

LibResult<std::string> get_entries_metadata(std::string_view group) {
  return MEMORY_STORAGE.with([&](const Storage& storage) -> LibResult<std::string> {
    const TextSet* messages = find_value(storage.groups, group);
    if (messages == nullptr) return fail(LibError::NotExists, "{}", group);
    std::string json = "[";
    for (const std::string& message : *messages) {
      if (json.size() > 1) json += ',';
      append_metadata(json, message, storage.values.find({group, message})->second.entry);
    }
    return json + ']';
  });
}

void open_local_group(std::string_view keys) { log.info("OpenLocalGroup: keys={}", keys); }

}  // namespace zolt::memory
