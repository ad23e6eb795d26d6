// Process values: the shared memory, its groups, and reading and writing values as text.
#include "exports/frame.h"
#include "memory/enums.h"
#include "memory/get.h"
#include "memory/set.h"
#include "memory/storage.h"
#include "memory/view.h"
#include "message/set_rule.h"
#include "package/set.h"

namespace zolt::exports {
namespace {

using memory::ValueKey;

// -2 for what does not exist, -1 for every other failure.
int32_t failure_code(const LibError& error) { return error.kind == LibError::NotExists ? -2 : -1; }

template <class T>
int32_t text_result(const LibResult<T>& text, char** out) {
  return text ? write_out_text(out, *text) : failure_code(text.error());
}

}  // namespace

extern "C" {

int32_t OpenSharedMemoryMap(const char*) try {
  if (const auto opened = memory::open_shared_memory_map(); !opened) {
    log.error("Failed to open shared memory map: {}", opened.error());
    return -1;
  }
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("OpenSharedMemoryMap", -1);
}

int32_t CreateMemory(const char* name, int32_t size) try {
  return memory::create_memory(read_c_text(name), size);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("CreateMemory", -1);
}

int32_t AddMessageToGroup(const char* group, const char* message, int32_t offset, int32_t length,
                          int32_t datatype, int32_t enum_id, int32_t flags,
                          const char* property) try {
  const std::string group_name = read_c_text(group);
  const std::string message_name = read_c_text(message);
  memory::MemoryEntry entry{.property = read_c_text(property),
                            .layout = {.offset = offset,
                                       .length = length,
                                       .datatype = datatype,
                                       .enum_id = enum_id,
                                       .flags = flags}};
  if (const auto added = memory::add_message_to_group({group_name, message_name}, std::move(entry));
      !added) {
    log.error("AddMessageToGroup failed: {}", added.error());
    return -1;
  }
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("AddMessageToGroup", -1);
}

int32_t GetGroups(char** out) try {
  return write_out_text(out, memory::get_groups());
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetGroups", -1);
}

int32_t Getentry(const char* group, char** out) try {
  return text_result(memory::get_group_entry_names(read_c_text(group)), out);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Getentry", -1);
}

int32_t GetEntriesMetadata(const char* group, char** out) try {
  return text_result(memory::get_entries_metadata(read_c_text(group)), out);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetEntriesMetadata", -1);
}

int32_t Get(const char* group, const char* key, char** out) try {
  const CText group_text(group);
  const CText key_text(key);
  ResultText result;
  std::string& text = *result;
  if (const auto read = memory::get(group_text, key_text, text); !read) {
    return failure_code(read.error());
  }
  return write_out_text(out, text);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Get", -1);
}

int32_t GetFunc(const char* group, const char* message, char** out) try {
  const CText group_text(group);
  const CText message_text(message);
  const ValueKey key{group_text, message_text};
  ResultText result;
  std::string& text = *result;
  if (const auto read = memory::get_memory_value(key, text); !read) {
    log.error("GetFunc failed: {}.{} - {}", key.group, key.message, read.error());
    return -1;
  }
  log.info("GetFunc: {}.{} = {}", key.group, key.message, text);
  return write_out_text(out, text);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetFunc", -1);
}

int32_t GetMessageDataType(const char* group, const char* message) try {
  const auto layout = memory::get_message_layout({read_c_text(group), read_c_text(message)});
  return layout ? layout->datatype : failure_code(layout.error());
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetMessageDataType", -1);
}

int32_t Type(const char* group, const char* message) try {
  const auto type = memory::get_message_type({read_c_text(group), read_c_text(message)});
  return type ? *type : failure_code(type.error());
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Type", -1);
}

int32_t GetMessageName(const char*, const char* message, char** out) try {
  return write_out_text(out, read_c_text(message));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetMessageName", -1);
}

int32_t GetMessageProperty(const char* group, const char* message, char** out) try {
  return text_result(memory::get_message_property({read_c_text(group), read_c_text(message)}), out);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetMessageProperty", -1);
}

int32_t GetProperty(const char* group, const char* message, char** out) try {
  return GetMessageProperty(group, message, out);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetProperty", -1);
}

int32_t GetEnumItemArrayText(const char* group, const char* message, char** out) try {
  const std::string group_name = read_c_text(group);
  const std::string message_name = read_c_text(message);
  return write_out_text(out, memory::get_enum_item_array_text({group_name, message_name}));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetEnumItemArrayText", -1);
}

int32_t Set(const char* group, const char* key, const char* value, int32_t flag) try {
  const CText group_text(group);
  const CText key_text(key);
  const CText value_text(value);
  return package::set(group_text, key_text, value_text, flag);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Set", -1);
}

int32_t UpdateGetAction(const char* group, const char* message, const char* value) try {
  const std::string group_name = read_c_text(group);
  const std::string message_name = read_c_text(message);
  const std::string text = read_c_text(value);
  if (const auto written = memory::update_get_action({group_name, message_name}, text); !written) {
    log.error(" Update failed: group={}, key={}, value={} - {}", group_name, message_name, text,
              written.error());
    return -1;
  }
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("UpdateGetAction", -1);
}

int32_t GetLastSetRuleMessage(char** out) try {
  if (out == nullptr) return -1;
  const auto record = message::last_set_rule_message();
  return record ? write_out_text(out, *record) : -1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetLastSetRuleMessage", -1);
}

}  // extern "C"
}  // namespace zolt::exports
