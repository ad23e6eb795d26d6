// The models that the server keeps: registering one for a flow, fetching a definition, and filling
// the binding cache with all of a model's bindings. Each blocks on SYNC_RUNTIME for its server
// call, which is made as attempts.h says. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/workers.h"
#include "model/attempts.h"

namespace zolt::model {

// An entry name and its binding.
using ModelEntries = std::vector<std::pair<std::string, std::string>>;

// Whether the server accepted the model; a refusal is logged. After an acceptance the host's
// model-update callback has run, outside SYNC_RUNTIME, so that it may call the library.
Result<bool> register_model_sync(const std::string& flow_key, const std::string& model_name,
                                 const ModelEntries& entries,
                                 Duration retry_delay = MODEL_RPC_RETRY_DELAY);

// The model's definition text, or why there is none: a compact JSON object
// {"ModelName":...,"Entries":[{"Name":...,"Binding":...},...]} with the entries in the server's
// order.
Result<std::string> get_model_sync(const std::string& model_name,
                                   Duration retry_delay = MODEL_RPC_RETRY_DELAY);

// Caches every binding of the model under "model_name.entry", and gives how many were stored. A
// definition that cannot be read stops the loading where it is; what was stored stays.
Result<uint64_t> preload_model_bindings_sync(const std::string& flow_key,
                                             const std::string& model_name,
                                             Duration retry_delay = MODEL_RPC_RETRY_DELAY);

}  // namespace zolt::model
