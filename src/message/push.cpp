#include "message/push.h"

#include <unordered_map>

#include "base/text.h"
#include "logger/log.h"
#include "pipe/pipe_client.h"
#include "project_db/database.h"
#include "project_db/location.h"
#include "project_db/page_line.h"
#include "types/definitions.h"

namespace zolt::message {
namespace {

using project_db::TokenKind;
using Kind = PushError::Kind;

template <class... Args>
tl::unexpected<PushError> push_failure(Kind kind, fmt::format_string<Args...> format,
                                       Args&&... args) {
  return tl::unexpected(PushError{kind, fmt::format(format, std::forward<Args>(args)...)});
}

std::string_view name_of(Kind kind) {
  switch (kind) {
    case Kind::HomeDirectoryNotFound: return "HomeDirectoryNotFound";
    case Kind::DirCreateFailed: return "DirCreateFailed";
    case Kind::DbOpenFailed: return "DbOpenFailed";
    case Kind::DbWriteFailed: return "DbWriteFailed";
  }
  return "Unknown";
}

// The key and value that a token sets, if any.
std::optional<std::pair<std::string_view, std::string_view>> property_of(
    const project_db::Token& token) {
  if (token.kind == TokenKind::PackageRef) return {{"pkg", token.text}};
  if (token.kind == TokenKind::Property) return {{"property", token.text}};
  return split_once(token.text, ':');
}

types::MessageDefinition read_definition(std::string_view message, std::string_view line) {
  types::MessageDefinition definition;
  definition.key = message;
  const auto tokens = project_db::tokenize(line);
  if (!tokens.empty()) {
    definition.data_type = project_db::parse_data_type(tokens[0].text).value_or(types::DataType());
  }
  // A key that comes again keeps its first place and takes the later value.
  std::unordered_map<std::string_view, size_t> places;
  for (const project_db::Token& token : tokens) {
    const auto property = property_of(token);
    if (!property) continue;
    const auto [place, is_new] = places.try_emplace(property->first, places.size());
    if (is_new) definition.properties.emplace_back(property->first, "");
    definition.properties[place->second].second = property->second;
  }
  return definition;
}

Result<void, PushError> store_definition(std::string_view project, std::string_view row_key,
                                         std::string_view json) {
  ZOLT_ASSIGN(const Path path, resolve_db_path(project));
  auto database = project_db::open_database(path);
  if (!database && database.error().locked) {
    return push_failure(Kind::DbOpenFailed, "DB locked (another process holds '{}'): {}",
                        platform::to_text(path), database.error().text);
  }
  if (!database) {
    return push_failure(Kind::DbOpenFailed, "DB open failed for '{}': {}", platform::to_text(path),
                        database.error().text);
  }
  const auto stored = project_db::store_page(*database, row_key, json);
  const auto closed = project_db::close_database(*database);
  if (!stored) {
    return push_failure(Kind::DbWriteFailed, "store_page failed for '{}': {}", row_key,
                        stored.error());
  }
  if (!closed) {
    return push_failure(Kind::DbWriteFailed, "closing '{}' failed: {}", platform::to_text(path),
                        closed.error());
  }
  return {};
}

}  // namespace

std::string PushError::report() const { return fmt::format("[code {}] {}", code(), text); }

std::string PushError::debug() const {
  return fmt::format("{}({})", name_of(kind), debug_quoted(text));
}

Result<Path, PushError> resolve_db_path(std::string_view project) {
  const auto home = project_db::home_folder();
  if (!home)
    return push_failure(Kind::HomeDirectoryNotFound, "home folder lookup returned nothing");
  const Path path = project_db::project_file(*home, project, ".db");
  const Path folder = path.parent_path();
  const auto refuse = [&](std::string_view reason) {
    return push_failure(Kind::DirCreateFailed, "create_folders('{}') failed: {}",
                        platform::to_text(folder), reason);
  };
  if (!is_safe_project_name(project)) return refuse("invalid argument");
  if (const auto created = platform::create_folders(folder); !created) {
    return refuse(platform::error_text(created.error()));
  }
  return path;
}

Result<void, PushError> push_message(std::string_view project, std::string_view page,
                                     std::string_view message, std::string_view line) {
  const std::string row_key = fmt::format("{}.{}", page, message);
  std::string json;
  read_definition(message, line).serialize(json);
  auto stored = store_definition(project, row_key, json);
  if (stored) {
    log.info("push_message OK: {}", row_key);
  } else {
    log.error("push_message failed {}", stored.error().report());
  }
  return stored;
}

void new_message(std::string_view root, std::string_view text) {
  log.info("New message: root={}, text={}", root, text);
  log.warn(
      "new_message: named pipe communication is deprecated, use gRPC SendLocalMessage instead");
  static_cast<void>(pipe::send_to_pipe(fmt::format("{}:{}", root, text)));
}

}  // namespace zolt::message
