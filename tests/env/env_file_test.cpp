/*
 * Loads env texts into an in-memory environment and compares what was added with the expected
 * values. MapEnvironment holds a few fixed variables beside a separate map for additions, so a
 * test can tell a variable the loader set from one it only read. Each case uses a fresh
 * environment, because earlier keys would otherwise affect later ones.
 */
#include "env/env_file.h"

#include <map>

#include <gtest/gtest.h>

namespace zolt::env {
namespace {

using Values = std::map<std::string, std::string>;

// Starts with a few variables, and keeps apart those that a load adds.
class MapEnvironment final : public Environment {
 public:
  // Fixed variables come first. An empty value is still found, so EMPTY counts as set and differs
  // from an unknown name.
  std::optional<std::string> get(std::string_view name) const override {
    for (const Values* values : {&given_, &added}) {
      if (const auto found = values->find(std::string(name)); found != values->end()) {
        return found->second;
      }
    }
    return std::nullopt;
  }
  // Would replace an earlier addition, so keeping the first value of a repeated key is up to the
  // loader.
  bool set(std::string_view name, std::string_view value) override {
    added[std::string(name)] = value;
    return true;
  }

  Values added;

 private:
  const Values given_ = {{"A", "1"}, {"A_B", "2"}, {"é٣", "3"}, {"EMPTY", ""}, {"RAW", "\xff"}};
};

TEST(EnvFile, ReadsEveryFormOfValue) {
  // Without braces a name ends at the underscore: $A_B is the value of A followed by _B, while
  // ${A_B} is the whole variable. Single quotes keep $ and backslashes as they are. An unset
  // variable gives nothing, and a backslash at the end of the line disappears.
  const std::pair<std::string, std::string> cases[] = {
      {"K=v", "v"},
      {" \texport  K = v \r", "v"},
      {"K=", ""},
      {"K= # comment", ""},
      {"K=a#b # comment", "a#b"},
      {R"(K='a "$A\n'"b 'c'"d)", R"(a "$A\nb 'c'd)"},
      {R"(K=\ \"\$\'\\\nx)", " \"$'\\\nx"},
      {R"(K=a\)", "a"},
      {"K=$A_B", "1_B"},
      {"K=${A_B}x", "2x"},
      {"K=$A$A$UNSET", "11"},
      {"K=$é٣", "3"},
      {"K=$A b", "1 b"},
      {R"(K=$A")", R"(1")"},
      {R"(K="${A} $A b")", "1 1 b"},
      {"K=$", ""},
  };
  for (const auto& [line, value] : cases) {
    MapEnvironment environment;
    EXPECT_TRUE(load_env_text(line, environment)) << line;
    EXPECT_EQ(environment.added, (Values{{"K", value}})) << line;
  }
}

TEST(EnvFile, StopsAtABrokenLineAndKeepsTheKeysBeforeIt) {
  // An unknown escape such as \t breaks the line, and bytes that are not UTF-8 do so even in a
  // comment.
  for (const std::string line : {"K", "=v", "1K=v", "K-1=v", "export K", "K=a b", "K='a", "K=\"a",
                                 "K=${A", "K=\\t", "K=\"$A\"", "K=\xff", "# \xff"}) {
    MapEnvironment environment;
    EXPECT_FALSE(load_env_text("BEFORE=1\n" + line + "\nAFTER=2", environment)) << line;
    EXPECT_EQ(environment.added, (Values{{"BEFORE", "1"}})) << line;
  }
}

TEST(EnvFile, NeverOverrides) {
  MapEnvironment environment;
  EXPECT_TRUE(load_env_text(
      "# note\r\n\r\nA=x\nEMPTY=x\nRAW=r\n_k.1=first\n_k.1=second\nexport=$A${_k.1}$EMPTY$RAW\n",
      environment));
  // A, EMPTY and RAW already exist and are not set again, and the first _k.1 holds. References to
  // A see the environment's 1, but $RAW gives the file's r, as the existing value is not UTF-8.
  EXPECT_EQ(environment.added, (Values{{"_k.1", "first"}, {"export", "1firstr"}}));
}

}  // namespace
}  // namespace zolt::env
