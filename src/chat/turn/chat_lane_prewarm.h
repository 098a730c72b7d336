// The chat-lane prewarm: while the person looks at a conversation, the chat lane (the local
// llama-server that answers chat) prefills that conversation's prompt prefix into the KV slot its
// next message will use, so that message only has to prefill its own words. Started detached for
// each "prewarm" frame of a chat socket; it stands down whenever a chat turn is in flight, the lane
// is down or busy, or the lane has a single slot (a prefill there would queue in front of the
// message it was meant to speed up). Its only visible effects are the warm slot and one log line.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "chat/turn/off_io.h"
#include "core/http_client.h"
#include "core/time.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// Stands in the place of the next user message when the lane renders its template; the text
// before it is the exact prefix the next turn's prompt starts with.
inline constexpr std::string_view kPrewarmCutMarker = "\x01SIVO_PREWARM_CUT\x01";

// What the prewarm reads and calls; the node's values come from chat_prewarm_reach.
struct ChatPrewarmReach {
  HttpClient* http = nullptr;
  uint16_t port = 0;                             // the chat lane's loopback port
  // The node's lane keys, sent with the lane's health and slot probes; none: the lane counts as
  // not serving.
  const lanes::LaneApiKeys* api_keys = nullptr;
  lanes::EngineTurnGates* gates = nullptr;       // the node's engine gates; none: no gate
  std::function<int32_t()> inflight_turns;       // chat turns in flight on the node
  std::function<uint32_t()> slot_count;          // the chat lane's slot plan (blocking)
  // The conversation a KV slot was last handed to; none when no owner is known or kept.
  std::function<std::optional<int64_t>(int32_t)> slot_owner;
  // Set once the single-slot notice was printed; lives as long as the node.
  std::atomic<bool>* single_slot_noted = nullptr;
  // Runs a blocking step on the node's blocking pool; none: inline.
  BlockingSteps off_io;
  const Clock* clock = &SystemClock::instance();
  // How long a prefill after a turn keeps looking at a lane that is not ready yet.
  std::chrono::milliseconds after_turn_patience{2000};
};

// Why a prefill runs. `viewed`: the person opened a conversation (a "prewarm" frame); it stands down
// on a one-slot lane. `after_turn`: a turn on the chat lane has just ended and the conversation's next
// prompt no longer matches the slot (its history was cut, or the answer was continued in several
// calls); the same conversation's next message needs this prefill anyway, so it runs on a one-slot
// lane too, counts the turn that just ended as gone, and still never waits in front of a turn; once
// its slot has been handed to another conversation (a new conversation's turn began as this one
// ended) it stands down, since it would put the old conversation back into the slot that turn reads.
// `this_turn`: a turn has just been admitted and its answer's prompt (the messages, ending with the
// turn's own message) is prefilled on the conversation's slot while the turn's decision reads run,
// so the answer that follows them only reads what they added; it counts that turn as its own,
// stands down on a one-slot lane (the turn's reads would take that slot in turn), waits for the
// conversation's slot whatever the lane's other slots do, and leaves the queue as soon as another
// turn starts.
enum class PrewarmOccasion { viewed, after_turn, this_turn };

// One prewarm of `conversation_id` with the message list the session holds for it (system prompt
// and history, or the system prompt alone).
boost::asio::awaitable<void> run_chat_prewarm(int64_t conversation_id, std::vector<nlohmann::json> messages,
                                              ChatPrewarmReach reach,
                                              PrewarmOccasion occasion = PrewarmOccasion::viewed);

// The node's reach: its chat lane port and keys, its HTTP client, its in-flight turn count, slot
// plan and probes, its blocking pool and its once-per-node notice flag.
ChatPrewarmReach chat_prewarm_reach(server::AppState& state);

}  // namespace sivo::chat
