#include "model/bindings.h"

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/text_map.h"
#include "logger/log.h"
#include "model/attempts.h"

namespace zolt::model {
namespace {

using Bindings = TextMap<std::string>;

constinit Global<Bindings> MODEL_BINDING_CACHE;

std::string_view text_of(const KeyBuffer& buffer) { return {buffer.data(), buffer.size()}; }

void assign(KeyBuffer& buffer, std::string_view text) {
  buffer.resize(text.size());
  text.copy(buffer.data(), text.size());
}

bool look_up(std::string_view model_key, KeyBuffer& binding) {
  const bool cached = MODEL_BINDING_CACHE.with([&](const Bindings& bindings) {
    const std::string* found = find_value(bindings, model_key);
    if (found != nullptr) assign(binding, *found);
    return found != nullptr;
  });
  if (cached)
    ZOLT_DEBUG("[resolve_model_binding] Cache hit: {} -> {}", model_key, text_of(binding));
  return cached;
}

// The server answers with the binding itself, or with a JSON object that holds it.
std::string binding_of(const std::string& value) {
  // The JSON reader would skip a byte order mark and stop at a NUL.
  if (value.starts_with("\xEF\xBB\xBF") || value.find('\0') != std::string::npos) return value;
  const auto json = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  const auto member = json.find("binding");
  return member != json.end() && member->is_string() ? member->get<std::string>() : value;
}

Result<> ask_server(std::string_view model_key, KeyBuffer& binding) {
  GetRequest request;
  request.set_project_name(grpc_client::get_project_name().value_or(""));
  request.set_key(std::string(model_key));
  Attempts attempts("[resolve_model_binding] ");
  ZOLT_ASSIGN(const auto answer, attempts.call(&grpc_client::ZoltServiceClient::get, request));
  if (!answer.success()) return fail("Model binding not found: {}", model_key);

  const std::string found = binding_of(answer.value());
  cache_binding(std::string(model_key), found);
  if (attempts.retried()) {
    attempts.adopt_connection(fmt::format("{} -> {} (cached)", model_key, found));
  } else {
    ZOLT_DEBUG("[resolve_model_binding] Cached: {} -> {}", model_key, found);
  }
  assign(binding, found);
  return {};
}

Result<> resolve_model_binding(std::string_view model_key, KeyBuffer& binding) {
  if (look_up(model_key, binding)) return {};
  return grpc_client::SYNC_RUNTIME.run([&]() -> Result<> {
    // The call that this one waited for may have cached it.
    if (look_up(model_key, binding)) return {};
    return ask_server(model_key, binding);
  });
}

}  // namespace

std::string_view compose_binding_key(std::string_view model, std::string_view entry,
                                     KeyBuffer& buffer) {
  buffer.resize(model.size() + entry.size() + 2);
  char* next = buffer.data();
  *next++ = '@';
  next += model.copy(next, model.size());
  *next++ = '.';
  entry.copy(next, entry.size());
  return text_of(buffer);
}

std::string_view resolve_model_key(std::string_view key, KeyBuffer& binding) {
  if (!key.starts_with('@')) return key;
  const std::string_view model_key = key.substr(1);
  if (const auto resolved = resolve_model_binding(model_key, binding); !resolved) {
    log.warn("Failed to resolve model binding '{}': {}. Using original key.", model_key,
             resolved.error());
    return key;
  }
  ZOLT_DEBUG("Model binding resolved: {} -> {}", model_key, text_of(binding));
  return text_of(binding);
}

void cache_binding(std::string model_key, std::string binding) {
  MODEL_BINDING_CACHE.with([&](Bindings& bindings) {
    bindings.insert_or_assign(std::move(model_key), std::move(binding));
  });
}

std::optional<std::string> find_binding_by_entry(std::string_view entry) {
  const std::string suffix = fmt::format(".{}", entry);
  return MODEL_BINDING_CACHE.with([&](const Bindings& bindings) -> std::optional<std::string> {
    for (const auto& [model_key, binding] : bindings) {
      if (model_key.ends_with(suffix)) return binding;
    }
    return std::nullopt;
  });
}

size_t cached_binding_count() {
  return MODEL_BINDING_CACHE.with([](const Bindings& bindings) { return bindings.size(); });
}

void clear_model_binding_cache(std::optional<std::string_view> flow_key) {
  const size_t removed = MODEL_BINDING_CACHE.with([&](Bindings& bindings) {
    return std::erase_if(bindings, [&](const auto& cached) {
      return cached.first.starts_with(flow_key.value_or(""));
    });
  });
  if (flow_key) {
    log.info("[clear_model_binding_cache] Cleared {} cache entries for flow: {}", removed,
             *flow_key);
  } else {
    log.info("[clear_model_binding_cache] Cleared all {} cache entries", removed);
  }
}

}  // namespace zolt::model
