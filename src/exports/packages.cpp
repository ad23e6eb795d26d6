#include "exports/frame.h"
#include "package/auto_call.h"
#include "package/package.h"

namespace zolt::exports {
namespace {

using package::MethodLookup;

int32_t outcome_code(bool package_exists) { return package_exists ? 1 : -12; }

}  // namespace

extern "C" {

int32_t PushPackage(const char*, const char* repo, const char* name, const char* spec) try {
  package::push_package(read_c_text(repo), read_c_text(name), read_c_text(spec));
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("PushPackage", -1);
}

int32_t PushComment(const char* name, const char* method, const char* comment) try {
  package::push_comment(read_c_text(name), read_c_text(method), read_c_text(comment));
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("PushComment", -1);
}

int32_t PushConfig(const char* file_name, const char* content) try {
  return package::push_config(read_c_text(file_name), read_c_text(content)) ? 1 : -44;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("PushConfig", -1);
}

int32_t InitPackage(const char* root, const char* keys) try {
  package::init_package(read_c_text(root), read_c_text(keys));
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("InitPackage", -1);
}

int32_t InitInnerPackage(const char* repo, const char* name, int32_t size) try {
  package::init_inner_package(read_c_text(repo), read_c_text(name), size);
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("InitInnerPackage", -1);
}

int32_t ActiveGetMethod(const char* name, const char* method, char** out) try {
  const MethodLookup lookup = package::active_get_method(read_c_text(name), read_c_text(method));
  if (lookup == MethodLookup::NoSuchPackage) return -2;
  write_out_text(out, "");
  return lookup == MethodLookup::Found ? 1 : 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ActiveGetMethod", -1);
}

int32_t ActiveSetMethod(const char* name, const char* method, char** out, char** out2) try {
  static char lasting_empty_text[] = "";
  const MethodLookup lookup = package::active_set_method(read_c_text(name), read_c_text(method));
  if (lookup == MethodLookup::NoSuchPackage) return -2;
  if (out != nullptr) *out = lasting_empty_text;
  write_out_text(out2, "");
  return lookup == MethodLookup::Found ? 1 : 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ActiveSetMethod", -1);
}

int32_t Updated(const char* name, int32_t txid, const char* value) try {
  return outcome_code(package::report_updated(read_c_text(name), txid, read_c_text(value)));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Updated", -1);
}

int32_t Failed(const char* name, int32_t txid) try {
  return outcome_code(package::report_failed(read_c_text(name), txid));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Failed", -1);
}

int32_t Canceled(const char* name, int32_t txid, const char* reason) try {
  return outcome_code(package::report_canceled(read_c_text(name), txid, read_c_text(reason)));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Canceled", -1);
}

int32_t Commited(const char* name, int32_t txid) try {
  return outcome_code(package::report_committed(read_c_text(name), txid));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("Commited", -1);
}

int32_t AutoCallGetMethods() try {
  package::auto_call_get_methods();
  return 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("AutoCallGetMethods", 0);
}

}  // extern "C"
}  // namespace zolt::exports
