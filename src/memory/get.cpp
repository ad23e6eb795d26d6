#include "memory/get.h"

#include <limits>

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

// Only the bytes that the type needs, so that a number fits a string without allocation. A value's
// type is known only once it is found, so a number's width is enough for every type but text and
// bytes, which are read again whole.
constexpr size_t NUMBER_WIDTH = 8;

ValueRead read_whole_value(const ValueKey& key, std::string& bytes, std::string& item_text) {
  ValueRead read = read_value(key, NUMBER_WIDTH, bytes, item_text);
  if (read.layout && read.copied && !type_width(read.layout->code())) {
    read = read_value(key, std::numeric_limits<size_t>::max(), bytes, item_text);
  }
  return read;
}

// The text was read with the bytes, when the item exists.
LibResult<> render_enum(ValueKey key, const ValueRead& read, std::string_view bytes) {
  const ValueLayout& layout = *read.layout;
  const auto position = enum_position(bytes);
  if (!position) {
    return fail(LibError::Unknown, "Enum data too short for {}: expected 2 bytes, got {}",
                key.text(), bytes.size());
  }
  if (read.found_item) return {};

  const auto definition = enum_of_entry(key, layout, read.enumeration);
  if (!definition || definition->list.items.empty()) {
    log.error("Enum items not found for {} (enum_id={}). Check .enum file.", key.text(),
              layout.enum_id);
    return fail(LibError::Unknown, "Enum items not found for {} (enum_id={})", key.text(),
                layout.enum_id);
  }
  const auto& items = definition->list.items;
  log.error("Enum index {} out of range for {} (items: {})", *position, key.text(),
            debug_list(enum_item_texts(*definition)));
  return fail(LibError::Unknown, "Enum index {} out of range for {} (max: {})", *position,
              key.text(), items.size() - 1);
}

}  // namespace

LibResult<> get_memory_value(const ValueKey& key, std::string& text) {
  std::string bytes;
  ValueRead found = read_whole_value(key, bytes, text);
  if (found.total_entries > 0) {
    ZOLT_DEBUG("MEMORY_STORAGE has {} entries", found.total_entries);
  } else {
    for (const std::string_view line : EMPTY_STORAGE_LINES) log.error("{}", line);
    found = read_whole_value(key, bytes, text);
  }
  if (!found.layout) return report_miss(key);
  ZOLT_TRY(found.copied);

  const TypeCode code = found.layout->code();
  if (code == TypeCode::Enum) return render_enum(key, found, bytes);
  text.clear();
  append_value_text(text, code, bytes);
  return {};
}

LibResult<> get(std::string_view group, std::string_view key, std::string& text) {
  const HostKey host_key(group, key);
  ZOLT_DEBUG("Get: {}+{} → full_key={} → resolved={}", group, key, host_key.full(),
             host_key.resolved());
  return get_memory_value(host_key.target(), text);
}

LibResult<std::string> get_value_text(ValueKey key) {
  std::string bytes;
  std::string item_text;
  const ValueRead found = read_whole_value(key, bytes, item_text);
  if (!found.layout) {
    ZOLT_TRY(get_message_layout(key));
    return fail(LibError::NotExists, "{}", key.message);  // added since
  }
  ZOLT_TRY(found.copied);
  const ValueLayout& layout = *found.layout;
  std::string text;
  append_value_text(text, layout.code(), bytes);

  if (const auto position = enum_position(bytes); position && layout.code() == TypeCode::Enum) {
    if (found.found_item) return item_text;
    enum_of_entry(key, layout, found.enumeration);  // for its line when there is none
    return text;
  }
  log.info("Get value: {}.{} = {}", key.group, key.message, text);
  return text;
}

}  // namespace zolt::memory
