// store_exchange write FILE: creates a store with known contents, in several commits.
// store_exchange check FILE: opens such a store, checks its pages and contents, adds a commit of
// its own and checks again. Prints what it found; any difference is exit code 1.
#include <cstdio>
#include <map>
#include <string>

#include "store/database.h"
#include "store/program_tables.h"

namespace zolt::store {
namespace {

using Rows = std::map<std::string, std::string>;

const TableDefinition& METADATA = PROJECT_TABLES[2];

// Enough rows, some with values longer than a page, for branch pages and overflow; keys and values
// outside ASCII, since the two builds must agree on their bytes.
Rows written_rows() {
  Rows rows;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "page-" + std::to_string(100000 + i) + "-Größe";
    rows[key] = std::string(static_cast<size_t>(i % 7 == 0 ? 5000 + i : 20 + i % 300),
                            static_cast<char>('a' + i % 26)) +
                "-µ";
  }
  return rows;
}

// What the second commit leaves: every third row removed, every fifth changed.
Rows after_changes() {
  Rows rows = written_rows();
  int i = 0;
  for (auto it = rows.begin(); it != rows.end(); ++i) {
    if (i % 3 == 0) {
      it = rows.erase(it);
      continue;
    }
    if (i % 5 == 0) it->second = "changed-" + std::to_string(i);
    ++it;
  }
  return rows;
}

struct Failure {
  std::string text;
};

template <class T, class Error>
T must(Result<T, Error> result, const char* what) {
  if (!result) throw Failure{std::string(what) + ": " + result.error().text()};
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

void write_rows(const Database& database, const TableDefinition& definition, const Rows& rows,
                const Rows& before) {
  auto transaction = must(database.begin_write(), "begin_write");
  {
    auto table = must(transaction.open_table(definition), "open_table");
    for (const auto& [key, value] : before) {
      if (!rows.contains(key)) must(table.remove(key), "remove");
    }
    for (const auto& [key, value] : rows) {
      const auto found = before.find(key);
      if (found == before.end() || found->second != value) must(table.insert(key, value), "insert");
    }
  }
  must(transaction.commit(), "commit");
}

Rows read_rows(const Database& database, const TableDefinition& definition) {
  const auto transaction = must(database.begin_read(), "begin_read");
  const auto table = must(transaction.open_table(definition), "open_table");
  auto range = must(table.range(), "range");
  Rows rows;
  while (const auto entry = must(range.next(), "next")) {
    rows.emplace(entry->key, entry->value);
  }
  if (rows.size() != table.len()) throw Failure{"the table's length differs from its entries"};
  return rows;
}

void expect(const Database& database, const TableDefinition& definition, const Rows& rows) {
  must(database.check_integrity(), "check_integrity");
  const Rows found = read_rows(database, definition);
  if (found == rows) return;
  size_t differing = 0;
  for (const auto& [key, value] : rows) {
    const auto it = found.find(key);
    differing += it == found.end() || it->second != value;
  }
  throw Failure{std::string(definition.name) + ": " + std::to_string(found.size()) + " rows, " +
                std::to_string(rows.size()) + " expected, " + std::to_string(differing) +
                " missing or different"};
}

const Rows METADATA_ROWS{{"format", "zolt"}, {"written by", "either build"}, {"Ω", "ω"}};

int run(const std::string& command, const platform::Path& path) {
  if (command == "write") {
    const Database database = must(Builder().create(path), "create");
    write_rows(database, METADATA, METADATA_ROWS, {});
    write_rows(database, PAGES_TABLE, written_rows(), {});
    write_rows(database, PAGES_TABLE, after_changes(), written_rows());
    expect(database, PAGES_TABLE, after_changes());
    std::printf("wrote %s\n", platform::to_text(path).c_str());
    return 0;
  }
  if (command == "check") {
    const Database database = must(Builder().create(path), "open");
    expect(database, METADATA, METADATA_ROWS);
    expect(database, PAGES_TABLE, after_changes());
    // The other build's file takes this build's commits too.
    write_rows(database, PAGES_TABLE, written_rows(), after_changes());
    expect(database, PAGES_TABLE, written_rows());
    std::printf("checked %s\n", platform::to_text(path).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: store_exchange write|check FILE\n");
  return 2;
}

}  // namespace
}  // namespace zolt::store

int main(int argc, char** argv) try {
  if (argc != 3) return zolt::store::run("", {});
  return zolt::store::run(argv[1], zolt::platform::to_path(argv[2]));
} catch (const zolt::store::Failure& failure) {
  std::fprintf(stderr, "store_exchange: %s\n", failure.text.c_str());
  return 1;
}
