#include "autonomy/cron_schedule.h"

#include <gtest/gtest.h>

namespace sivo::autonomy {
namespace {

// 2024-01-01 00:00 UTC was a Monday.
constexpr int64_t kMonday = 1704067200;

int64_t at(int64_t day, int64_t hour, int64_t minute) {
  return kMonday + day * 86400 + hour * 3600 + minute * 60;
}

TEST(CronSchedule, SavedSchedulesAreAcceptedOnlyWhenTheyCanFire) {
  struct Case {
    const char* schedule;
    bool accepted;
  };
  const Case cases[] = {
      {"manual", true},       {"once:2026-01-01T09:00", true}, {"* * * * *", true},
      {"*/15 * * * *", true}, {" 0  9 * * 1 ", true},          {"59 23 31 12 6", true},
      {"0 9 * * 1-5", false}, {"0,30 * * * *", false},         {"0 9 * * MON", false},
      {"*/0 * * * *", false}, {"60 * * * *", false},           {"* 24 * * *", false},
      {"* * 0 * *", false},   {"* * * 13 *", false},           {"* * * * 7", false},
      {"* * * *", false},     {"* * * * * *", false},          {"", false},
      {"every day", false},   {"-1 * * * *", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!schedule_refusal(c.schedule).has_value(), c.accepted) << c.schedule;
}

TEST(CronSchedule, FieldsMatchMinuteHourDayMonthAndWeekdayInUtc) {
  struct Case {
    const char* cron;
    int64_t when;
    bool matches;
  };
  const Case cases[] = {
      {"*/15 * * * *", at(0, 10, 0), true},   {"*/15 * * * *", at(0, 10, 45), true},
      {"*/15 * * * *", at(0, 10, 44), false}, {"0 9 * * 1", at(0, 9, 0), true},
      {"0 9 * * 1", at(1, 9, 0), false},      {"0 9 * * 1", at(7, 9, 0), true},
      {"0 9 * * 0", at(6, 9, 0), true},       {"30 12 29 2 *", at(59, 12, 30), true},  // 2024 is a leap year
      {"0 0 1 3 *", at(60, 0, 0), true},      {"0 0 1 1 *", at(0, 0, 0), true},
      {"0 0 1 1 *", at(0, 0, 1), false},
  };
  for (const auto& c : cases) {
    const auto spec = parse_cron(c.cron);
    ASSERT_TRUE(spec) << c.cron;
    EXPECT_EQ(cron_matches(*spec, c.when), c.matches) << c.cron << " at " << c.when;
  }
}

TEST(CronSchedule, AWindowFiresOnceForItsLatestMatchingMinute) {
  const auto every_minute = parse_cron("* * * * *").value();
  const auto quarter = parse_cron("*/15 * * * *").value();
  // Two checks inside one minute: the second window holds no new minute.
  EXPECT_EQ(latest_due_minute(every_minute, at(0, 10, 0) - 60, at(0, 10, 0) + 5), at(0, 10, 0));
  EXPECT_EQ(latest_due_minute(every_minute, at(0, 10, 0) + 5, at(0, 10, 0) + 40), std::nullopt);
  EXPECT_EQ(latest_due_minute(every_minute, at(0, 10, 0) + 40, at(0, 10, 1) + 1), at(0, 10, 1));
  // A daemon that slept through 10:15 still fires it once, at its next check.
  EXPECT_EQ(latest_due_minute(quarter, at(0, 10, 14) + 30, at(0, 10, 17)), at(0, 10, 15));
  // Missed minutes are caught up once, by the latest of them.
  EXPECT_EQ(latest_due_minute(quarter, at(0, 9, 0), at(0, 10, 50)), at(0, 10, 45));
  EXPECT_EQ(latest_due_minute(quarter, at(0, 10, 16), at(0, 10, 29)), std::nullopt);
  // A window reaches a day back at most.
  const auto daily = parse_cron("0 3 * * *").value();
  EXPECT_EQ(latest_due_minute(daily, 0, at(5, 2, 0)), at(4, 3, 0));
  const auto new_year = parse_cron("0 3 1 1 *").value();
  EXPECT_EQ(latest_due_minute(new_year, 0, at(0, 3, 0) + kMaxCatchUpMinutes * 60 - 60), at(0, 3, 0));
  EXPECT_EQ(latest_due_minute(new_year, 0, at(0, 3, 0) + kMaxCatchUpMinutes * 60), std::nullopt);
}

}  // namespace
}  // namespace sivo::autonomy
