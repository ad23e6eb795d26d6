#pragma once

#include <map>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/database.h"
#include "store/memory_backend.h"
#include "store/program_tables.h"

namespace zolt::store {

using Rows = std::map<std::string, std::string>;

// The value of a result that must be a success.
template <class T, class Error>
T must(Result<T, Error> result) {
  if (!result) throw std::runtime_error(result.error().text());
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

template <class T, class Error>
std::string error_of(const Result<T, Error>& result) {
  return result ? "no error" : result.error().text();
}

// Small pages and regions make deep trees and several regions out of little data.
inline Builder small_pages(bool format_3 = false) {
  return {.page_size = 512, .region_size = 256 << 10, .format_3 = format_3};
}

inline Result<Database, DatabaseError> open(Disk& disk, const Builder& builder = {}) {
  return builder.create_with_backend(std::make_unique<MemoryBackend>(disk));
}

// Closes a database whose file a test goes on to read, as the library closes each of its own.
inline void close(Database& database) {
  if (const auto closed = database.close(); !closed)
    throw std::runtime_error(closed.error().text());
}

inline Result<void, TableError> write_rows(const Database& database, const Rows& rows,
                                           CommitSettings settings = {}) {
  const auto storage = [](const auto& error) { return *error.storage_error(); };
  ZOLT_ASSIGN(auto transaction, database.begin_write().map_error(storage));
  ZOLT_ASSIGN(auto table, transaction.open_table(PAGES_TABLE));
  for (const auto& [key, value] : rows) ZOLT_TRY(table.insert(key, value));
  ZOLT_TRY(transaction.commit(settings).map_error(storage));
  return {};
}

// A table that does not exist has no rows.
inline Result<Rows, TableError> read_rows(const ReadTransaction& transaction) {
  const auto table = transaction.open_table(PAGES_TABLE);
  if (!table && table.error().kind() == TableError::TableDoesNotExist) return Rows();
  ZOLT_TRY(table);
  ZOLT_ASSIGN(Range range, table->range());
  for (Rows rows;;) {
    ZOLT_ASSIGN(const auto entry, range.next());
    if (!entry) return rows;
    EXPECT_TRUE(rows.empty() || rows.rbegin()->first < entry->key);
    rows.emplace(entry->key, entry->value);
  }
}

inline Rows rows_of(const Database& database) {
  return must(read_rows(must(database.begin_read())));
}

inline Rows numbered_rows(int count, const std::string& value) {
  Rows rows;
  for (int row = 0; row < count; ++row) rows.emplace(fmt::format("key{:05}", row), value);
  return rows;
}

}  // namespace zolt::store
