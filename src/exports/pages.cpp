// Pages, and the definitions that go into the project database.
#include "memory/pages.h"

#include "exports/frame.h"
#include "message/push.h"
#include "project_db/page_files.h"

namespace zolt::exports {
extern "C" {

int32_t PushMessage(const char* project, const char* page, const char* name, const char* line) try {
  const auto pushed = message::push_message(read_c_text(project), read_c_text(page),
                                            read_c_text(name), read_c_text(line));
  set_last_push_error(pushed ? "" : pushed.error().report());
  return pushed ? 1 : pushed.error().code();
} catch (...) {
  platform::pass_thread_end();
  return push_failure("PushMessage", -7);
}

const char* GetLastPushError() try { return get_last_push_error(); } catch (...) {
  platform::pass_thread_end();
  return export_failure<const char*>("GetLastPushError", nullptr);
}

void NewMessage(const char* root, const char* text) try {
  message::new_message(read_c_text(root), read_c_text(text));
} catch (...) {
  platform::pass_thread_end();
  export_failure("NewMessage");
}

int32_t PushEnum(const char* project, const char*, const char* name, const char* json) try {
  const auto count = message::push_enum(read_c_text(project), read_c_text(name), read_c_text(json));
  return count ? static_cast<int32_t>(*count) : -44;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("PushEnum", -1);
}

int32_t IsPageExists(const char* page) try {
  const std::string name = project_db::normalize_page_name(read_c_text(page));
  const auto [found, count] = memory::look_up_page(name);
  if (found) return 1;
  log.warn("[PageExists] Page table not found in DB: '{}' (registry has {} entries)", name, count);
  return 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("IsPageExists", 0);
}

int32_t IsPageRegistryReady() try { return memory::page_count() > 0 ? 1 : 0; } catch (...) {
  platform::pass_thread_end();
  return export_failure("IsPageRegistryReady", 0);
}

int32_t IsPageExistsFromDB(const char* project, const char* page) try {
  return project_db::is_page_listed(read_c_text(project), read_c_text(page)) ? 1 : 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("IsPageExistsFromDB", 0);
}

int32_t DocumentSavePageFile(const char* content, const char* path) try {
  return project_db::save_page_file(read_c_text(content), read_c_text(path)) ? 1 : -1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("DocumentSavePageFile", -1);
}

}  // extern "C"
}  // namespace zolt::exports
