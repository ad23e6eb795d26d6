// MODEL_BINDING_CACHE, and the resolution of model-qualified keys. Safe from any thread.
//
// A model key is "model.entry", a binding key is "@model.entry", and a binding is the value-store
// key that they stand for, normally "group.message".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zolt::model {

// Holds a key of ordinary length without allocating.
using KeyBuffer = fmt::basic_memory_buffer<char, 128>;

// "@model.entry", kept in `buffer`.
std::string_view compose_binding_key(std::string_view model, std::string_view entry,
                                     KeyBuffer& buffer);

// The binding of a key that begins with "@", kept in `binding`; `key` itself for any other key and
// when it cannot be resolved. Only a miss of the cache waits for SYNC_RUNTIME and the server.
std::string_view resolve_model_key(std::string_view key, KeyBuffer& binding);

// Every clear of the cache starts a new era. An answer to a question that was asked in an earlier
// era is not kept: the clear came after the question, and the answer may be what it cleared.
using CacheEra = uint64_t;
CacheEra current_cache_era();

// Keeps a binding that was not asked of the server, whatever clear came before.
void cache_binding(std::string model_key, std::string binding);
// Keeps the bindings, all or none, when no clear has come since `asked`. Gives whether it did.
using ModelBindings = std::vector<std::pair<std::string, std::string>>;  // model key, binding
bool cache_bindings_of_era(CacheEra asked, const ModelBindings& bindings);
// The binding of some cached model key that ends with "." and `entry`. Walks the whole cache.
std::optional<std::string> find_binding_by_entry(std::string_view entry);
size_t cached_binding_count();
// Removes the model keys that begin with `flow_key`, or all.
void clear_model_binding_cache(std::optional<std::string_view> flow_key = std::nullopt);

}  // namespace zolt::model
