// The project database: one store file per project, which the server opens too. The library makes
// sure that all its tables exist, but reads and writes only "pages".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/folders.h"
#include "base/result.h"
#include "store/database.h"

namespace zolt::project_db {

// While it lives the file is locked against every other opener, in this process too.
struct ProjectDatabase {
  Path path;
  store::Database database;
};

struct OpenError {
  std::string text;
  bool locked = false;  // someone else holds the file
};

// Opens or creates the file, whose folder must exist. A failure leaves nothing open.
Result<ProjectDatabase, OpenError> open_database(const Path& path);

// Ends the use of the file and says whether it was closed cleanly (store::Database::close). A
// database that is only dropped is released without that last save, and tells nothing.
Result<> close_database(ProjectDatabase& project);

// Adds or replaces one row of "pages", in a durable commit of its own.
Result<> store_page(const ProjectDatabase& project, std::string_view key, std::string_view value);

// The row keys of "pages" in byte order.
Result<std::vector<std::string>> list_page_keys(const ProjectDatabase& project);

}  // namespace zolt::project_db
