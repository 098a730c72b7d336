// Intent routing: one canonical intent for a chat request (chat, operator work, an image or video
// to make, web research, a settings change, a model switch, memory...), read by a small local model
// with a confidence and the details a router needs. It never blocks a turn: every failure answers
// "chat" from a conservative fallback.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/decide/bounded_read.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr double kIntentCountsAt = 0.72;

// The system texts of the two reads.
std::string_view intent_prompt();
std::string_view media_intent_prompt();

// {"intent": "chat", "confidence": 0, "source": "server_conservative_fallback", "reason": reason}.
nlohmann::json intent_fallback(std::string_view reason);

// The canonical intent of an object's "intent" member or of a bare string; none when unknown.
std::optional<std::string> normalize_intent_label(const nlohmann::json& value);

// An object's "confidence" between 0 and 1 (numbers, numeric texts and percentages, a few words).
double read_intent_confidence(const nlohmann::json& object);

// A classifier's reply as a JSON object: the whole text, a fenced block, the first balanced
// object, or a bare label; none when nothing reads.
std::optional<nlohmann::json> parse_intent_reply(std::string_view reply);

// Turns a classifier's object into the intent record in place (and logs the verdict).
void normalize_intent_record(nlohmann::json& record);

struct IntentServices {
  SemanticReader read;
  const Clock* clock = &SystemClock::instance();
  uint16_t chat_port = 0;
  std::atomic<int64_t>* last_read_secs = nullptr;  // when a request was last classified
};

// The intent record of {"text", "surface", "debug_raw"}; never fails.
boost::asio::awaitable<nlohmann::json> classify_message_intent(const IntentServices& services,
                                                              const nlohmann::json& input);

// The same with the node's reads, clock and chat lane.
boost::asio::awaitable<nlohmann::json> classify_message_intent(server::AppState& state, const nlohmann::json& input);

}  // namespace sivo::chat
