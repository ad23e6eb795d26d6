#include "model/bindings.h"

#include "base/guarded.h"
#include "base/text_map.h"
#include "logger/log.h"
#include "model/attempts.h"
#include "types/json_reader.h"

namespace zolt::model {
namespace {

using Bindings = TextMap<std::string>;

struct Cache {
  Bindings bindings;
  CacheEra era = 0;
};

constinit Global<Cache> MODEL_BINDING_CACHE;

std::string_view text_of(const KeyBuffer& buffer) { return {buffer.data(), buffer.size()}; }

void assign(KeyBuffer& buffer, std::string_view text) {
  buffer.resize(text.size());
  text.copy(buffer.data(), text.size());
}

// Nothing when the key is cached, its binding then in `binding`; else the era of the miss, in which
// the server is asked.
std::optional<CacheEra> look_up(std::string_view model_key, KeyBuffer& binding) {
  const auto missed = MODEL_BINDING_CACHE.with([&](const Cache& cache) -> std::optional<CacheEra> {
    const std::string* found = find_value(cache.bindings, model_key);
    if (found == nullptr) return cache.era;
    assign(binding, *found);
    return std::nullopt;
  });
  if (!missed) {
    ZOLT_DEBUG("[resolve_model_binding] Cache hit: {} -> {}", model_key, text_of(binding));
  }
  return missed;
}

// The server answers with the binding itself, or with a JSON object that holds it.
std::string binding_of(const std::string& value) {
  constexpr std::string_view NAMES[] = {"binding"};
  types::JsonField binding;
  if (!types::read_json_fields(value, NAMES, {&binding, 1}) || !binding.is_text()) return value;
  return std::move(binding.value);
}

Result<> ask_server(std::string_view model_key, CacheEra asked, KeyBuffer& binding) {
  GetRequest request;
  request.set_project_name(grpc_client::get_project_name().value_or(""));
  request.set_key(std::string(model_key));
  Attempts attempts("[resolve_model_binding] ");
  ZOLT_ASSIGN(const auto answer, attempts.call(&grpc_client::ZoltServiceClient::get, request));
  if (!answer.success()) return fail("Model binding not found: {}", model_key);

  const std::string found = binding_of(answer.value());
  const bool kept = cache_bindings_of_era(asked, {{std::string(model_key), found}});
  const std::string_view outcome = kept ? "cached" : "not cached: the cache was cleared meanwhile";
  if (attempts.retried()) {
    attempts.adopt_connection(fmt::format("{} -> {} ({})", model_key, found, outcome));
  } else if (kept) {
    ZOLT_DEBUG("[resolve_model_binding] Cached: {} -> {}", model_key, found);
  } else {
    ZOLT_DEBUG("[resolve_model_binding] Resolved: {} -> {} ({})", model_key, found, outcome);
  }
  assign(binding, found);
  return {};
}

Result<> resolve_model_binding(std::string_view model_key, KeyBuffer& binding) {
  if (!look_up(model_key, binding)) return {};
  return grpc_client::SYNC_RUNTIME.run([&]() -> Result<> {
    // The call that this one waited for may have cached it.
    const auto missed = look_up(model_key, binding);
    if (!missed) return {};
    return ask_server(model_key, *missed, binding);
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

CacheEra current_cache_era() {
  return MODEL_BINDING_CACHE.with([](const Cache& cache) { return cache.era; });
}

void cache_binding(std::string model_key, std::string binding) {
  MODEL_BINDING_CACHE.with([&](Cache& cache) {
    cache.bindings.insert_or_assign(std::move(model_key), std::move(binding));
  });
}

bool cache_bindings_of_era(CacheEra asked, const ModelBindings& bindings) {
  return MODEL_BINDING_CACHE.with([&](Cache& cache) {
    if (cache.era != asked) return false;
    for (const auto& [model_key, binding] : bindings)
      cache.bindings.insert_or_assign(model_key, binding);
    return true;
  });
}

std::optional<std::string> find_binding_by_entry(std::string_view entry) {
  const std::string suffix = fmt::format(".{}", entry);
  return MODEL_BINDING_CACHE.with([&](const Cache& cache) -> std::optional<std::string> {
    for (const auto& [model_key, binding] : cache.bindings) {
      if (model_key.ends_with(suffix)) return binding;
    }
    return std::nullopt;
  });
}

size_t cached_binding_count() {
  return MODEL_BINDING_CACHE.with([](const Cache& cache) { return cache.bindings.size(); });
}

void clear_model_binding_cache(std::optional<std::string_view> flow_key) {
  const size_t removed = MODEL_BINDING_CACHE.with([&](Cache& cache) {
    ++cache.era;
    return std::erase_if(cache.bindings, [&](const auto& cached) {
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
