// The stored values a chat session settles once when it starts: the place and time zone it
// answers time and weather questions for (the query's values, else the last ones stored for the
// account, written back so the next session starts from them), and the count of sessions since the
// memory consolidation last ran.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "db/database.h"

namespace sivo::chat {

struct SessionLocation {
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> time_zone;
};

// A coordinate read from stored text: the whole trimmed text as a finite number within
// [-limit, limit]; nothing otherwise.
std::optional<double> parse_coordinate(std::string_view text, double limit);

// Blocking. Fills what the query did not give from "last_geo_lat", "last_geo_lon" and
// "last_geo_tz" of the account, then stores what is known now.
SessionLocation settle_session_location(db::Database& db, const RequestContext& ctx,
                                        SessionLocation from_query);

// Blocking. "sessions_since_consolidation" of the account plus one (1 when missing or not a
// number), stored and returned.
int64_t count_session_since_consolidation(db::Database& db, const RequestContext& ctx);

}  // namespace sivo::chat
