// ENUM_REGISTRY: the enumerations, each at the position that is its id. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "memory/entry.h"
#include "types/enum_spec.h"

namespace zolt::memory {

// Replaces the whole registry.
void update_enum_registry(std::vector<types::Enum> enums);
// Adds an enumeration under the next id, also when its key is there already. Gives the new count.
size_t append_enum(types::Enum definition);
size_t enum_count();
// The enumeration with this id, or null. It stays valid when the registry is replaced.
std::shared_ptr<const types::Enum> find_enum(int32_t id);

struct EnumItemCopy {
  bool enum_exists = false;
  size_t item_count = 0;
};
// For reads: copies the text of the item at `position` of enumeration `id`, when both exist, into
// `text`, in one hold of the lock and with no copy of the enumeration.
EnumItemCopy copy_enum_item_text(int32_t id, size_t position, std::string& text);

// The enumeration that an enum entry names. Null, after a WARN line, when it names none.
std::shared_ptr<const types::Enum> enum_of_entry(ValueKey key, const ValueLayout& layout);
std::vector<std::string> enum_item_texts(const types::Enum& definition);
// The item texts of the value's enumeration joined with ","; empty when there is none.
std::string get_enum_item_array_text(ValueKey key);

}  // namespace zolt::memory
