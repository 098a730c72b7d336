// The phone's native interaction policy: which local model tier to run, which media it may make
// and how large, what it may do while hidden and how often it may wake, as a pure function of the
// condition the phone reports in its query parameters.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "server/presence.h"

namespace sivo::api::device {

// The policy document for a request's raw query string (percent-encoded, without "?").
nlohmann::json build_phone_interaction_policy(std::string_view query);

// The presence record a policy document stands for, stamped `now_unix_secs`.
server::PhonePresenceState presence_from_policy(const nlohmann::json& policy, uint64_t now_unix_secs);

}  // namespace sivo::api::device
