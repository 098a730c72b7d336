#include "db/stores/due_time.h"

#include <ctime>
#include <string>
#include <vector>

#include "core/text.h"

namespace sivo::db {
namespace {

// Reads `text` as groups of digits with the separators of `pattern` ('Y' four digits, 'n' one or
// two digits, any other character itself); the whole text must match.
std::optional<std::vector<int>> match_fields(std::string_view text, std::string_view pattern) {
  std::vector<int> fields;
  size_t i = 0;
  for (char p : pattern) {
    if (p == 'Y' || p == 'n') {
      const size_t max_digits = p == 'Y' ? 4 : 2;
      const size_t min_digits = p == 'Y' ? 4 : 1;
      size_t n = 0;
      int value = 0;
      while (i < text.size() && n < max_digits && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++n;
      }
      if (n < min_digits) return std::nullopt;
      fields.push_back(value);
    } else {
      if (i >= text.size() || text[i] != p) return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<int64_t> local_time_to_unix(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::optional<int64_t> best;
  // mktime normalises a time that does not exist; asking for each DST flag and keeping the answers
  // that map back to the same wall-clock fields finds every real moment of this local time.
  for (int dst : {0, 1}) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = dst;
    const std::time_t moment = std::mktime(&t);
    if (moment == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!localtime_r(&moment, &back)) continue;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
        back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
      continue;
    if (!best || moment < *best) best = moment;
  }
  return best;
}

std::optional<int64_t> parse_due_timestamp(std::string_view raw, std::chrono::system_clock::time_point now) {
  std::string text(text::trim(raw));
  for (char& c : text)
    if (c == 'T') c = ' ';
  text = std::string(text::trim(text));

  for (std::string_view pattern : {"Y-n-n n:n:n", "Y-n-n n:n"}) {
    auto f = match_fields(text, pattern);
    if (!f) continue;
    return local_time_to_unix((*f)[0], (*f)[1], (*f)[2], (*f)[3], (*f)[4], f->size() > 5 ? (*f)[5] : 0);
  }

  for (std::string_view pattern : {"n:n:n", "n:n"}) {
    auto f = match_fields(text, pattern);
    if (!f) continue;
    const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
    std::tm today{};
    if (!localtime_r(&now_t, &today)) return std::nullopt;
    const int second = f->size() > 2 ? (*f)[2] : 0;
    auto moment =
        local_time_to_unix(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, (*f)[0], (*f)[1], second);
    if (!moment) return std::nullopt;
    if (*moment > static_cast<int64_t>(now_t)) return moment;
    // The next calendar day at the same local time: across a clock change that is 23 or 25 hours.
    std::tm next = today;
    next.tm_mday += 1;
    next.tm_hour = 12;  // a time of day that exists on every day, only to normalise the date
    next.tm_isdst = -1;
    std::mktime(&next);
    return local_time_to_unix(next.tm_year + 1900, next.tm_mon + 1, next.tm_mday, (*f)[0], (*f)[1], second);
  }
  return std::nullopt;
}

}  // namespace sivo::db
