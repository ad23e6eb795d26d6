// MODEL_UPDATE_CALLBACK: the host's function that hears of every model that the server accepted.
// It is a slot of its own, beside the registry of callbacks. Safe from any thread.
#pragma once

#include <string_view>

#include "model/registry.h"
#include "zoltiolib.h"

namespace zolt::model {

// Null empties the slot. Waits for a call in progress on another thread.
void set_model_update_callback(ModelUpdateCallback callback);

// Hands the model to the host on this thread, with copies of the texts that live until it returns.
// The slot is re-entrant: the host may register models or replace its callback from inside.
void notify_model_update(std::string_view flow_key, std::string_view model_name,
                         const ModelEntries& entries);

}  // namespace zolt::model
