#include "memory/enums.h"

#include <fmt/format.h>

#include "base/guarded.h"
#include "logger/log.h"
#include "memory/storage.h"

namespace zolt::memory {
namespace {

// Readers share a record instead of copying it; a record never changes.
using Enums = std::vector<std::shared_ptr<const types::Enum>>;

constinit Global<Enums> ENUM_REGISTRY;

}  // namespace

void update_enum_registry(std::vector<types::Enum> enums) {
  const auto table = std::make_shared<const std::vector<types::Enum>>(std::move(enums));
  Enums records;
  records.reserve(table->size());
  for (const types::Enum& record : *table) records.emplace_back(table, &record);
  ENUM_REGISTRY.set(std::move(records));
  log.info("OK Updated {} enums in global registry", table->size());
}

size_t append_enum(types::Enum definition) {
  auto record = std::make_shared<const types::Enum>(std::move(definition));
  return ENUM_REGISTRY.with([&](Enums& enums) {
    enums.push_back(std::move(record));
    return enums.size();
  });
}

size_t enum_count() {
  return ENUM_REGISTRY.with([](const Enums& enums) { return enums.size(); });
}

std::shared_ptr<const types::Enum> find_enum(int32_t id) {
  return ENUM_REGISTRY.with([&](const Enums& enums) {
    return id >= 0 && id < std::ssize(enums) ? enums[static_cast<size_t>(id)] : nullptr;
  });
}

EnumItemCopy copy_enum_item_text(int32_t id, size_t position, std::string& text) {
  return ENUM_REGISTRY.with([&](const Enums& enums) {
    if (id < 0 || id >= std::ssize(enums)) return EnumItemCopy();
    const auto& items = enums[static_cast<size_t>(id)]->list.items;
    if (position < items.size()) text = items[position].text;
    return EnumItemCopy{true, items.size()};
  });
}

std::shared_ptr<const types::Enum> enum_of_entry(ValueKey key, const ValueLayout& layout) {
  if (layout.code() != TypeCode::Enum) {
    log.warn("Data type is not ENUM: {}.{}", key.group, key.message);
    return nullptr;
  }
  if (layout.enum_id < 0) {
    log.warn("Invalid enum ID: {}.{}", key.group, key.message);
    return nullptr;
  }
  auto definition = find_enum(layout.enum_id);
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
  const auto layout = get_message_layout(key);
  if (!layout) {
    log.warn("Message not found: {}.{}", key.group, key.message);
    return {};
  }
  const auto definition = enum_of_entry(key, *layout);
  return definition ? fmt::format("{}", fmt::join(enum_item_texts(*definition), ",")) : "";
}

}  // namespace zolt::memory
