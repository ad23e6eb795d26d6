// Every handler of all exceptions in the library lets a thread's forced unwind through: it begins
// with `platform::pass_thread_end()`, or it ends by throwing on what it caught. A bare `catch
// (...)` that ends the exception would end the process when `pthread_exit` inside a callback
// unwinds through it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

namespace zolt {
namespace {

namespace fs = std::filesystem;

std::string without_comments(const std::string& code) {
  return std::regex_replace(code, std::regex("//[^\n]*"), "");
}

// The places of `catch (...)` in `code` whose block neither begins by passing a thread's end nor
// ends with `throw;`.
std::vector<size_t> swallowing_handlers(const std::string& code) {
  std::vector<size_t> found;
  const std::string handler = "catch (...)";
  for (size_t at = code.find(handler); at != std::string::npos; at = code.find(handler, at + 1)) {
    size_t open = code.find('{', at);
    if (open == std::string::npos) {
      found.push_back(at);
      break;
    }
    size_t end = open + 1;
    for (int depth = 1; end < code.size() && depth > 0; ++end) {
      if (code[end] == '{') ++depth;
      if (code[end] == '}') --depth;
    }
    std::string body = code.substr(open + 1, end - open - 2);
    body.erase(0, body.find_first_not_of(" \n\t"));
    body.erase(body.find_last_not_of(" \n\t") + 1);
    if (!body.starts_with("platform::pass_thread_end();") && !body.ends_with("throw;")) {
      found.push_back(at);
    }
  }
  return found;
}

size_t line_of(const std::string& code, size_t at) {
  return 1 + static_cast<size_t>(std::count(code.begin(), code.begin() + at, '\n'));
}

TEST(CatchAlls, TheCheckFindsWhatItLooksFor) {
  EXPECT_THAT(swallowing_handlers("try { f(); } catch (...) { g(); }"), testing::SizeIs(1));
  EXPECT_THAT(swallowing_handlers("try { f(); } catch (...) {\n}\n"), testing::SizeIs(1));
  EXPECT_THAT(swallowing_handlers("try { f(); } catch (...) { if (a) { b(); } throw; }"),
              testing::IsEmpty());
  EXPECT_THAT(swallowing_handlers("try { f(); } catch (...) { g(); platform::pass_thread_end(); }"),
              testing::SizeIs(1));
  EXPECT_THAT(swallowing_handlers("try { f(); } catch (...) {\n  platform::pass_thread_end();\n}"),
              testing::IsEmpty());
}

TEST(CatchAlls, NoHandlerOfTheLibrarySwallowsAForcedUnwind) {
  std::vector<std::string> bare;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ZOLT_SOURCE_DIR)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) {
      continue;
    }
    // The helper's own handlers, which tell the forced unwind from the rest.
    if (path.filename() == "unwind.cpp" && path.parent_path().filename() == "platform") continue;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string code = without_comments(text.str());
    for (const size_t at : swallowing_handlers(code)) {
      bare.push_back(fs::relative(path, ZOLT_SOURCE_DIR).string() + ":" +
                     std::to_string(line_of(code, at)));
    }
    ++files;
  }
  EXPECT_GT(files, 100u);
  EXPECT_THAT(bare, testing::IsEmpty())
      << "begin each with platform::pass_thread_end() (platform/unwind.h)";
}

}  // namespace
}  // namespace zolt
