#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "core/elapsed_ms.h"

namespace sivo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint at_millis(int64_t ms) { return TimePoint(milliseconds(ms)); }

// Sets TZ for one test and puts the old value back; libc reads TZ itself, so this is the one
// place a test must touch the process environment.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeFormat, UtcSqlDatetimeAndUnixNumbers) {
  struct Case {
    int64_t millis;
    std::string_view sql;
    int64_t secs;
    std::string_view rfc3339;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00", 0, "1970-01-01T00:00:00Z"},
      {1704067200000, "2024-01-01 00:00:00", 1704067200, "2024-01-01T00:00:00Z"},
      // leap day; milliseconds dropped
      {1709210096999, "2024-02-29 12:34:56", 1709210096, "2024-02-29T12:34:56Z"},
      // rounded down, not towards zero
      {-1, "1969-12-31 23:59:59", -1, "1969-12-31T23:59:59Z"},
      {1769846709000, "2026-01-31 08:05:09", 1769846709, "2026-01-31T08:05:09Z"},
      {4102444799000, "2099-12-31 23:59:59", 4102444799, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_sql_datetime(at_millis(c.millis)), c.sql) << c.millis;
    EXPECT_EQ(utc_now_rfc3339(at_millis(c.millis)), c.rfc3339) << c.millis;
    EXPECT_EQ(unix_seconds(at_millis(c.millis)), c.secs) << c.millis;
    EXPECT_EQ(unix_millis(at_millis(c.millis)), c.millis);
  }
}

TEST(TimeFormat, Rfc3339WithFractionKeepsTheFewestWholeDigitsAndANumericOffset) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, std::string_view> cases[] = {
      {1769846709'000000000, "2026-01-31T08:05:09+00:00"},
      {1769846709'250000000, "2026-01-31T08:05:09.250+00:00"},
      {1769846709'000250000, "2026-01-31T08:05:09.000250+00:00"},
      {1769846709'000000007, "2026-01-31T08:05:09.000000007+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},  // before the epoch the second rounds down
  };
  for (const auto& [nanos, text] : cases) {
    const std::chrono::system_clock::time_point t(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(nanos)));
    EXPECT_EQ(utc_rfc3339_with_fraction(t), text) << nanos;
    EXPECT_EQ(parse_rfc3339_unix(text), unix_seconds(t)) << text;
  }
}

TEST(TimeFormat, Rfc3339Reading) {
  const struct {
    const char* text;
    std::optional<int64_t> unix;
  } cases[] = {
      {"2025-03-01T12:30:00Z", 1740832200},
      {"2025-03-01t12:30:00z", 1740832200},
      {"2025-03-01T12:30:00.999Z", 1740832200},
      {"2025-03-01T14:30:00+02:00", 1740832200},
      {"2025-03-01T07:00:00-05:30", 1740832200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1970-01-01T00:00:00Z", 0},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2025-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T12:30:00", std::nullopt},  // no offset
      {"2025-03-01 12:30:00Z", std::nullopt},
      {"2025-03-01T12:30:00.Z", std::nullopt},
      {"2025-03-01T12:30:00+0200", std::nullopt},
      {"2025-03-01T12:30:00Z ", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_unix(c.text), c.unix) << c.text;
}

TEST(TimeFormat, LocalTimeHonoursTz) {
  const TimePoint t = at_millis(1709210096000);  // 2024-02-29 12:34:56 UTC
  struct Case {
    const char* tz;
    std::string_view expected;
  };
  const Case cases[] = {
      {"UTC0", "2024-02-29 12:34:56"},
      {"EST5", "2024-02-29 07:34:56"},
      {"JST-9", "2024-02-29 21:34:56"},
      {"NPT-5:45", "2024-02-29 18:19:56"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M:%S"), c.expected) << c.tz;
  }
  ScopedTz tz("UTC0");
  EXPECT_EQ(format_local(t, "%H:%M"), "12:34");
  EXPECT_EQ(format_local(t, ""), "");
  EXPECT_EQ(format_local(t, std::string(300, 'x') + "%Y").size(), 304u);  // longer than the first buffer
}

TEST(ManualClockTest, SleepAdvancesBothClocksAndIsRecorded) {
  ManualClock clock(at_millis(1704067200000));
  const auto steady0 = clock.steady_now();
  clock.sleep_for(seconds(2));
  clock.sleep_for(milliseconds(250));
  EXPECT_EQ(clock.system_now(), at_millis(1704067202250));
  EXPECT_EQ(clock.steady_now() - steady0, milliseconds(2250));
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{seconds(2), milliseconds(250)}));

  clock.advance(seconds(10));
  EXPECT_EQ(clock.steady_now() - steady0, milliseconds(12250));
  EXPECT_EQ(clock.sleeps().size(), 2u);  // advancing is not sleeping

  // A wall-clock change leaves the monotonic clock alone.
  clock.set_system_now(at_millis(0));
  EXPECT_EQ(clock.system_now(), at_millis(0));
  EXPECT_EQ(clock.steady_now() - steady0, milliseconds(12250));

  // A negative sleep is recorded but does not move time backwards.
  clock.sleep_for(milliseconds(-5));
  EXPECT_EQ(clock.steady_now() - steady0, milliseconds(12250));
}

TEST(ManualClockTest, SafeFromSeveralThreads) {
  ManualClock clock;
  const auto steady0 = clock.steady_now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) clock.sleep_for(milliseconds(1));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.steady_now() - steady0, milliseconds(4000));
  EXPECT_EQ(clock.sleeps().size(), 4000u);
}

TEST(SystemClockTest, ReadsTheRealClocks) {
  Clock& clock = SystemClock::instance();
  const auto before = std::chrono::system_clock::now();
  const auto now = clock.system_now();
  EXPECT_GE(now, before);
  const auto s1 = clock.steady_now();
  EXPECT_GE(clock.steady_now(), s1);
}

TEST(ElapsedMs, WholeMillisecondsAndNoneBackwards) {
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
  EXPECT_EQ(ms_between(t0, t0 + std::chrono::microseconds(2'999)), 2u);
  EXPECT_EQ(ms_between(t0, t0 + std::chrono::seconds(3)), 3'000u);
  EXPECT_EQ(ms_between(t0, t0), 0u);
  EXPECT_EQ(ms_between(t0 + std::chrono::seconds(1), t0), 0u) << "a reading before the start is none";
}

}  // namespace
}  // namespace sivo
