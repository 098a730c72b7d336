#include "background/proactive_delivery.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "server/app_state.h"

namespace sivo::background {

std::string_view proactive_kind_name(ProactiveKind kind) {
  switch (kind) {
    case ProactiveKind::greeting:
      return "greeting";
    case ProactiveKind::return_hello:
      return "return_hello";
    case ProactiveKind::finished_job:
      return "finished_job";
    case ProactiveKind::reminder:
      return "reminder";
    case ProactiveKind::todo_nudge:
      return "todo_nudge";
    case ProactiveKind::check_in:
      return "check_in";
    case ProactiveKind::help:
      return "help";
  }
  return "check_in";
}

uint64_t ui_listener_count(const server::AppState& state) {
  const uint64_t all = state.app_events.receiver_count();
  const uint64_t own = state.app_event_internal_receivers.load();
  return all > own ? all - own : 0;
}

void deliver_proactive_message(server::AppState& state, int64_t account_id,
                               const ProactiveCandidate& candidate, const std::string& message,
                               int64_t now_ms) {
  const uint64_t seq = state.notification_seq.fetch_add(1) + 1;
  // Keys in ascending order; `account_id` tells the sessions whose page the message is for.
  const nlohmann::json event{{"account_id", account_id},
                             {"action", candidate.action},
                             {"id", std::to_string(now_ms) + "-" + std::to_string(seq)},
                             {"kind", proactive_kind_name(candidate.kind)},
                             {"message", message},
                             {"seq", seq},
                             {"ts", now_ms / 1000},
                             {"ts_ms", now_ms},
                             {"type", "sivo_proactive"},
                             {"urgency", candidate.priority}};
  std::string text = dump_json(event);
  state.recent_proactive_events.write([&](std::deque<std::pair<int64_t, std::string>>& recent) {
    recent.emplace_back(now_ms, text);
    while (recent.size() > kRecentProactiveEvents) recent.pop_front();
    while (!recent.empty() && now_ms - recent.front().first > kRecentProactiveMs) recent.pop_front();
  });
  (void)state.app_events.send(event);
  push_notification(state, "sivo_proactive", message);
}

void push_notification(server::AppState&, std::string_view, std::string_view) {}

}  // namespace sivo::background
