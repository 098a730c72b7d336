// Proactive messages as the UI receives them: the "sivo_proactive" event on the push channel, the
// recent-messages buffer, and the in-app notification. Each event names the account it belongs
// to, and the chat sessions forward it only to that account's pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

enum class ProactiveKind { greeting, return_hello, finished_job, reminder, todo_nudge, check_in, help };

// greeting, return_hello, finished_job, reminder, todo_nudge, check_in or help.
std::string_view proactive_kind_name(ProactiveKind kind);

struct ProactiveCandidate {
  std::string text;    // the reason handed to the writer
  std::string action;  // may be empty
  std::string key;     // for cool-downs
  ProactiveKind kind = ProactiveKind::check_in;
  int priority = 0;
};

// The recent buffer keeps at most this many events, none older than kRecentProactiveMs at the
// moment of the last delivery.
inline constexpr size_t kRecentProactiveEvents = 16;
inline constexpr int64_t kRecentProactiveMs = 45'000;

// UI listeners on the push channel: its receivers less the server's own (0 when none).
uint64_t ui_listener_count(const server::AppState& state);

// Publishes the message as a "sivo_proactive" event for `account_id`, keeps it in the recent
// buffer and queues an in-app notification. `now_ms`: Unix milliseconds of the delivery.
void deliver_proactive_message(server::AppState& state, int64_t account_id,
                               const ProactiveCandidate& candidate, const std::string& message,
                               int64_t now_ms);

// Queues an in-app notification of `kind` with `text`; the notification centre that lists them is
// not part of this node yet, so nothing is kept.
void push_notification(server::AppState& state, std::string_view kind, std::string_view text);

}  // namespace sivo::background
