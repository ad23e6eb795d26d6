#include "base/text.h"
#include "logger/log.h"
#include "memory/enums.h"
#include "message/push.h"
#include "project_db/database.h"
#include "types/definitions.h"
#include "types/enum_spec.h"

namespace zolt::message {
namespace {

constexpr std::string_view DEFAULT_ENUM_PREFIX = "app\\.enum";

types::EnumDefinition definition_of(const types::Enum& enumeration) {
  types::EnumDefinition definition{enumeration.key, {}};
  for (const auto& item : enumeration.list.items)
    definition.values.push_back({item.text, item.number});
  return definition;
}

// New enumerations go where the first one in the database lies.
std::string enum_prefix(const project_db::ProjectDatabase& database) {
  for (const std::string& key : list_page_keys(database).value_or(std::vector<std::string>())) {
    if (!contains(key, ".enum.")) continue;
    std::string prefix = key.substr(0, key.rfind('.'));
    if (prefix.find_first_of("/\\") != std::string::npos) return prefix;
  }
  return std::string(DEFAULT_ENUM_PREFIX);
}

// Gives the row key. The file is closed again before the caller logs, so that the host may push
// from inside its callback.
Result<std::string> store_enum(std::string_view project, const types::EnumDefinition& definition) {
  const auto path = resolve_db_path(project);
  if (!path) return fail("push_enum resolve_db_path failed: {}", path.error().debug());
  auto database = project_db::open_database(*path);
  if (!database) return fail("push_enum DB open failed: {}", database.error().text);
  std::string row_key = fmt::format("{}.{}", enum_prefix(*database), definition.name);
  std::string json;
  definition.serialize(json);
  const auto stored = store_page(*database, row_key, json);
  const auto closed = project_db::close_database(*database);
  if (!stored) return fail("store_page failed for '{}': {}", row_key, stored.error());
  if (!closed) {
    return fail("push_enum DB close failed: {}", closed.error());
  }
  return row_key;
}

}  // namespace

std::optional<size_t> push_enum(std::string_view project, std::string_view name,
                                std::string_view json) {
  const auto enumeration = types::parse_enum_spec(json);
  if (!enumeration) {
    log.error("Failed to parse enum: {}", enumeration.error());
    return std::nullopt;
  }
  const size_t count = memory::append_enum(*enumeration);
  log.info("Added enum: {}", name);
  if (const auto row_key = store_enum(project, definition_of(*enumeration))) {
    log.info("push_enum DB OK: {}", *row_key);
  } else {
    log.warn("{}", row_key.error());
  }
  return count;
}

}  // namespace zolt::message
