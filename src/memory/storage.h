// MEMORY_STORAGE: the directory of process values, by group and message, which also keeps the view
// of the shared memory (view.h). Safe from any thread.
// Names are compared exactly unless said otherwise, and no listing has an order.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/entry.h"
#include "memory/view.h"
#include "types/enum_spec.h"
#include "types/lib_error.h"

namespace zolt::memory {

// Loads of the server's regions are numbered from 1. The host's own entries belong to none.
inline constexpr uint64_t NO_LOAD = 0;

// Needs an open shared memory. An existing group stays as it is.
LibResult<> create_memory_group(std::string_view group);
// The group must exist. Replaces an entry of the same name.
LibResult<> add_message_to_group(ValueKey key, MemoryEntry entry, uint64_t load = NO_LOAD);

// What a load did with one region, for the lines that follow it.
struct RegionStored {
  std::optional<ValueKey> key;  // nothing for a key of neither form; it refers into the region
  LibResult<bool> group_created = false;
  LibResult<> added;
};
struct LoadStored {
  std::vector<RegionStored> regions;  // in the order of the regions
  size_t added = 0;
  std::vector<std::string> displaced;  // the "group.message" of each value removed
};
// A whole load in one hold of the lock, so that every lookup finds the layouts from before it or
// those from after it: creates each region's group and stores its entry, then, when any was
// stored, removes the entries of other loads whose bytes now belong to one of the regions.
LoadStored store_regions(uint64_t load, std::span<const MemoryRegion> regions);

// A value's layout as the storage held it when it was looked up. Every change of a layout, and
// every replacement of the enumerations, starts a new generation of the storage.
struct PlacedLayout : ValueLayout {
  uint64_t generation = 0;
};

// A value's layout and its enumeration, from one generation.
struct ValueAndEnum {
  PlacedLayout layout;
  // Of an enum value whose enumeration exists.
  std::shared_ptr<const types::Enum> enumeration;
};

// These fail with `NotExists` and the name that is missing, the group's or the message's.
LibResult<MemoryEntry> get_message_entry(ValueKey key);
LibResult<PlacedLayout> get_message_layout(ValueKey key);
LibResult<ValueAndEnum> find_value_and_enum(ValueKey key);
LibResult<std::string> get_message_property(ValueKey key);
// The low 8 bits of the entry's data type code when they are 1 to 18, else 0.
LibResult<int32_t> get_message_type(ValueKey key);

struct ValueRead {
  std::optional<ValueLayout> layout;  // nothing when the value does not exist
  LibResult<> copied;                 // of the bytes, when it exists
  // Whether `text` holds the value's text. It does for a value of fixed width (codec.h) that was
  // copied; `bytes` hold any other's.
  bool converted = false;
  // Of an enum value that was copied: whether `text` is the item at the stored position, rather
  // than the position; the position, unless the value is too short; and when no item is at it,
  // the value's enumeration, if that exists.
  bool found_item = false;
  std::optional<uint16_t> position;
  std::shared_ptr<const types::Enum> enumeration;
  size_t total_entries = 0;
  size_t view_size = 0;
};
// For reads: finds the value and copies it in one hold of the lock, with no allocation for a value
// of ordinary length. A value of fixed width replaces `text` with its text, which for an enum
// value is the text of the item at the stored position when there is one; any other value's bytes
// replace `bytes`, whole, for the caller to convert.
ValueRead read_value(const ValueKey& key, std::string& text, std::string& bytes);
// Writes bytes over a value that was looked up, as `copy_in` does, and flushes the view. Gives
// false, and writes nothing, when the storage is no longer of the layout's generation: the place
// may belong to another value by now, and the bytes may stand for another item of an enumeration.
LibResult<bool> write_value(const PlacedLayout& layout, size_t width, std::string_view bytes);

size_t memory_group_count();
size_t memory_entry_count();
// At most `limit` entries, each with its "group.message".
std::vector<std::pair<std::string, ValueLayout>> list_memory_entries(size_t limit);
// What the storage holds of `group`, for the line that explains a miss.
std::string describe_group(std::string_view group);

// The group names, joined with ",".
std::string get_groups();
// The message names, joined with ",", of a group that is named without regard to ASCII case.
LibResult<std::string> get_group_entry_names(std::string_view group);
// The group's entries as a JSON array.
LibResult<std::string> get_entries_metadata(std::string_view group);

// A step of the host's initialisation that only logs: there are no local groups.
void open_local_group(std::string_view keys);

}  // namespace zolt::memory
