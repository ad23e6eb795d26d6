#include "session/auth_db.h"

#include "base/folders.h"
#include "base/guarded.h"
#include "logger/log.h"
#include "platform/process.h"
#include "session/audit.h"
#include "store/database.h"
#include "store/program_tables.h"

namespace zolt::session {
namespace {

using store::Database;

constinit Global<std::optional<Database>> AUTH_DB;

// A store result with its error as text.
template <class T, class Error>
Result<T> plain(Result<T, Error>&& result) {
  return std::move(result).map_error([](const Error& error) { return std::string(error.text()); });
}

template <class Use>
auto with_database(Use use) {
  return AUTH_DB.with([&](const std::optional<Database>& database) -> decltype(use(*database)) {
    if (!database) return fail("Auth DB not initialized");
    return use(*database);
  });
}

Result<store::ReadOnlyTable> read_users(const Database& database) {
  ZOLT_ASSIGN(const auto transaction, plain(database.begin_read()));
  return plain(transaction.open_table(store::SESSION_USERS_TABLE));
}

template <class Change>
Result<> change_users(const Database& database, Change change) {
  ZOLT_ASSIGN(auto transaction, plain(database.begin_write()));
  ZOLT_ASSIGN(auto users, plain(transaction.open_table(store::SESSION_USERS_TABLE)));
  ZOLT_TRY(plain(change(users)));
  return plain(transaction.commit());
}

Result<std::optional<SessionUser>> find_user(const Database& database, std::string_view user_id) {
  ZOLT_ASSIGN(const auto users, read_users(database));
  ZOLT_ASSIGN(const auto stored, plain(users.get(user_id)));
  if (!stored) return std::nullopt;
  if (auto user = decode_user(stored->value())) return user;
  return fail("Failed to deserialize user");
}

Result<Path> create_auth_folder(std::string_view project) {
  auto home = env_path("USERPROFILE");
  if (!home || home->empty()) home = platform::profile_folder();
  if (!home) return fail("Failed to get home directory");
  Path folder = zolt_folder(*home) / "DB" / platform::to_path(project);
  if (!is_safe_project_name(project) || !platform::create_folders(folder)) {
    return fail("Failed to create DB directory");
  }
  return folder;
}

Result<Database> open_database(const Path& file) {
  // The store would create it open to everyone. If this fails, the file exists or the store fails.
  platform::File::open(file, platform::File::Mode::CreatePrivate);
  auto database = store::Builder().create(file);
  if (!database) return fail("Failed to create auth database");
  if (auto prepared =
          change_users(*database, [](store::Table&) { return store::StorageResult<>(); });
      !prepared) {
    (void)database->close();
    return tl::unexpected(prepared.error());
  }
  return std::move(*database);
}

}  // namespace

Result<> init_auth_db(std::string_view project) {
  ZOLT_ASSIGN(const Path folder, create_auth_folder(project));
  const Path file = folder / platform::to_path(std::string(project) + "_auth.db");
  ZOLT_ASSIGN(Database database, open_database(file));
  forget_audit_key();
  if (auto previous = AUTH_DB.exchange(std::move(database))) {
    if (const auto closed = previous->close(); !closed) {
      log.warn("The previous auth database was not closed cleanly: {}", closed.error().text());
    }
  }
  ZOLT_TRY(load_audit_key(folder / "audit.key"));
  log.info("Auth database initialized: {}", platform::to_text(file));
  return {};
}

Result<std::vector<std::string>> list_user_ids() {
  return with_database([](const Database& database) -> Result<std::vector<std::string>> {
    ZOLT_ASSIGN(const auto users, read_users(database));
    ZOLT_ASSIGN(auto range, plain(users.range()));
    std::vector<std::string> user_ids;
    while (true) {
      ZOLT_ASSIGN(const auto entry, plain(range.next()));
      if (!entry) return user_ids;
      user_ids.emplace_back(entry->key);
    }
  });
}

Result<std::optional<SessionUser>> load_user(std::string_view user_id) {
  return with_database([&](const Database& database) { return find_user(database, user_id); });
}

Result<> save_user(const SessionUser& user, const UserCheck& check) {
  return with_database([&](const Database& database) -> Result<> {
    ZOLT_TRY(find_user(database, user.user_id).and_then(check));
    return change_users(database, [&](store::Table& users) {
      return users.insert(user.user_id, encode_user(user));
    });
  });
}

Result<> remove_user(std::string_view user_id) {
  return with_database([&](const Database& database) {
    return change_users(database, [&](store::Table& users) { return users.remove(user_id); });
  });
}

}  // namespace zolt::session
