/*
 * Opens project databases in the test's home folder and checks them from two sides: through read
 * transactions and as raw bytes of the file. The expected bytes of an empty table's definition are
 * built by hand, so a change of the stored format shows even if the store still reads its own
 * files. The last test prepares a file with a conflicting table and looks at what a refused open
 * leaves in it.
 */
#include "project_db/database.h"

#include <gmock/gmock.h>

#include "store/program_tables.h"
#include "support/temporary_home.h"

namespace zolt::project_db {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

Path database_path() { return test::home() / "project.db"; }

// The stored definition of an empty table, as the server reads it: kind, count, no root, the two
// optional widths, alignments of 1, the key name's length, then both names after their class byte.
std::string empty_definition(std::string_view key, std::string_view value,
                             std::optional<uint32_t> key_width,
                             std::optional<uint32_t> value_width) {
  // Lowest byte first on any host: 13 becomes 0D 00 00 00.
  const auto u32 = [](uint32_t number) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(number >> (8 * i));
    return bytes;
  };
  // Takes five bytes either way: a missing width is a zero flag followed by four zero bytes, so
  // the fields after it do not move.
  const auto width = [&](std::optional<uint32_t> fixed) {
    return std::string(1, fixed ? '\1' : '\0') + u32(fixed.value_or(0));
  };
  // The key name's length counts its class byte, so "i64" is stored as 4. The value name has no
  // length before it and runs to the end. For "i64" with "&[u8]" the whole definition is 74 bytes.
  return "\3" + std::string(8 + 1 + 32, '\0') + width(key_width) + width(value_width) + u32(1) +
         u32(1) + u32(key.size() + 1) + "\1" + std::string(key) + "\1" + std::string(value);
}

TEST(ProjectDatabase, KeepsOneRowPerKeyInByteOrder) {
  // The project is closed at the end of each round, so the rows must survive reopening. The second
  // "a" replaces the first, and "Z" (5A) sorts before "a" (61).
  for (const char* key : {"a.b", "a", "Z", "a"}) {
    const auto project = open_database(database_path());
    ASSERT_TRUE(project);
    ASSERT_TRUE(store_page(*project, key, "value"));
  }
  const auto project = open_database(database_path()).value();
  EXPECT_THAT(list_page_keys(project).value(), ElementsAre("Z", "a", "a.b"));
  const auto transaction = project.database.begin_read().value();
  for (const auto& table : store::PROJECT_TABLES) {
    EXPECT_TRUE(transaction.open_table(table)) << table.name;
  }
}

TEST(ProjectDatabase, CreatesTheFifteenTablesAsTheServerReadsThem) {
  struct Table {
    std::string_view name, key, value;
    store::FixedWidth key_width, value_width;
  };
  // A width is given only where the type has a fixed size: (u8,u32,i64) is 1 + 4 + 8 = 13 and
  // (u8,i32,i32) is 1 + 4 + 4 = 9. A tuple with a &str in it has none.
  const Table tables[] = {
      {"pages", "&str", "&[u8]"},
      {"models", "&str", "&[u8]"},
      {"metadata", "&str", "&str"},
      {"set_rule_events", "&str", "&[u8]"},
      {"get_rule_events", "&str", "&[u8]"},
      {"occurred_alarm_events", "&str", "&[u8]"},
      {"flows", "&str", "&[u8]"},
      {"devices", "&str", "&[u8]"},
      {"tdb_chunks", "&str", "&[u8]"},
      {"tdb_backups", "&str", "&[u8]"},
      {"gantt_events", "i64", "&[u8]", 8},
      {"step_transactions", "(&str,i32)", "(u8,u32,i64)", {}, 13},
      {"flow_status", "&str", "(u8,i32,i32)", {}, 9},
      {"step_completion_flags", "(&str,i32)", "bool", {}, 1},
      {"session_audit", "i64", "&[u8]", 8},
  };
  const auto project = open_database(database_path()).value();
  const std::string file = platform::read_file(database_path()).value();
  const auto transaction = project.database.begin_read().value();
  // Must stop the test on a mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(std::size(tables), store::PROJECT_TABLES.size());
  for (size_t order = 0; order < std::size(tables); ++order) {
    const Table& table = tables[order];
    EXPECT_EQ(store::PROJECT_TABLES[order].name, table.name);  // the order of creation
    EXPECT_THAT(file, HasSubstr(empty_definition(table.key, table.value, table.key_width,
                                                 table.value_width)))
        << table.name;
    // The byte search cannot tell which table a definition belongs to, as many share one, so each
    // is also opened under its own name.
    const store::TableDefinition definition{
        table.name, {table.key, table.key_width}, {table.value, table.value_width}};
    EXPECT_TRUE(transaction.open_table(definition)) << table.name;
  }
}

TEST(ProjectDatabase, TableOfAnotherTypeFailsTheOpenAndLeavesNothing) {
  {
    // The inner scope closes this database before the project is opened on the same file.
    const auto database = store::Builder().create(database_path()).value();
    auto transaction = database.begin_write().value();
    ASSERT_TRUE(transaction.open_table({"flows", store::STR_CODEC, store::BOOL_CODEC}));
    ASSERT_TRUE(transaction.commit());
  }
  const auto project = open_database(database_path());
  ASSERT_FALSE(project);
  EXPECT_FALSE(project.error().locked);
  EXPECT_THAT(project.error().text, testing::HasSubstr("flows"));

  const auto database = store::Builder().create(database_path()).value();
  // "pages" comes before "flows" in the order of creation, so it would be here if the failed open
  // had kept its earlier tables.
  EXPECT_FALSE(database.begin_read()->open_table(store::PAGES_TABLE));
}

}  // namespace
}  // namespace zolt::project_db
