// Clocks and time formats.
#include "core/time.h"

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

}  // namespace sivo
