#include "server/auth/security_events.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::server::auth {

void record_security_event(db::Database& db, std::string_view kind, std::string_view detail,
                           int64_t now_unix_seconds) {
  nlohmann::json events = nlohmann::json::array();
  if (auto stored = db::get_setting(db, nullptr, kOwnerAccountId, "security_events")) {
    if (auto parsed = parse_json(*stored); parsed && parsed->is_array()) events = std::move(*parsed);
  }
  events.push_back({{"ts", now_unix_seconds},
                    {"kind", std::string(kind)},
                    {"detail", text::utf8_prefix_chars(detail, kSecurityEventDetailChars)}});
  if (events.size() > kSecurityEventsKept)
    events.erase(events.begin(),
                 events.begin() + static_cast<std::ptrdiff_t>(events.size() - kSecurityEventsKept));
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "security_events", dump_json(events));
}

}  // namespace sivo::server::auth
