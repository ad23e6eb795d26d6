/*
 * Exercises the package registry exports and judges them by return codes, out texts and the exact
 * lines that reach the host's log. Reading the log also empties it, so an expectation covers only
 * the lines since the previous read, and setup lines must be dropped first where they would get in
 * the way. Two tests expect Dryer to be unknown at first, so they need a registry that no earlier
 * test has filled.
 */
#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "platform/process.h"
#include "support/host_log.h"

namespace zolt {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// As it stands inside the text of a "get" or "set" member.
std::string method(std::string_view name) {
  // The raw string keeps each backslash, because this object sits inside a JSON string; doubled
  // braces are fmt's way to write one.
  return fmt::format(R"({{\"NM\":\"{}\",\"AT\":0,\"DT\":2,\"PF\":0,\"PK\":[]}})", name);
}

// Read is listed twice on purpose: the package then counts 2 get methods and 1 set method, so
// duplicates are kept. A failed assertion here leaves only this helper, not the calling test.
void push_dryer() {
  const auto spec =
      fmt::format(R"({{"get":"[{0},{0}]","set":"[{1}]"}})", method("Read"), method("Write"));
  ASSERT_EQ(PushPackage(nullptr, "repo", "Dryer", spec.c_str()), 1);
}

class Packages : public testing::Test {
 protected:
  Packages() {
    test::capture_log();
    logged();
  }
  static std::vector<std::string> logged() { return test::LOG_LINES->take(); }
};

TEST_F(Packages, MethodsAreFoundByKindAndExactName) {
  // The address of a local serves as a marker: with an unknown package (-2) the out pointers must
  // stay untouched.
  char mark = 'x';
  char* out = &mark;
  char* out2 = &mark;
  EXPECT_EQ(ActiveGetMethod("Dryer", "Read", &out), -2);
  EXPECT_EQ(ActiveSetMethod("Dryer", "Write", &out, &out2), -2);
  EXPECT_TRUE(out == &mark && out2 == &mark);

  push_dryer();
  EXPECT_THAT(logged(), ElementsAre("INFO [PUSH] package (local): repo=repo, name=Dryer",
                                    "INFO Dryer get : 2", "INFO Dryer set : 1",
                                    "INFO OK Package stored locally: Dryer (get: 2, set: 1)"));
  // A known package without such a method gives 0 and an empty text instead. Case counts, so
  // "read" does not find "Read".
  EXPECT_EQ(ActiveGetMethod("Dryer", "read", &out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ActiveGetMethod("Dryer", "Read", nullptr), 1);
  // Read exists only as a get method, so the set lookup misses it.
  EXPECT_EQ(ActiveSetMethod("Dryer", "Read", nullptr, nullptr), 0);
  EXPECT_EQ(ActiveSetMethod("Dryer", "Write", &out, &out2), 1);
  EXPECT_STREQ(out2, "");
  // Only the two hits that follow the push leave a line; the misses are silent.
  EXPECT_THAT(logged(), ElementsAre("INFO Active GET method: Dryer.Read",
                                    "INFO Active SET method: Dryer.Write"));

  char* report = nullptr;
  GetGlobalStateReport(&report);
  // The comma ends the number, so that 10 or more packages would not match.
  EXPECT_THAT(report, HasSubstr(R"("packages":1,)"));
  EXPECT_STREQ(out, "") << "the first text of ActiveSetMethod outlives later results";
}

TEST_F(Packages, UnreadableSpecStillStoresThePackage) {
  // The number 1 is no method object, so the get half fails while the set half is still stored.
  const auto half = fmt::format(R"({{"get":"[1]","set":"[{}]"}})", method("Write"));
  EXPECT_EQ(PushPackage("", "", "Dryer", half.c_str()), 1);
  EXPECT_THAT(logged(), Contains(StartsWith("WARNING Failed to parse get messages JSON: ")));
  EXPECT_EQ(ActiveSetMethod("Dryer", "Write", nullptr, nullptr), 1);

  // Valid JSON, but not an object. The push still replaces the earlier Dryer, and its Write method
  // is gone.
  EXPECT_EQ(PushPackage("", "", "Dryer", "[]"), 1);
  EXPECT_THAT(logged(), Contains(StartsWith("WARNING Failed to parse _spec JSON: ")));
  EXPECT_EQ(ActiveSetMethod("Dryer", "Write", nullptr, nullptr), 0);

  // An empty spec and empty, null, plain-text or unknown members give no warning, and a null name
  // is stored as an empty one.
  for (const char* spec : {"", R"({"get":"","set":null,"map":"x","other":1})"}) {
    EXPECT_EQ(PushPackage("", "", nullptr, spec), 1);
    EXPECT_THAT(logged(), ElementsAre(StartsWith("INFO [PUSH]"),
                                      "INFO OK Package stored locally:  (get: 0, set: 0)"));
  }
}

TEST_F(Packages, OutcomesNeedThePackage) {
  const auto report_all = [] {
    // A braced list is evaluated from left to right, which fixes the order of the log lines
    // expected below.
    return std::vector{Updated("Dryer", 1, "{v}"), Failed("Dryer", -5), Canceled("Dryer", 3, "why"),
                       Commited("Dryer", 4)};
  };
  EXPECT_THAT(report_all(), testing::Each(-12));
  EXPECT_THAT(logged(), IsEmpty());
  push_dryer();
  logged();
  EXPECT_THAT(report_all(), testing::Each(1));
  EXPECT_THAT(logged(), ElementsAre("INFO Updated package: Dryer, txid: 1, value: {v}",
                                    "ERROR Failed package: Dryer, txid: -5",
                                    "INFO Canceled package: Dryer, txid: 3, reason: why",
                                    "INFO Committed package: Dryer, txid: 4"));
}

TEST_F(Packages, OnlyKeyCommentsOfKnownPackagesCount) {
  push_dryer();
  logged();
  EXPECT_EQ(PushComment("Other", "Read", "key:a"), 1);
  // The prefix is matched exactly and in lower case, and a list with nothing but blanks and commas
  // registers no key. The call returns 1 all the same.
  for (const char* comment : {"Key:a", "keys:a", "key:", "key: , ,"}) {
    EXPECT_EQ(PushComment("Dryer", "Read", comment), 1);
  }
  EXPECT_THAT(logged(), testing::Each(StartsWith("INFO PushComment: repo=")));
  // Keys are split at commas and trimmed, the ideographic space included; the empty piece is
  // dropped and the second Temp is kept. The package must be known, but the method Any need not
  // be.
  EXPECT_EQ(PushComment("Dryer", "Any", "  key: Temp ,\u3000a\"b,, Temp "), 1);
  EXPECT_EQ(logged().back(),
            R"(INFO Comment keys registered: repo=Dryer, name=Any, keys=["Temp", "a\"b", "Temp"])");
}

TEST_F(Packages, LoggedKeysShowWhatIsNotPrintableAsEscapes) {
  push_dryer();
  EXPECT_EQ(PushComment("Dryer", "Any", "key:a\u0085b,c\u2028d,\u200Be\u0378,é中\u00A0x"), 1);
  EXPECT_EQ(logged().back(), R"(INFO Comment keys registered: repo=Dryer, name=Any, keys=)"
                             R"(["a\u{85}b", "c\u{2028}d", "\u{200b}e\u{378}", "é中)"
                             "\u00A0"
                             R"(x"])");
}

