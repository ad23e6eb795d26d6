// A page save costs the same in a crowded folder as in an empty one: it looks only at the names
// of its own, never at the folder's list.
#include "platform/file.h"
#include "project_db/page_files.h"
#include "support/goals.h"
#include "support/temporary_home.h"

namespace zolt::bench {
namespace {

constexpr int OTHER_FILES = 20'000;
constexpr size_t PAGE_BYTES = 1024;

void run() {
  const test::TemporaryHome home;
  const Path empty = test::home() / "empty";
  const Path crowded = test::home() / "crowded";
  if (!platform::create_folders(empty) || !platform::create_folders(crowded)) std::abort();
  for (int file = 0; file < OTHER_FILES; ++file) {
    // Named as a save's own files would be, were they listed and compared.
    const auto name = fmt::format("main.page.{:016x}.zolt-new", file);
    if (!platform::write_file(crowded / name, "")) std::abort();
  }
  const std::string page(PAGE_BYTES, 'p');
  const std::string in_empty = platform::to_text(empty / "main.page");
  const std::string in_crowded = platform::to_text(crowded / "main.page");
  const auto save = [&](const std::string& path) {
    if (!project_db::save_page_file(page, path)) std::abort();
  };
  report(fmt::format("DocumentSavePageFile, 1 KB: among {} other files / in an empty folder",
                     OTHER_FILES),
         compare(
             40, [&] { save(in_empty); }, [&] { save(in_crowded); }, 15),
         1.2);
}

}  // namespace
}  // namespace zolt::bench

int main() { zolt::bench::run(); }
