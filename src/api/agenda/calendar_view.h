// The calendar view: the account's scheduled tasks (one-time tasks as dated events, repeating
// ones as recurring entries) and its active goals, as one list computed on each request.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace sivo::api::agenda {

// The events of the task views (`list_scheduled_tasks`) and the stored `goals` text, in the
// machine's local time zone: {"count": n, "events": [...]}.
nlohmann::json calendar_events(const nlohmann::json& tasks, std::string_view goals_text);

}  // namespace sivo::api::agenda
