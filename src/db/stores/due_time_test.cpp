// Due-time parsing under Europe/Berlin rules: dates, times of day rolling to the next calendar
// day, and the hours skipped and repeated by the clock changes.
#include "db/stores/due_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace sivo::db {
namespace {

// Switches the process's local time zone for one test and restores it afterwards.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static std::chrono::system_clock::time_point at(int64_t unix) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  }

 private:
  std::optional<std::string> saved_;
};

// Unix seconds of a UTC date and time, independent of TZ.
int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

TEST_F(BerlinTime, DatesAndRejectedTexts) {
  const auto now = at(utc(2025, 3, 1, 6, 0));
  struct Case {
    std::string text;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"2025-03-01 09:30", utc(2025, 3, 1, 8, 30)},
      {" 2025-03-01T09:30:15 ", utc(2025, 3, 1, 8, 30, 15)},
      {"2025-07-01 09:30", utc(2025, 7, 1, 7, 30)},    // summer time
      {"2025-03-30 02:30", std::nullopt},              // skipped when clocks go forward
      {"2025-10-26 02:30", utc(2025, 10, 26, 0, 30)},  // repeated: the earlier moment
      {"2025-03-01T09:30:00Z", std::nullopt},
      {"2025-03-01 09:30:00+01:00", std::nullopt},
      {"2025-03-01t09:30", std::nullopt},
      {"2025-02-30 09:30", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_due_timestamp(c.text, now), c.expected) << c.text;
}

TEST_F(BerlinTime, TimeOfDayRollsToTheNextCalendarDay) {
  struct Case {
    int64_t now;
    std::string text;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {utc(2025, 3, 1, 6, 0), " 09:30 ", utc(2025, 3, 1, 8, 30)},  // later today
      {utc(2025, 3, 1, 8, 30), "09:30", utc(2025, 3, 2, 8, 30)},   // exactly now: tomorrow
      {utc(2025, 3, 1, 9, 0), "09:30:05", utc(2025, 3, 2, 8, 30, 5)},
      // Tomorrow across the spring change is 23 hours away, not 24.
      {utc(2025, 3, 29, 9, 0), "09:30", utc(2025, 3, 30, 7, 30)},
      // And across the autumn change 25 hours.
      {utc(2025, 10, 25, 9, 0), "09:30", utc(2025, 10, 26, 8, 30)},
      // 02:30 tomorrow does not exist on the spring-change day.
      {utc(2025, 3, 29, 9, 0), "02:30", std::nullopt},
      {utc(2025, 3, 1, 6, 0), "24:00", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_due_timestamp(c.text, at(c.now)), c.expected) << c.text << " @" << c.now;
}

}  // namespace
}  // namespace sivo::db
