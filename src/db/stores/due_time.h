// Reading the due time of a reminder from a user's text: a local date and time, or a time of day
// that means the next moment it occurs. Local time follows the TZ rules of the process, so a
// clock change (DST) is honoured: a skipped time gives nothing, a repeated one its earlier moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sivo::db {

// Unix seconds of the local date and time: the earlier moment when it occurs twice, nothing when
// it does not occur (or the fields are out of range).
std::optional<int64_t> local_time_to_unix(int year, int month, int day, int hour, int minute, int second);

// "YYYY-MM-DD HH:MM[:SS]" (a capital T may stand for the space) read as local time; or
// "HH:MM[:SS]" meaning that time today when later than `now`, else on the next calendar day at
// the same local time (which is not always 24 hours later). Nothing for any other text.
std::optional<int64_t> parse_due_timestamp(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace sivo::db
