#include "project_db/database.h"

#include "store/program_tables.h"

namespace zolt::project_db {
namespace {

constexpr auto as_text = [](const auto& error) { return std::string(error.text()); };

OpenError open_failure(const store::DatabaseError& error, const Path& path) {
  if (error.kind() != store::DatabaseError::DatabaseAlreadyOpen) {
    return {"Failed to open database at " + platform::to_text(path)};
  }
  return {.text =
              "Database is already open by another process. Please close other instances of "
              "zolt or wait for them to finish. Database path: " +
              platform::to_text(path),
          .locked = true};
}

// Creates the missing tables and checks the types of the others.
Result<> prepare_tables(const store::Database& database, const Path& path) {
  auto transaction = database.begin_write();
  if (!transaction) return fail("Failed to begin write transaction: {}", platform::to_text(path));
  for (const store::TableDefinition& definition : store::PROJECT_TABLES) {
    ZOLT_TRY(transaction->open_table(definition).map_error(as_text));
  }
  return transaction->commit().map_error(as_text);
}

}  // namespace

Result<ProjectDatabase, OpenError> open_database(const Path& path) {
  auto database = store::Builder().create(path);
  if (!database) return tl::unexpected(open_failure(database.error(), path));
  if (auto prepared = prepare_tables(*database, path); !prepared) {
    (void)database->close();
    return tl::unexpected(OpenError{prepared.error()});
  }
  return ProjectDatabase{path, *std::move(database)};
}

Result<> close_database(ProjectDatabase& project) {
  return project.database.close().map_error(as_text);
}

Result<> store_page(const ProjectDatabase& project, std::string_view key, std::string_view value) {
  ZOLT_ASSIGN(auto transaction, project.database.begin_write().map_error(as_text));
  ZOLT_ASSIGN(auto pages, transaction.open_table(store::PAGES_TABLE).map_error(as_text));
  ZOLT_TRY(pages.insert(key, value).map_error(as_text));
  return transaction.commit().map_error(as_text);
}

Result<std::vector<std::string>> list_page_keys(const ProjectDatabase& project) {
  ZOLT_ASSIGN(const auto transaction, project.database.begin_read().map_error(as_text));
  ZOLT_ASSIGN(const auto pages, transaction.open_table(store::PAGES_TABLE).map_error(as_text));
  ZOLT_ASSIGN(auto rows, pages.range().map_error(as_text));
  std::vector<std::string> keys;
  while (true) {
    ZOLT_ASSIGN(const auto row, rows.next().map_error(as_text));
    if (!row) return keys;
    keys.emplace_back(row->key);
  }
}

}  // namespace zolt::project_db
