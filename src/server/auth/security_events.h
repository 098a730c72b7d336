// The device's security event list: failed and blocked sign-ins and similar, kept under the
// device-wide settings key `security_events` for the owner to review.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/database.h"

namespace sivo::server::auth {

inline constexpr size_t kSecurityEventDetailChars = 300;
inline constexpr size_t kSecurityEventsKept = 200;

// Appends {ts, kind, detail} (detail cut to 300 characters) to the stored list, keeping the newest
// 200. A missing or unreadable list counts as empty; a failed write is ignored.
void record_security_event(db::Database& db, std::string_view kind, std::string_view detail,
                           int64_t now_unix_seconds);

}  // namespace sivo::server::auth
