#include "logger/application_log.h"

#include <gmock/gmock.h>

#include "base/clock.h"
#include "logger/csv_logs.h"
#include "logger/log_folder.h"
#include "support/files.h"
#include "support/waiting.h"

namespace zolt::logger {
namespace {

using test::home;
using test::read_folder;
using testing::HasSubstr;

constexpr int64_t SOME_TIME = 1'714'564'800'000;
constexpr int64_t HOUR = 3'600'000;

std::string hour_file(const Path& folder, int64_t time) {
  return platform::read_file(folder / LocalTime(time).format("app.log.%Y-%m-%d-%H")).value_or("?");
}

TEST(Appender, EachHourHasItsFileAndAFailedOpenIsTriedAgainAtTheNextLine) {
  const Path folder = home() / "late";
  LocalRollingFileAppender appender(folder, SOME_TIME);
  appender.write(SOME_TIME, "lost\n");
  platform::create_folders(folder);
  appender.write(SOME_TIME, "first\n");
  appender.write(SOME_TIME + HOUR, "second\n");
  appender.flush();
  EXPECT_EQ(hour_file(folder, SOME_TIME), "first\n");
  EXPECT_EQ(hour_file(folder, SOME_TIME + HOUR), "second\n");
}

TEST(Writer, AFullQueueDropsLinesAndRecovers) {
  static auto* writer = new NonBlockingWriter({home(), SOME_TIME}, 1);
  for (int line = 0; line < 100'000; ++line) writer->offer(SOME_TIME, Level::Info, "burst");
  ASSERT_TRUE(test::eventually([] {
    writer->offer(SOME_TIME, Level::Info, "after");
    return read_folder(home()).find("after") != std::string::npos;
  }));
  EXPECT_LT(std::ranges::count(read_folder(home()), '\n'), 100'000);
}

TEST(CsvLogs, StepAndBenchmarkRows) {
  write_step_log("p", "f", 2, "Heat", 10, 10, 0);
  write_step_log("p", "f", 2, "Heat", 1000, 2500, 1500);
  write_step_alert_log("p", "f", 2, "Heat", "too \"hot\"");
  EXPECT_THAT(read_folder(logs_folder() / "flows" / "p" / "f"),
              AllOf(HasSubstr(",STEP,Step 2 (Heat),START,-,-\n"),
                    HasSubstr(",STEP,Heat,DONE,1500(ms),\"1000 , 2500\"\n"),
                    HasSubstr(",STEP,Step 2 (Heat),ALERT,-,\"too \"\"hot\"\"\"\n")));

  write_benchmark_log("pump", 600, 1200);
  EXPECT_THAT(read_folder(logs_folder() / "app" / "benchmark"),
              AllOf(testing::StartsWith("Timestamp,Package,Calls/min,Total\n"),
                    testing::EndsWith(",pump,600,1200\n")));
}

}  // namespace
}  // namespace zolt::logger
