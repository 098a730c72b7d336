// The schedules of scheduled tasks: "manual" (never fires by itself), "once:<when>" (kept for the
// calendar's one-time entries, which the daemon does not fire), or a five-field cron text in UTC
// (minute, hour, day of month, month, day of week with 0 = Sunday), each field "*", "*/N" (N > 0)
// or one number in the field's range. Lists, ranges and names are refused when a task is saved,
// since the daemon could never fire them. The daemon fires a task once for the minutes of its
// cycle's window: each minute in (last check, now] is tested, and missed minutes are caught up by
// one firing, not one per minute.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::autonomy {

// One field: any value, every N-th value, or one value.
struct CronField {
  enum class Kind { any, step, value } kind = Kind::any;
  uint32_t number = 0;
  bool matches(uint32_t v) const;
};

struct CronSpec {
  std::array<CronField, 5> fields;  // minute, hour, day of month, month, day of week
};

// The schedule of a valid five-field cron text; nothing for anything else.
std::optional<CronSpec> parse_cron(std::string_view text);

// Why a schedule is refused at save (nothing when it is "manual", a "once:" entry or a valid
// cron text).
std::optional<std::string> schedule_refusal(std::string_view schedule);

// Whether the schedule matches the minute that begins at `minute_start` (Unix seconds, UTC).
bool cron_matches(const CronSpec& spec, int64_t minute_start);

// How far back a window reaches at most: a node stopped for days fires its tasks once, for the
// last day.
inline constexpr int64_t kMaxCatchUpMinutes = 24 * 60;

// The start (Unix seconds) of the latest minute in the window (after, now] that the schedule matches,
// where a minute belongs to the window when its start lies after the minute of `after` and at or
// before `now`; nothing when none does.
std::optional<int64_t> latest_due_minute(const CronSpec& spec, int64_t after, int64_t now);

}  // namespace sivo::autonomy
