// Time: the Clock that code reads instead of the system clocks (so tests can drive time), and the
// few time formats the system writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Wall-clock time, for time stamps.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Monotonic time, for time-outs and intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(Duration d) = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(Duration d) override;
  // A shared instance (it holds no state).
  static SystemClock& instance();
};

// A clock for tests: time moves only when told. `sleep_for` returns at once, moving both clocks
// on by the duration and recording it. Safe to use from several threads.
class ManualClock final : public Clock {
 public:
  // Starts at 2024-01-01 00:00:00 UTC on the system clock.
  ManualClock();
  explicit ManualClock(std::chrono::system_clock::time_point start);

  std::chrono::system_clock::time_point system_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(Duration d) override;

  // Moves both clocks on.
  void advance(Duration d);
  // Sets the wall clock only (a clock change); the monotonic clock is unaffected.
  void set_system_now(std::chrono::system_clock::time_point t);
  // Every duration passed to sleep_for, in order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<Duration> sleeps_;
};

// `t` formatted with strftime conversions in the local time zone (the TZ variable is honoured).
std::string format_local(std::chrono::system_clock::time_point t, std::string_view format);
// "2026-01-31T08:05:09Z": RFC 3339 in UTC with whole seconds.
std::string utc_now_rfc3339(std::chrono::system_clock::time_point now);
// "2026-01-31T08:05:09.250+00:00": RFC 3339 in UTC with a numeric offset and the fraction the
// time holds, in the fewest of 0, 3, 6 or 9 digits that keep it whole.
std::string utc_rfc3339_with_fraction(std::chrono::system_clock::time_point t);
// "YYYY-MM-DD HH:MM:SS" in UTC: the same text as SQLite's datetime('now').
std::string utc_sql_datetime(std::chrono::system_clock::time_point t);
// Whole seconds / milliseconds since the Unix epoch (rounded down).
int64_t unix_seconds(std::chrono::system_clock::time_point t);
int64_t unix_millis(std::chrono::system_clock::time_point t);
// Unix seconds (rounded down) of an RFC 3339 date and time, "2025-03-01T12:30:00Z" or with a
// fraction and a numeric offset ("2025-03-01t12:30:00.5+02:00"); nothing for any other text or a
// field out of range. A leap second (:60) counts as the second before it.
std::optional<int64_t> parse_rfc3339_unix(std::string_view text);

}  // namespace sivo
