#include "memory/get.h"

#include "base/text.h"
#include "callbacks/callbacks.h"
#include "logger/log.h"
#include "memory/codec.h"
#include "memory/enums.h"
#include "memory/host_key.h"
#include "memory/storage.h"

namespace zolt::memory {
namespace {

constexpr std::string_view EMPTY_STORAGE_LINES[] = {
    "CRITICAL: MEMORY_STORAGE is EMPTY!",
    "  This means memory map was not loaded from server.",
    "  Possible reasons:",
    "    1. Server is not running (zolt run <project>)",
    "    2. 'Executed' status not received from server",
    "    3. Memory map not received from server via gRPC",
    "    4. gRPC connection failed",
    "  Trying gRPC fallback...",
};

LibResult<> report_miss(ValueKey key) {
  callbacks::invoke_key_not_found_callback(key.group, key.message);
  log.warn("Not found Key {} ({})", key.text(), describe_group(key.group));
  return fail(LibError::NotExists, "{}", key.text());
}

// The failure of an enum value that has no item at its position.
LibResult<> explain_enum(ValueKey key, const ValueRead& read) {
  const ValueLayout& layout = *read.layout;
  if (!read.position) {
    // Only a value of fewer than two bytes has no position.
    return fail(LibError::Unknown, "Enum data too short for {}: expected 2 bytes, got {}",
                key.text(), layout.length);
  }
  const auto definition = enum_of_entry(key, layout, read.enumeration);
  if (!definition || definition->list.items.empty()) {
    log.error("Enum items not found for {} (enum_id={}). Check .enum file.", key.text(),
              layout.enum_id);
    return fail(LibError::Unknown, "Enum items not found for {} (enum_id={})", key.text(),
                layout.enum_id);
  }
  const auto& items = definition->list.items;
  log.error("Enum index {} out of range for {} (items: {})", *read.position, key.text(),
            debug_list(enum_item_texts(*definition)));
  return fail(LibError::Unknown, "Enum index {} out of range for {} (max: {})", *read.position,
              key.text(), items.size() - 1);
}

}  // namespace

LibResult<> get_memory_value(const ValueKey& key, std::string& text) {
  std::string bytes;
  ValueRead found = read_value(key, text, bytes);
  if (found.total_entries > 0) {
    ZOLT_DEBUG("MEMORY_STORAGE has {} entries", found.total_entries);
  } else {
    for (const std::string_view line : EMPTY_STORAGE_LINES) log.error("{}", line);
    found = read_value(key, text, bytes);
  }
  if (!found.layout) return report_miss(key);
  ZOLT_TRY(found.copied);

  const TypeCode code = found.layout->code();
  if (code == TypeCode::Enum && !found.found_item) return explain_enum(key, found);
  if (!found.converted) {
    text.clear();
    append_value_text(text, code, bytes);
  }
  return {};
}

LibResult<> get(std::string_view group, std::string_view key, std::string& text) {
  const HostKey host_key(group, key);
  ZOLT_DEBUG("Get: {}+{} → full_key={} → resolved={}", group, key, host_key.full(),
             host_key.resolved());
  return get_memory_value(host_key.target(), text);
}

LibResult<std::string> get_value_text(ValueKey key) {
  std::string text;
  std::string bytes;
  const ValueRead found = read_value(key, text, bytes);
  if (!found.layout) {
    ZOLT_TRY(get_message_layout(key));
    return fail(LibError::NotExists, "{}", key.message);  // added since
  }
  ZOLT_TRY(found.copied);
  const ValueLayout& layout = *found.layout;
  if (!found.converted) append_value_text(text, layout.code(), bytes);

  if (found.position && layout.code() == TypeCode::Enum) {
    if (!found.found_item) enum_of_entry(key, layout, found.enumeration);  // for its line
    return text;
  }
  log.info("Get value: {}.{} = {}", key.group, key.message, text);
  return text;
}

}  // namespace zolt::memory
