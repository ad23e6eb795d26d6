/*
 * Writes small documents into the temporary home, runs `DocumentCatchTable` over their paths and
 * compares the returned text, the stored status and the logged error. A null result marks a
 * failure, while an empty text comes from a table that gives no lines. The bzip2 hook is run as a
 * death test, since it ends its process.
 */
#include <fmt/core.h>
#include <gmock/gmock.h>

#include "platform/file.h"
#include "support/host_log.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

namespace zolt::test {
namespace {

using namespace std::string_literals;

std::string write_document(const char* name, std::string_view content) {
  EXPECT_TRUE(platform::write_file(home() / name, content));
  return platform::to_text(home() / name);
}

TEST(Documents, ReturnsTheLines) {
  // The file's header differs from the requested `Tag,Type` in case and spaces and still matches;
  // the result spells the property `Type`, as the request does.
  const std::string path = write_document("pumps.csv", "TAG, type \nPump 1,Centrifugal\n");
  const std::string expected =
      "Pump_1" + std::string(26, ' ') + "property:{\"Type\":\"Centrifugal\"}\n";
  for (const int32_t n : {0, -5, 7, INT32_MIN, INT32_MAX}) {
    int32_t status = 0;
    EXPECT_STREQ(DocumentCatchTable(path.c_str(), "Tag,Type", n, &status), expected.c_str());
    EXPECT_EQ(status, 1);
  }
  EXPECT_STREQ(DocumentCatchTable(path.c_str(), "Tag,Type", 0, nullptr), expected.c_str());
  EXPECT_STREQ(DocumentCatchTable(write_document("a.csv", "Tag\n?").c_str(), "Tag", 0, nullptr),
               "");
}

TEST(Documents, LogsFailuresAndGivesTheirCode) {
  capture_log();
  // A missing `.pdf` gives -303 where an existing one gives -301, so existence is checked before
  // the format. The `s` suffix keeps the NUL inside the last text.
  const std::tuple<std::string, int32_t, const char*> cases[] = {
      {write_document("a.pdf", ""), -301, "Unsupported file format: .pdf"},
      {write_document("a.csv", ""), -302, "No table found matching columns [Tag,V] in 'a.csv'"},
      {"missing.pdf", -303, "File not found: missing.pdf"},
      {write_document("b.csv", "Tag,V\na,\0"s), -304,
       "Failed to parse csv: result holds a NUL byte"},
  };
  for (const auto& [path, code, message] : cases) {
    int32_t status = 0;
    EXPECT_EQ(DocumentCatchTable(path.c_str(), "Tag,V", 0, &status), nullptr);
    EXPECT_EQ(status, code);
    EXPECT_TRUE(
        wait_for_log(fmt::format("ERROR DocumentCatchTable error: [{}] {}", code, message)));
  }
  EXPECT_EQ(DocumentCatchTable(nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(DocumentsDeathTest, TheBzip2HookEndsTheProcess) {
  EXPECT_DEATH(bz_internal_error(1007), "bz internal error: 1007");
}

}  // namespace
}  // namespace zolt::test
