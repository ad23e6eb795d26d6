#include "memory/enums.h"

#include <fmt/format.h>

#include "logger/log.h"
#include "memory/storage.h"

namespace zolt::memory {
std::shared_ptr<const types::Enum> enum_of_entry(ValueKey key, const ValueLayout& layout,
                                                 std::shared_ptr<const types::Enum> definition) {
  if (layout.code() != TypeCode::Enum) {
    log.warn("Data type is not ENUM: {}.{}", key.group, key.message);
    return nullptr;
  }
  if (layout.enum_id < 0) {
    log.warn("Invalid enum ID: {}.{}", key.group, key.message);
    return nullptr;
  }
  if (!definition) {
    log.warn("Enum ID out of range: {} (max: {})", layout.enum_id, enum_count());
  }
  return definition;
}

std::vector<std::string> enum_item_texts(const types::Enum& definition) {
  std::vector<std::string> texts;
  for (const types::EnumItem& item : definition.list.items) texts.push_back(item.text);
  return texts;
}

std::string get_enum_item_array_text(ValueKey key) {
  const auto found = find_value_and_enum(key);
  if (!found) {
    log.warn("Message not found: {}.{}", key.group, key.message);
    return {};
  }
  const auto definition = enum_of_entry(key, found->layout, found->enumeration);
  return definition ? fmt::format("{}", fmt::join(enum_item_texts(*definition), ",")) : "";
}

}  // namespace zolt::memory
