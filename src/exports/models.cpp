#include <optional>
#include <span>

#include "exports/frame.h"
#include "memory/get.h"
#include "message/set_rule.h"
#include "model/bindings.h"
#include "model/registry.h"
#include "model/update_callback.h"

namespace zolt::exports {
namespace {

// "@model.key" and what it resolves to, each line headed by the name of the export.
class ModelKey {
 public:
  // `value` is logged only when there is one.
  ModelKey(std::string_view export_name, std::string_view model, std::string_view key,
           std::optional<std::string_view> value = std::nullopt)
      : binding_key_(model::compose_binding_key(model, key, binding_key_text_)),
        resolved_(model::resolve_model_key(binding_key_, binding_)) {
    if (!log.enabled(logger::Level::Debug)) return;
    const std::string shown_value = value ? fmt::format(", value={}", *value) : "";
    log.at(logger::Level::Debug,
           "{}: model={}, key={}{} → model_key={} → binding_key={} → resolved={}", export_name,
           model, key, shown_value, binding_key_.substr(1), binding_key_, resolved_);
  }
  ModelKey(const ModelKey&) = delete;
  ModelKey& operator=(const ModelKey&) = delete;

  std::string_view binding_key() const { return binding_key_; }
  std::string_view resolved() const { return resolved_; }

  // The group and message of the binding, which must hold exactly one ".".
  std::optional<memory::ValueKey> target(std::string_view export_name) const {
    if (resolved_.find('.') == std::string_view::npos) {
      log.warn("{}: Resolved key has no dot separator: {}", export_name, resolved_);
      return std::nullopt;
    }
    const auto target = memory::split_value_key(resolved_);
    if (!target) log.warn("{}: Invalid resolved key format: {}", export_name, resolved_);
    return target;
  }

