#include "package/auto_call.h"

#include <filesystem>

#include "fixture.h"
#include "support/temporary_home.h"

namespace zolt::package {
namespace {

using namespace std::chrono_literals;

constinit Lazy<test::Recorder<std::string>> CALLS;

void record_call(const char* group, const char* message, const char* package, const char* method,
                 const char* property) {
  CALLS->add(fmt::format("{}|{}|{}|{}|{}", group, message, package, method, property));
}

TEST(AutoCall, FetchesTheValuesOfGetMethodsInKeyOrder) {
  test::capture_log();
  auto_call_get_methods();
  EXPECT_TRUE(test::wait_for_log("ERROR  No packages registered, skipping auto-call"));

  push("", "Idle", {"Read"});
  push("", "Dryer", {"Read", "Port"}, {"read", "Write"});
  push_comment("Dryer", "Port", "key: A, B");
  map_regions({region("a.x", "Dryer.Read", "p"), region("B.x", "Dryer.read"),
               region("c/Page.dotted.name", "Dryer.Read"), region("d.set", "Dryer.Write"),
               region("e.half", "Dryer.Port", "A"), region("e.whole", "Dryer.Port", "xBA")});
  SetRequestGetCallback(record_call);
  auto_call_get_methods({.pause = 1ms});

  auto calls = CALLS->wait_for_count(5);
  calls.resize(5);
  EXPECT_THAT(calls, testing::ElementsAre("B|x|Dryer|read|", "a|x|Dryer|Read|p",
                                          "c|dotted.name|Dryer|Read|", "e|whole|Dryer|Port|xBA",
                                          "B|x|Dryer|read|"));
  EXPECT_TRUE(test::wait_for_log("WARNING Package 'Idle' has no chain entries"));
  EXPECT_TRUE(test::wait_for_log(R"(Package 'Dryer' GET registered messages (5): )"
                                 R"(["B.x", "a.x", "c.dotted.name", "e.half", "e.whole"])"));
  SetRequestGetCallback(nullptr);
}

TEST(AutoCall, NewCallEndsTheEarlierWorkerEvenFromItsCallback) {
  push("", "Dryer", {"Read"});
  map_regions({region("old.first", "Dryer.Read"), region("old.second", "Dryer.Read")});
  SetRequestGetCallback(
      [](const char* group, const char* message, const char*, const char*, const char*) {
        CALLS->add(fmt::format("{}.{}", group, message));
        if (std::string_view(group) != "old") return;
        push("", "Dryer", {"Read"});
        map_regions({region("new.only", "Dryer.Read")});
        auto_call_get_methods({.pause = 1ms});
      });
  auto_call_get_methods({.pause = 1ms});

  auto calls = CALLS->wait_for_count(30);
  ASSERT_GE(calls.size(), 30U);
  EXPECT_EQ(calls.front(), "old.first");
  calls.erase(calls.begin());
  EXPECT_THAT(calls, testing::Each("new.only"));
  SetRequestGetCallback(nullptr);
}

TEST(AutoCall, CountsGoToTheBenchmarkLog) {
  push("", "Dryer", {"Read"});
  map_regions({region("a.x", "Dryer.Read"), region("a.y", "Dryer.Read")});
  auto_call_get_methods({.pause = 1ms, .benchmark_period = 0ms});

  const Path folder = zolt_folder(test::home()) / "logs" / "app" / "benchmark";
  EXPECT_TRUE(test::eventually([&] {
    std::error_code missing;
    for (const auto& file : std::filesystem::directory_iterator(folder, missing)) {
      if (contains(platform::read_file(file).value_or(""), ",Dryer,2,6")) return true;
    }
    return false;
  }));
  // Leaves no worker that writes into the home folder while it is removed.
  push("", "Dryer", {});
  auto_call_get_methods();
}

}  // namespace
}  // namespace zolt::package
