#include "chat/session/idle_suggestions.h"

#include <nlohmann/json.hpp>
#include <string>

#include "chat/session/chat_session_services.h"

namespace sivo::chat {

using nlohmann::json;

bool idle_suggestion_allowed(const IdleSuggestionGate& gate) {
  if (!gate.proactive_enabled) return false;
  if (gate.session_turns != 0) return false;
  if (gate.quiet_for < kSessionIdlePeriod) return false;
  return gate.now_unix - gate.last_suggestion_unix >= kIdleSuggestionGapSecs;
}

namespace {

nlohmann::ordered_json suggestion(std::string text, const char* action, int priority) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["text"] = std::move(text);
  out["action"] = action;
  out["priority"] = priority;
  return out;
}

}  // namespace

nlohmann::ordered_json build_idle_suggestions(const std::optional<json>& scheduled_tasks,
                                              std::optional<size_t> todo_memories) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (scheduled_tasks && scheduled_tasks->is_array()) {
    size_t pending = 0;
    for (const json& task : *scheduled_tasks) {
      if (!task.is_object()) continue;
      auto status = task.find("status");
      const bool done = status != task.end() && status->is_string() && *status == "done";
      if (!done) ++pending;
    }
    if (pending > 0)
      list.push_back(suggestion(
          "You have " + std::to_string(pending) + " pending tasks that could be started", "show_todos", 2));
  }
  if (todo_memories && *todo_memories > 0)
    list.push_back(suggestion("Found " + std::to_string(*todo_memories) + " memory items related to todos",
                              "show_memory", 3));
  return list;
}

std::string proactive_event_text(const nlohmann::ordered_json& suggestions) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["type"] = "proactive";
  event["suggestions"] = suggestions;
  return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace sivo::chat
