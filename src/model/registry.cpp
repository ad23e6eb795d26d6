#include "model/registry.h"

#include "base/text.h"
#include "grpc_client/link.h"
#include "logger/log.h"
#include "model/bindings.h"
#include "model/update_callback.h"
#include "types/json_reader.h"

namespace zolt::model {
namespace {

using grpc_client::SYNC_RUNTIME;
using grpc_client::ZoltServiceClient;

std::string model_definition_text(const ModelDefinitionProto& model) {
  std::string definition = R"({"ModelName":)";
  append_json_string_lossy(definition, model.model_name());
  definition += R"(,"Entries":[)";
  for (const ModelEntryProto& entry : model.entries()) {
    if (definition.back() != '[') definition += ',';
    definition += R"({"Name":)";
    append_json_string_lossy(definition, entry.name());
    definition += R"(,"Binding":)";
    append_json_string_lossy(definition, entry.binding());
    definition += '}';
  }
  return definition.append("]}");
}

std::string project_name() { return grpc_client::get_project_name().value_or(""); }

Result<bool> register_model(const std::string& flow_key, const std::string& model_name,
                            const ModelEntries& entries, Duration retry_delay) {
  RegisterModelRequest request;
  request.set_project_name(project_name());
  request.set_flow_key(flow_key);
  request.set_model_name(model_name);
  for (const auto& [name, binding] : entries) {
    ModelEntryProto& entry = *request.add_entries();
    entry.set_name(name);
    entry.set_binding(binding);
  }

  Attempts attempts("[register_model] ", retry_delay);
  ZOLT_ASSIGN(const auto answer,
              attempts.call(&ZoltServiceClient::register_model, request, [&](int attempt) {
                if (attempt == 1) return log.info("Registering model to server: {}", model_name);
                log.info("[register_model] Retry attempt {}/{}: Registering model: {}", attempt,
                         MODEL_RPC_MAX_ATTEMPTS, model_name);
              }));
  if (!answer.success()) {
    log.error("Failed to register model: {}", answer.message());
    return false;
  }
  if (attempts.retried()) {
    attempts.adopt_connection(answer.message());
  } else {
    log.info("Model registered successfully: {}", answer.message());
  }
  return true;
}

Result<std::string> get_model(const std::string& model_name, Duration retry_delay) {
  GetModelRequest request;
  request.set_project_name(project_name());
  request.set_model_name(model_name);

  Attempts attempts("[get_model] ", retry_delay);
  ZOLT_ASSIGN(const auto answer,
              attempts.call(&ZoltServiceClient::get_model, request, [&](int attempt) {
                ZOLT_DEBUG("[get_model] Querying model: {} (attempt {}/{})", model_name, attempt,
                           MODEL_RPC_MAX_ATTEMPTS);
              }));
  if (!answer.success()) return fail("Failed to get model: {}", answer.message());
  if (!answer.has_model()) return fail("Model not found: {}", model_name);

  std::string text = model_definition_text(answer.model());
  const int count = answer.model().entries_size();
  if (attempts.retried()) {
    attempts.adopt_connection(fmt::format("{} ({} entries)", model_name, count));
  } else {
    ZOLT_DEBUG("[get_model] Successfully retrieved model: {} ({} entries)", model_name, count);
  }
  return text;
}

// The definition as `get_model` wrote it, or a text of any other shape. The bindings before an
// entry that cannot be read are kept; none are when the cache was cleared since `asked`.
// What a model definition's last "Entries" member holds: its bindings, up to the first entry that
// cannot be read.
struct DefinedEntries {
  bool listed = false;
  ModelBindings bindings;
  std::optional<std::string_view> unreadable;
};

bool read_entry(types::JsonReader& reader, const std::string& model_name, DefinedEntries& entries) {
  if (entries.unreadable) return reader.skip_value();
  if (!reader.at('{')) {
    entries.unreadable = "Entry missing 'Name' field";
    return reader.skip_value();
  }
  types::JsonField name;
  types::JsonField binding;
  const bool read = types::read_object(reader, [&](std::string_view key) {
    if (key == "Name") return types::read_field(reader, name);
    if (key == "Binding") return types::read_field(reader, binding);
    return reader.skip_value();
  });
  if (!read) return false;
  if (!name.is_text()) {
    entries.unreadable = "Entry missing 'Name' field";
  } else if (!binding.is_text()) {
    entries.unreadable = "Entry missing 'Binding' field";
  } else {
    entries.bindings.emplace_back(fmt::format("{}.{}", model_name, name.value),
                                  std::move(binding.value));
  }
  return true;
}

bool read_entries(types::JsonReader& reader, const std::string& model_name,
                  DefinedEntries& entries) {
  entries = {.listed = reader.take('[')};
  if (!entries.listed) return reader.skip_value();
  for (bool first = true;; first = false) {
    const types::JsonReader::Next next = reader.next_item(']', first);
    if (next != types::JsonReader::Next::Item) return next == types::JsonReader::Next::End;
    if (!read_entry(reader, model_name, entries)) return false;
  }
}

// Read as one whole text before anything is cached; a later member of a name counts over an
// earlier one.
Result<uint64_t> cache_model_bindings(const std::string& model_name, const std::string& text,
                                      CacheEra asked) {
  types::JsonReader reader(text);
  DefinedEntries entries;
  const bool read =
      is_valid_utf8(text) &&
      (!reader.at('{') ? reader.skip_value()
                       : types::read_object(reader,
                                            [&](std::string_view key) {
                                              if (key != "Entries") return reader.skip_value();
                                              return read_entries(reader, model_name, entries);
                                            })) &&
      reader.finish();
  if (!read) return fail("Failed to parse model definition JSON");
  if (!entries.listed) return fail("Model definition missing 'Entries' field");
  const ModelBindings& bindings = entries.bindings;
  const auto& unreadable = entries.unreadable;
  if (!cache_bindings_of_era(asked, bindings)) {
    log.info("[preload_model_bindings] Not cached: the cache was cleared while model {} was loaded",
             model_name);
  } else {
    for (const auto& [key, bound] : bindings) {
      ZOLT_DEBUG("[preload_model_bindings] Cached: {} -> {}", key, bound);
    }
  }
  if (unreadable) return fail("{}", *unreadable);
  return bindings.size();
}

}  // namespace

Result<bool> register_model_sync(const std::string& flow_key, const std::string& model_name,
                                 const ModelEntries& entries, Duration retry_delay) {
  auto accepted =
      SYNC_RUNTIME.run([&] { return register_model(flow_key, model_name, entries, retry_delay); });
  if (!accepted || !*accepted) return accepted;
  // Outside SYNC_RUNTIME, so that a host which calls the server from its callback does not wait
  // for itself, and other threads' calls need not wait for the host.
  log.info("Triggering model update callback for C#");
  notify_model_update(flow_key, model_name, entries);
  return true;
}

Result<std::string> get_model_sync(const std::string& model_name, Duration retry_delay) {
  return SYNC_RUNTIME.run([&] { return get_model(model_name, retry_delay); });
}

Result<uint64_t> preload_model_bindings_sync(const std::string& flow_key,
                                             const std::string& model_name, Duration retry_delay) {
  return SYNC_RUNTIME.run([&]() -> Result<uint64_t> {
    log.info("[preload_model_bindings] Loading model for flow: {}, model: {}", flow_key,
             model_name);
    const CacheEra asked = current_cache_era();
    ZOLT_ASSIGN(const std::string text, get_model(model_name, retry_delay));
    ZOLT_ASSIGN(const uint64_t count, cache_model_bindings(model_name, text, asked));
    log.info("[preload_model_bindings] Successfully pre-loaded {} bindings for model: {}", count,
             model_name);
    return count;
  });
}

}  // namespace zolt::model
