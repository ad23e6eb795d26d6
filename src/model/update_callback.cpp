#include "model/update_callback.h"

#include <vector>

#include "callbacks/slot.h"
#include "logger/log.h"

namespace zolt::model {
namespace {

constinit callbacks::CallbackSlot<ModelUpdateCallback> MODEL_UPDATE_CALLBACK;

}  // namespace

void set_model_update_callback(ModelUpdateCallback callback) {
  log.info("SetModelUpdateCallback: Registering model update callback");
  MODEL_UPDATE_CALLBACK.set(callback);
  log.info("SetModelUpdateCallback: Callback registered successfully");
}

void notify_model_update(std::string_view flow_key, std::string_view model_name,
                         const ModelEntries& entries) {
  log.info("notify_model_update: Notifying model update for {}/{}", flow_key, model_name);
  // The host gets the entries as an array of C strings made for its call, which comes later when
  // it is held back during a blocking call (callbacks/slot.h), so a held call keeps the entries.
  const bool called = MODEL_UPDATE_CALLBACK.invoke_with(
      [](ModelUpdateCallback host, std::string_view flow_key, std::string_view model_name,
         const ModelEntries& entries) {
        // The texts hold no NUL: they came from C strings.
        std::vector<FfiModelEntry> array;
        array.reserve(entries.size());
        for (const auto& [name, binding] : entries) {
          array.push_back({name.c_str(), binding.c_str()});
        }
        ZOLT_DEBUG("notify_model_update: Calling C# callback with {} entries", array.size());
        callbacks::call_host(host, flow_key, model_name,
                             static_cast<const FfiModelEntry*>(array.data()),
                             static_cast<uint32_t>(array.size()));
      },
      flow_key, model_name, entries);
  if (called) {
    log.info("notify_model_update: C# callback completed successfully");
  } else {
    log.warn("notify_model_update: No callback registered, skipping notification");
  }
}

}  // namespace zolt::model