 private:
  model::KeyBuffer binding_key_text_;
  model::KeyBuffer binding_;
  std::string_view binding_key_;
  std::string_view resolved_;
};

}  // namespace

extern "C" {

void SetModelUpdateCallback(ModelUpdateCallback callback) try {
  model::set_model_update_callback(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetModelUpdateCallback");
}

int32_t RegisterModel(const char* flow_key, const char* model_name, const FfiModelEntry* entries,
                      int32_t count) try {
  const std::string flow = read_c_text(flow_key);
  const std::string name = read_c_text(model_name);
  if (flow.empty() || name.empty()) {
    log.error("RegisterModel: flow_key or model_name is empty");
    return 0;
  }
  if (entries == nullptr || count <= 0) {
    log.error("RegisterModel: invalid entries or entry_count");
    return 0;
  }
  model::ModelEntries usable;
  for (const FfiModelEntry& entry : std::span(entries, static_cast<size_t>(count))) {
    std::string entry_name = read_c_text(entry.name);
    std::string binding = read_c_text(entry.binding);
    if (entry_name.empty() || binding.empty()) {
      log.warn("RegisterModel: skipping entry with empty name or binding");
      continue;
    }
    usable.emplace_back(std::move(entry_name), std::move(binding));
  }
  if (usable.empty()) {
    log.error("RegisterModel: no valid entries");
    return 0;
  }
  const auto accepted = model::register_model_sync(flow, name, usable);
  if (!accepted) {
    log.error("RegisterModel failed: {}", accepted.error());
    return 0;
  }
  return *accepted ? 1 : 0;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("RegisterModel", 0);
}

int32_t GetModelDefinition(const char* model_name, char** out) try {
  const std::string name = read_c_text(model_name);
  if (name.empty()) {
    log.error("GetModelDefinition: model_name is empty");
    return 0;
  }
  log.info("GetModelDefinition: Querying model: {}", name);
  const auto definition = model::get_model_sync(name);
  if (!definition) {
    log.error("GetModelDefinition failed for {}: {}", name, definition.error());
    return 0;
  }
  log.info("GetModelDefinition: Successfully retrieved model data ({} bytes)", definition->size());
  write_out_text(out, *definition);
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetModelDefinition", 0);
}

int32_t PreloadModelBindings(const char* flow_key, const char* model_name) try {
  const std::string flow = read_c_text(flow_key);
  const std::string name = read_c_text(model_name);
  if (flow.empty() || name.empty()) {
    log.error("[PreloadModelBindings] Empty flow_key or model_name");
    return 0;
  }
  log.info("[PreloadModelBindings] Pre-loading model: flow_key={}, model_name={}", flow, name);
  const auto count = model::preload_model_bindings_sync(flow, name);
  if (!count) {
    log.error("[PreloadModelBindings] Failed: {}", count.error());
    return 0;
  }
  log.info("[PreloadModelBindings] Success: {} bindings cached", *count);
  // The host is promised the low 32 bits.
  return static_cast<int32_t>(static_cast<uint32_t>(*count));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("PreloadModelBindings", 0);
}

int32_t ClearModelBindingCache(const char* prefix) try {
  if (prefix == nullptr) {
    log.info("[ClearModelBindingCache] Clearing all cache entries");
    model::clear_model_binding_cache();
    return 1;
  }
  const std::string text = read_c_text(prefix);
  if (text.empty()) {
    log.info("[ClearModelBindingCache] Clearing all cache entries (empty key)");
    model::clear_model_binding_cache();
    return 1;
  }
  log.info("[ClearModelBindingCache] Clearing cache for flow: {}", text);
  model::clear_model_binding_cache(text);
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("ClearModelBindingCache", -1);
}

int32_t GetModelBinding(const char* model, const char* key, char** out) try {
  const CText model_text(model);
  const CText key_text(key);
  if (model_text.view().empty() || key_text.view().empty()) {
    log.warn("GetModelBinding: Empty model or key");
    return -1;
  }
  const ModelKey model_key("GetModelBinding", model_text, key_text);
  if (model_key.resolved() == model_key.binding_key()) {
    log.warn("GetModelBinding: Could not resolve binding for {}", model_key.binding_key());
    return -1;
  }
  return write_out_text(out, model_key.resolved());
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetModelBinding", -1);
}

int32_t GetModelValue(const char* model, const char* key, char** out) try {
  const CText model_text(model);
  const CText key_text(key);
  if (model_text.view().empty() || key_text.view().empty()) {
    log.warn("GetModelValue: Empty model or key");
    return -1;
  }
  const ModelKey model_key("GetModelValue", model_text, key_text);
  const auto target = model_key.target("GetModelValue");
  if (!target) return -1;
  ResultText result;
  std::string& value = *result;
  if (const auto read = memory::get_memory_value(*target, value); !read) {
    log.warn("GetModelValue: FAILED - {}.{} - Error: {}", target->group, target->message,
             read.error());
    return -1;
  }
  ZOLT_DEBUG("GetModelValue: SUCCESS - {}.{} = {}", target->group, target->message, value);
  return write_out_text(out, value);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("GetModelValue", -1);
}

int32_t SetModelValue(const char* model, const char* key, const char* value, int32_t flag) try {
  const CText model_text(model);
  const CText key_text(key);
  const CText value_text(value);
  if (model_text.view().empty() || key_text.view().empty()) {
    log.warn("SetModelValue: Empty model or key");
    return -1;
  }
  const ModelKey model_key("SetModelValue", model_text, key_text, value_text);
  const auto target = model_key.target("SetModelValue");
  if (!target) return -1;
  const std::string_view text = value_text;
  if (!message::set_value_with_rule(*target, text, static_cast<uint8_t>(flag))) {
    log.warn("SetModelValue: FAILED - {}.{} = {}", target->group, target->message, text);
    return -1;
  }
  ZOLT_DEBUG("SetModelValue: SUCCESS - {}.{} = {}", target->group, target->message, text);
  return 1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SetModelValue", -1);
}

}  // extern "C"
}  // namespace zolt::exports
