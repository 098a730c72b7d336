#include "chat/session/session_setup.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::chat {

std::optional<double> parse_coordinate(std::string_view text, double limit) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (!std::isfinite(value) || value < -limit || value > limit) return std::nullopt;
  return value;
}

SessionLocation settle_session_location(db::Database& db, const RequestContext& ctx,
                                        SessionLocation location) {
  const int64_t account = ctx.account_id;
  if (!location.latitude)
    if (auto stored = db::get_setting(db, &ctx, account, "last_geo_lat"))
      location.latitude = parse_coordinate(*stored, 90.0);
  if (!location.longitude)
    if (auto stored = db::get_setting(db, &ctx, account, "last_geo_lon"))
      location.longitude = parse_coordinate(*stored, 180.0);
  if (!location.time_zone)
    if (auto stored = db::get_setting(db, &ctx, account, "last_geo_tz")) {
      const std::string_view zone = text::trim(*stored);
      if (!zone.empty()) location.time_zone = std::string(zone);
    }
  // Failed writes only cost the next session its starting place.
  if (location.latitude)
    (void)db::upsert_setting(db, &ctx, account, "last_geo_lat", fmt::format("{}", *location.latitude));
  if (location.longitude)
    (void)db::upsert_setting(db, &ctx, account, "last_geo_lon", fmt::format("{}", *location.longitude));
  if (location.time_zone && !location.time_zone->empty())
    (void)db::upsert_setting(db, &ctx, account, "last_geo_tz", *location.time_zone);
  return location;
}

int64_t count_session_since_consolidation(db::Database& db, const RequestContext& ctx) {
  int64_t count = 1;
  if (auto stored = db::get_setting(db, &ctx, ctx.account_id, "sessions_since_consolidation")) {
    const std::string_view t = text::trim(*stored);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size() && value < INT64_MAX) count = value + 1;
  }
  (void)db::upsert_setting(db, &ctx, ctx.account_id, "sessions_since_consolidation", std::to_string(count));
  return count;
}

}  // namespace sivo::chat
