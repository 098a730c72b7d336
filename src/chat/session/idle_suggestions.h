// Idle suggestions: when a fresh session has sat quiet through its idle period, it may offer a few
// things the person could pick up (pending scheduled tasks, to-do memories), at most once per gap
// in the whole process and only while the proactive help switch is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sivo::chat {

struct IdleSuggestionGate {
  bool proactive_enabled = false;
  uint32_t session_turns = 0;
  std::chrono::steady_clock::duration quiet_for{};  // since the session's last text frame
  int64_t now_unix = 0;
  int64_t last_suggestion_unix = 0;  // 0: never
};

// Whether a suggestion may be looked for now.
bool idle_suggestion_allowed(const IdleSuggestionGate& gate);

// The suggestions of one round, in order: the pending tasks (tasks whose `status` is not "done";
// none when the list could not be read) and the to-do memories found (none when the search failed).
// Empty when there is nothing to offer.
// Each suggestion keeps its members in the order the client reads them: text, action, priority.
nlohmann::ordered_json build_idle_suggestions(const std::optional<nlohmann::json>& scheduled_tasks,
                                              std::optional<size_t> todo_memories);

// {"type":"proactive","suggestions": [...]} as sent.
std::string proactive_event_text(const nlohmann::ordered_json& suggestions);

}  // namespace sivo::chat
