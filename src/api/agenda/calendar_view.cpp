#include "api/agenda/calendar_view.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

namespace sivo::api::agenda {
namespace {

using nlohmann::json;

// The latest instant the view writes: the end of year 9999, the last an RFC 3339 text can hold.
constexpr int64_t kLastWritableUnix = 253402300799;

std::optional<std::string> text_member(const json& o, const char* key) {
  if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
  return o[key].get<std::string>();
}

// The minutes after a "duration_min=" marker (any letter case); 30 without a marker, without a
// digit, or for a number that does not fit 32 bits.
uint32_t duration_minutes(std::string_view prompt) {
  const std::string lower = text::ascii_lower(prompt);
  constexpr std::string_view kMarker = "duration_min=";
  const size_t at = lower.find(kMarker);
  if (at == std::string::npos) return 30;
  const char* begin = lower.data() + at + kMarker.size();
  const char* end = begin;
  while (end < lower.data() + lower.size() && *end >= '0' && *end <= '9') ++end;
  uint32_t v = 0;
  const auto [p, ec] = std::from_chars(begin, end, v);
  if (begin == end || ec != std::errc() || p != end) return 30;
  return v;
}

// The fraction of a second an RFC 3339 time gives after its seconds (".250" of "10:00:00.250Z"), in
// as many digits as it needs of three, six or nine: the same instant, written as times are written.
std::string second_fraction(std::string_view rfc3339) {
  if (rfc3339.size() <= 19 || rfc3339[19] != '.') return "";
  uint32_t nanos = 0;
  size_t digits = 0;
  for (size_t at = 20; at < rfc3339.size() && rfc3339[at] >= '0' && rfc3339[at] <= '9' && digits < 9; ++at) {
    nanos = nanos * 10 + static_cast<uint32_t>(rfc3339[at] - '0');
    ++digits;
  }
  for (; digits < 9; ++digits) nanos *= 10;
  if (nanos == 0) return "";
  const int width = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
  std::string nine = std::to_string(nanos);
  nine.insert(0, 9 - nine.size(), '0');
  return "." + nine.substr(0, width);
}

// `unix` and its `fraction` of a second as RFC 3339 in the local time zone, with its offset
// written "+hh:mm".
std::string local_rfc3339(int64_t unix, std::string_view fraction) {
  const std::string t = format_local(std::chrono::system_clock::time_point(std::chrono::seconds(unix)),
                                     "%Y-%m-%dT%H:%M:%S%z");
  if (t.size() < 5) return t;
  return t.substr(0, t.size() - 5) + std::string(fraction) + t.substr(t.size() - 5, 3) + ":" +
         t.substr(t.size() - 2);
}

}  // namespace

json calendar_events(const json& tasks, std::string_view goals_text) {
  json events = json::array();
  if (tasks.is_array())
    for (const json& task : tasks) {
      if (!task.is_object()) continue;
      const std::string title = text_member(task, "name").value_or("Untitled");
      const std::optional<std::string> schedule =
          task.contains("schedule") ? text_member(task, "schedule") : text_member(task, "cron_expression");
      const std::string prompt =
          (task.contains("task_prompt") ? text_member(task, "task_prompt") : text_member(task, "prompt"))
              .value_or("");
      bool enabled = true;
      if (task.contains("enabled") && task["enabled"].is_boolean()) enabled = task["enabled"].get<bool>();
      else if (task.contains("enabled") && task["enabled"].is_number_integer()) enabled = task["enabled"] != 0;
      const int64_t id = task.contains("id") && task["id"].is_number_integer() ? task["id"].get<int64_t>() : 0;
      const uint32_t minutes = duration_minutes(prompt);
      if (!schedule || schedule->empty()) continue;
      if (schedule->starts_with("once:")) {
        std::string when = schedule->substr(5);
        if (when.size() > 10 && when[10] == ' ') when[10] = 'T';
        const std::optional<int64_t> start = parse_rfc3339_unix(when);
        if (!start) continue;
        // The end is the start plus the minutes, added in 64 bits and kept within what the text can
        // write: a duration past the last writable instant leaves the task out rather than wrapping
        // round to a date before its start.
        const int64_t end = *start + static_cast<int64_t>(minutes) * 60;
        if (end > kLastWritableUnix) continue;
        const std::string fraction = second_fraction(when);
        events.push_back(json{{"enabled", enabled},
                              {"end", local_rfc3339(end, fraction)},
                              {"id", id},
                              {"prompt", prompt},
                              {"start", local_rfc3339(*start, fraction)},
                              {"title", title},
                              {"type", "one_time"}});
        continue;
      }
      events.push_back(json{{"duration_min", minutes},
                            {"enabled", enabled},
                            {"id", id},
                            {"prompt", prompt},
                            {"schedule", *schedule},
                            {"title", title},
                            {"type", "recurring"}});
    }
  json goals = parse_json(goals_text).value_or(json::array());
  if (goals.is_array())
    for (const json& g : goals) {
      if (!g.is_object() || !g.contains("status") || g["status"] != "active") continue;
      events.push_back(
          json{{"deadline", g.contains("deadline") ? g["deadline"] : json(nullptr)},
               {"id", text_member(g, "id").value_or("")},
               {"priority", g.contains("priority") && g["priority"].is_number_unsigned() ? g["priority"] : json(3)},
               {"progress_pct",
                g.contains("progress_pct") && g["progress_pct"].is_number_unsigned() ? g["progress_pct"] : json(0)},
               {"title", text_member(g, "description").value_or("Goal")},
               {"type", "goal"}});
    }
  return json{{"count", events.size()}, {"events", events}};
}

}  // namespace sivo::api::agenda
