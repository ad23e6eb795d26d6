/*
 * Tests the environment calls, the process's own figures, random bytes, local time and error texts
 * against the running system. Because real values differ between machines, most checks are bounds
 * or relations and not exact results. The environment tests share one variable.
 */
#include <gmock/gmock.h>

#include <array>
#include <set>

#include "platform/error.h"
#include "platform/process.h"
#include "support/temporary_home.h"

namespace zolt::platform {
namespace {

TEST(Environment, KeepsForeignTextsEmptyValuesAndRemovals) {
  const std::string value = "C:\\Users\\Zo\xC3\xAB\\\xE6\x97\xA5\xF0\x9F\x99\x82";
  ASSERT_TRUE(set_env("ZOLT_PLATFORM_TEST", value));
  EXPECT_EQ(get_env("ZOLT_PLATFORM_TEST"), value);
  // 5000 bytes do not fit a fixed buffer of, say, 4096, so a long value must come back whole and
  // not cut.
  const std::string long_value(5000, 'v');
  ASSERT_TRUE(set_env("ZOLT_PLATFORM_TEST", long_value));
  EXPECT_EQ(get_env("ZOLT_PLATFORM_TEST"), long_value);
  ASSERT_TRUE(set_env("ZOLT_PLATFORM_TEST", ""));
  EXPECT_EQ(get_env("ZOLT_PLATFORM_TEST"), "") << "empty is not unset";
  // Leaves the variable unset, as the next test expects to find it after its refused set_env.
  unset_env("ZOLT_PLATFORM_TEST");
  EXPECT_EQ(get_env("ZOLT_PLATFORM_TEST"), std::nullopt);
  EXPECT_EQ(get_env("ZOLT_PLATFORM_NEVER_SET"), std::nullopt);
}

TEST(Environment, RefusesWhatItCannotHold) {
  // Each name would be stored as something else: a NUL cuts it to "A", "=" ends the name early,
  // and an empty one names nothing.
  for (const std::string_view name :
       {std::string_view("A\0B", 3), std::string_view("A=B"), std::string_view("")}) {
    EXPECT_FALSE(set_env(name, "value")) << name;
  }
  EXPECT_FALSE(set_env("ZOLT_PLATFORM_TEST", std::string_view("a\0b", 3)));
  EXPECT_EQ(get_env("ZOLT_PLATFORM_TEST"), std::nullopt);
}

TEST(Process, KnowsTheProfileFolder) {
  const auto folder = profile_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(path_exists(*folder)) << to_text(*folder);
  EXPECT_NE(*folder, test::home()) << "the account's folder, whatever the environment says";
}

TEST(Process, CountsItsMemory) {
  const auto counters = memory_counters();
  ASSERT_TRUE(counters);
  // 64 KiB is a low floor for a count in bytes. A process of 10 MiB counted in KiB would give
  // 10240 and fail.
  EXPECT_GT(counters->working_set, 1U << 16);
  EXPECT_GE(counters->peak_working_set, counters->working_set);
  EXPECT_GT(counters->pagefile_usage, 0U);
}

TEST(Process, RandomBytesFillTheWholeBufferAndDiffer) {
  // A short fill would leave zeros at the end. Any one byte is zero 1 time in
  // 256, so ask only that every position is set in at least one of the rounds.
  constexpr int rounds = 6;
  // Equal fills collapse into one entry, so the set reaches six only if no round repeated another.
  std::set<std::string> seen;
  std::array<uint8_t, 33> ever_set{};
  for (int round = 0; round < rounds; ++round) {
    std::array<uint8_t, 33> bytes{};
    ASSERT_TRUE(fill_random(bytes));
    // The rounds are joined by OR, so a position stays zero only if it was zero in all six, by
    // chance 1 in 256 to the sixth power.
    for (size_t i = 0; i < bytes.size(); ++i) ever_set[i] |= bytes[i];
    seen.emplace(bytes.begin(), bytes.end());
  }
  for (size_t i = 0; i < ever_set.size(); ++i) EXPECT_NE(ever_set[i], 0) << "byte " << i;
  EXPECT_EQ(seen.size(), size_t{rounds});
  EXPECT_TRUE(fill_random({}));
}

TEST(Process, LocalCalendarCountsFromTheEpoch) {
  // West of Greenwich this moment is still in 1970, so both years pass; tm_year counts from 1900.
  const std::tm day = local_calendar(86400 * 365);  // 1971-01-01 00:00 UTC
  EXPECT_TRUE(day.tm_year == 70 || day.tm_year == 71) << day.tm_year;
  // 40 days after 1 January is 10 February, far enough from the month's ends that no time zone
  // changes the result. tm_mon counts from 0.
  const std::tm later = local_calendar(86400 * 365 + 86400 * 40);
  EXPECT_EQ(later.tm_year, 71);
  EXPECT_EQ(later.tm_mon, 1) << "February";
}

TEST(Errors, TextsNameTheSystemsReason) {
  const auto missing = read_file(test::home() / "no such file");
  ASSERT_FALSE(missing);
  const std::string text = error_text(missing.error());
  EXPECT_FALSE(text.empty());
  // Windows ends its own message texts with a line break, which must not reach the caller.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(missing.error().category(), std::system_category());
}

}  // namespace
}  // namespace zolt::platform
