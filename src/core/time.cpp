// Clocks and time formats.
#include "core/time.h"

#include <fmt/format.h>

#include <ctime>
#include <thread>

namespace sivo {

std::chrono::system_clock::time_point SystemClock::system_now() const {
  return std::chrono::system_clock::now();
}
std::chrono::steady_clock::time_point SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
}
void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200))) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : system_(start) {}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::sleep_for(Duration d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  if (d > Duration::zero()) {
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
  }
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += d;
}

void ManualClock::set_system_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  system_ = t;
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

namespace {

std::string format_tm(const std::tm& tm, std::string_view format) {
  if (format.empty()) return {};
  const std::string fmt(format);
  // strftime gives 0 both for "too small" and for an empty result; grow a few times, then accept
  // an empty text (formats such as "%p" in some locales legitimately give nothing).
  for (size_t size = 64; size <= 64 * 1024; size *= 4) {
    std::string out(size, '\0');
    const size_t n = std::strftime(out.data(), out.size(), fmt.c_str(), &tm);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  return {};
}

}  // namespace

std::string format_local(std::chrono::system_clock::time_point t, std::string_view format) {
  const std::time_t secs = static_cast<std::time_t>(unix_seconds(t));
  // localtime_r need not look at TZ again after the first call; tzset makes a changed TZ count.
  tzset();
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return {};
  return format_tm(tm, format);
}

std::string utc_now_rfc3339(std::chrono::system_clock::time_point now) {
  const std::time_t secs = static_cast<std::time_t>(unix_seconds(now));
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return {};
  return format_tm(tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::string utc_rfc3339_with_fraction(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t nanos = ((since % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
  const std::time_t secs = static_cast<std::time_t>((since - nanos) / 1'000'000'000);
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return {};
  std::string fraction;
  if (nanos % 1'000'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:03d}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:06d}", nanos / 1'000);
  else if (nanos != 0)
    fraction = fmt::format(".{:09d}", nanos);
  return format_tm(tm, "%Y-%m-%dT%H:%M:%S") + fraction + "+00:00";
}

std::string utc_sql_datetime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = static_cast<std::time_t>(unix_seconds(t));
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return {};
  return format_tm(tm, "%Y-%m-%d %H:%M:%S");
}

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t unix_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace {

// Exactly `width` ASCII digits at `at`, as a number.
std::optional<int> fixed_digits(std::string_view s, size_t at, size_t width) {
  if (at + width > s.size()) return std::nullopt;
  int n = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_unix(std::string_view s) {
  // full-date "T" partial-time time-offset, the fixed positions of RFC 3339's grammar.
  const auto year = fixed_digits(s, 0, 4), month = fixed_digits(s, 5, 2), day = fixed_digits(s, 8, 2);
  const auto hour = fixed_digits(s, 11, 2), minute = fixed_digits(s, 14, 2), second = fixed_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  int offset_minutes = 0;
  if (at == s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const auto oh = fixed_digits(s, at + 1, 2), om = fixed_digits(s, at + 4, 2);
    if (!oh || !om || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (s[at] == '-' ? -1 : 1) * (*oh * 60 + *om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds_of_day = *hour * 3600 + *minute * 60 + std::min(*second, 59);
  return days * 86400 + seconds_of_day - int64_t{offset_minutes} * 60;
}

}  // namespace sivo
