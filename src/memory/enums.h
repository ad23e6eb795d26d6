// ENUM_REGISTRY: the enumerations, each at the position that is its id. Safe from any thread.
// It lies under the lock of the storage (storage.cpp), which defines its functions, so that a read
// of an enum value finds its item in the same hold of the lock as the value.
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

// `definition`, the enumeration that was found for an entry in the same lookup as its `layout`.
// Null, after a WARN line, when the entry is no enum value or names none.
std::shared_ptr<const types::Enum> enum_of_entry(ValueKey key, const ValueLayout& layout,
                                                 std::shared_ptr<const types::Enum> definition);
std::vector<std::string> enum_item_texts(const types::Enum& definition);
// The item texts of the value's enumeration joined with ","; empty when there is none.
std::string get_enum_item_array_text(ValueKey key);

}  // namespace zolt::memory
