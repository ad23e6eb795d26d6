#include "project_db/database.h"

#include <gmock/gmock.h>

#include "store/program_tables.h"
#include "support/temporary_home.h"

namespace zolt::project_db {
namespace {

using testing::ElementsAre;

Path database_path() { return test::home() / "project.db"; }

TEST(ProjectDatabase, KeepsOneRowPerKeyInByteOrder) {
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

TEST(ProjectDatabase, TableOfAnotherTypeFailsTheOpenAndLeavesNothing) {
  {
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
  EXPECT_FALSE(database.begin_read()->open_table(store::PAGES_TABLE));
}

}  // namespace
}  // namespace zolt::project_db
