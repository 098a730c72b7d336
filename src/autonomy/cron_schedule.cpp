#include "autonomy/cron_schedule.h"

#include <charconv>
#include <vector>

#include "core/text.h"

namespace sivo::autonomy {
namespace {

// The ranges of the five fields.
constexpr std::array<std::pair<uint32_t, uint32_t>, 5> kRanges{{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};

std::optional<uint32_t> small_number(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<CronField> parse_field(std::string_view text, std::pair<uint32_t, uint32_t> range) {
  if (text == "*") return CronField{};
  if (text.starts_with("*/")) {
    const auto step = small_number(text.substr(2));
    if (!step || *step == 0) return std::nullopt;
    return CronField{CronField::Kind::step, *step};
  }
  const auto value = small_number(text);
  if (!value || *value < range.first || *value > range.second) return std::nullopt;
  return CronField{CronField::Kind::value, *value};
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Days since 1970-01-01 to (year, month, day) by the Gregorian rule.
void civil_from_days(int64_t z, int64_t& y, uint32_t& m, uint32_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

bool CronField::matches(uint32_t v) const {
  switch (kind) {
    case Kind::any:
      return true;
    case Kind::step:
      return number != 0 && v % number == 0;
    case Kind::value:
      return v == number;
  }
  return false;
}

std::optional<CronSpec> parse_cron(std::string_view text) {
  const auto words = split_blanks(text::trim(text));
  if (words.size() != 5) return std::nullopt;
  CronSpec spec;
  for (size_t i = 0; i < 5; ++i) {
    auto field = parse_field(words[i], kRanges[i]);
    if (!field) return std::nullopt;
    spec.fields[i] = *field;
  }
  return spec;
}

std::optional<std::string> schedule_refusal(std::string_view schedule) {
  const std::string_view trimmed = text::trim(schedule);
  if (trimmed == "manual" || trimmed.starts_with("once:")) return std::nullopt;
  if (parse_cron(trimmed)) return std::nullopt;
  return "schedule must be \"manual\" or five cron fields (minute hour day month weekday), each \"*\", "
         "\"*/N\" or one number; lists, ranges and names are not supported";
}

bool cron_matches(const CronSpec& spec, int64_t minute_start) {
  const int64_t days = floor_div(minute_start, 86400);
  const int64_t in_day = minute_start - days * 86400;
  int64_t year = 0;
  uint32_t month = 0;
  uint32_t day = 0;
  civil_from_days(days, year, month, day);
  const auto weekday = static_cast<uint32_t>(((days + 4) % 7 + 7) % 7);
  const std::array<uint32_t, 5> values{static_cast<uint32_t>((in_day / 60) % 60),
                                       static_cast<uint32_t>(in_day / 3600), day, month, weekday};
  for (size_t i = 0; i < 5; ++i)
    if (!spec.fields[i].matches(values[i])) return false;
  return true;
}

std::optional<int64_t> latest_due_minute(const CronSpec& spec, int64_t after, int64_t now) {
  const int64_t last = floor_div(now, 60);
  const int64_t first = std::max(floor_div(after, 60) + 1, last - kMaxCatchUpMinutes + 1);
  for (int64_t minute = last; minute >= first; --minute)
    if (cron_matches(spec, minute * 60)) return minute * 60;
  return std::nullopt;
}

}  // namespace sivo::autonomy