TEST_F(Packages, ConfigMustBeOneJsonValue) {
  for (const char* content : {"", "{} x", "{"}) EXPECT_EQ(PushConfig("c", content), -44) << content;
  EXPECT_EQ(PushConfig("c", " 42\n"), 1);
  // The length counts the blank and the newline around 42: 1 + 2 + 1 = 4.
  EXPECT_EQ(logged().back(), "INFO Config pushed: filename=c, content length=4");
  // A size of 0 is replaced by 1024.
  EXPECT_EQ(InitInnerPackage("repo", "Dryer", 0), 1);
  EXPECT_EQ(logged().back(), "INFO Initialized inner package: Dryer with size: 1024");
}

TEST_F(Packages, InitPackageOpensTheLocalGroupOnlyWithKeysAndALocalServer) {
  struct Case {
    const char* address;  // for SetHost; null leaves none stored
    const char* keys;
    bool opens;
  };
  for (const Case& given : {Case{nullptr, "k", true}, Case{"127.0.0.1:50000", "k", true},
                            Case{"http://localhost:1", "k", true},
                            Case{"10.0.0.7:50000", "k", false}, Case{nullptr, "", false}}) {
    // Drops the address of the previous case, which a case with a null address relies on.
    DisconnectGrpcClient();
    if (given.address != nullptr) SetHost(given.address);
    logged();
    EXPECT_EQ(InitPackage("root", given.keys), 1);
    const auto lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), fmt::format("INFO InitPackage: root=root, keys={}", given.keys));
    EXPECT_EQ(std::ranges::count(lines, "INFO OpenLocalGroup: keys=k"), given.opens ? 1 : 0)
        << (given.address != nullptr ? given.address : "no address");
  }
  DisconnectGrpcClient();
}

TEST_F(Packages, HostMayUseTheRegistryFromItsLogCallback) {
  static int answers = 0;
  SetSysMessageCallback([](const char*, const char*) {
    // This lookup enters the registry again while another export is still logging. It logs a line
    // itself when it succeeds, but the counts below leave no room for that line to come back here.
    if (ActiveSetMethod("Dryer", "Write", nullptr, nullptr) == 1) ++answers;
  });
  push_dryer();
  // The push logs four lines, and only at the last of them is Dryer already found.
  EXPECT_EQ(answers, 1);
  PushComment("Dryer", "Read", "key:a");
  ActiveGetMethod("Dryer", "Read", nullptr);
  Updated("Dryer", 1, "");
  // Two lines from the comment, one from the lookup and one from the update: 1 + 4 = 5.
  EXPECT_EQ(answers, 5);
  SetSysMessageCallback(nullptr);
}

// The GET method line quotes the host's own texts, and reaches the host once, escaped, at INFO;
// also when ZOLT_LOG lets no INFO line through, since the host is told of it whatever the filter
// says.
class GetMethodLine : public testing::TestWithParam<const char*> {};

TEST_P(GetMethodLine, ReachesTheHostOnceAndEscaped) {
  ASSERT_TRUE(platform::set_env("ZOLT_LOG", GetParam()));
  test::capture_log();
  // Holds a newline, a carriage return, an escape character and U+0085 as its two UTF-8 bytes.
  const std::string package = "Dry\ner\r\x1b[2J\xC2\x85";
  const auto spec = fmt::format(R"({{"get":"[{}]"}})", method("Read"));
  ASSERT_EQ(PushPackage(nullptr, "repo", package.c_str(), spec.c_str()), 1);
  test::LOG_LINES->take();
  EXPECT_EQ(ActiveGetMethod(package.c_str(), "Read", nullptr), 1);
  // One and the same line is expected under both filters, so "warn" must not hold it back and
  // "info" must not double it.
  EXPECT_THAT(test::LOG_LINES->take(),
              ElementsAre(R"(INFO Active GET method: Dry\ner\r\u{1b}[2J\u{85}.Read)"));
}

INSTANTIATE_TEST_SUITE_P(Filters, GetMethodLine, testing::Values("info", "warn"));

}  // namespace
}  // namespace zolt
