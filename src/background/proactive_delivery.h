// Proactive messages as the UI receives them: the "sivo_proactive" event on the push channel, the
// recent-messages buffer, and the in-app notification. Each event names the account it belongs
// to, and the chat sessions forward it only to that account's pages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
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
// buffer and queues an in-app notification. `now_ms`: Unix milliseconds of the delivery. False
// when the event reached no listener (none connected, or the channel closed for the shutdown).
bool deliver_proactive_message(server::AppState& state, int64_t account_id,
                               const ProactiveCandidate& candidate, const std::string& message,
                               int64_t now_ms);

// The goal sentence the writer is given for a kind.
std::string_view proactive_goal(ProactiveKind kind);

// What is said when no model words the message: a reminder is its own text behind "⏰ "; every
// other kind has nothing to say.
std::string fallback_proactive_message(const ProactiveCandidate& candidate);

// A model's reply as a message, or nothing when it is unusable: trimmed and stripped of
// surrounding double quotes; refused when empty, over 600 bytes, with fewer than 3 characters that
// are not white space, or when it speaks as a machine or about itself ("as an ai", a tool call,
// "i'm all good" and the like).
std::optional<std::string> clean_proactive_reply(std::string_view reply);

// Words the candidate as one short message on the local model at `port` (a background call: it
// yields to the user's own turns); port 0, a declined or failed call, or an unusable reply gives
// the fallback. `language`: the account's language setting (may be empty).
boost::asio::awaitable<std::string> generate_proactive_message(server::AppState& state,
                                                               const ProactiveCandidate& candidate,
                                                               std::string language, uint16_t port);

}  // namespace sivo::background
