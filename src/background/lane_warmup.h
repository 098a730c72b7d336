// The main lane's warm-ups after a start, so the first chat message does not pay for cold caches:
// the prefix cache warm-up sends the two system prompts chat turns begin with (the engine's prompt
// cache then holds them), and the preamble warm renders the chat system prefix exactly as the
// model's chat template will, then restores its KV cache from a snapshot file or prefills it and
// saves one for the next start. Each runs once per start; the preamble warm gives way to a user
// message that is waiting.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/token_estimate.h"
#include "core/http_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"
#include "server/task_runner.h"

namespace sivo::lanes {
class KvSlotPersistence;
}

namespace sivo::background {

inline constexpr int kPrefixWarmHealthPolls = 400;
inline constexpr std::chrono::milliseconds kPrefixWarmPollPause{250};
inline constexpr int kPreambleLaneWaits = 600;
// How often the preamble's prefill starts before the person's messages, which each take the slot
// from it, leave it skipped for the launch.
inline constexpr int kWarmPrefillAttempts = 3;

// "base-{model tag}-{prefix hash}.bin": the tag is `active_model` ("model" when unset) keeping only
// ASCII letters, digits, '-' and '.'; the hash is SipHash-1-3 (zero keys) of the prefix bytes and
// one 0xFF byte, in lower-case hex without leading zeros. Another model or prompt names another file.
std::string preamble_snapshot_name(const std::optional<std::string>& active_model, std::string_view prefix);

// The user text the template is rendered with: "SIVO_WARM_CUT" between two U+0001 characters.
std::string_view preamble_cut_marker();
// The rendered prompt before the cut marker, from the template route's answer; none when the
// answer is not JSON, has no "prompt" text or lacks the marker.
std::optional<std::string> prefix_before_cut(std::string_view answer_body);

// A snapshot that saved `saved` tokens is kept when it holds the `exact` tokens the prefill read
// (or one more, the token the engine sampled); without that count, when about `expected` were due
// and nothing was expected or saved + saved/4 reaches it. Anything else means other work used the
// slot between the prefill and the save.
bool snapshot_size_believable(uint64_t saved, uint64_t expected, std::optional<uint64_t> exact = std::nullopt);
// The prompt tokens a prefill's answer says the slot holds: "tokens_evaluated", else the timings'
// read and cached counts; none when the answer gives neither.
std::optional<uint64_t> prefilled_tokens(std::string_view answer_body);

// The system prompt the warm renders and whether it is the compact form.
struct WarmSystemPrompt {
  std::string text;
  bool compact = false;
};

// What the warm-ups need of the node. The node's set-up reads each from the application state;
// a test hands in a stand-in lane.
struct LaneWarmupSetup {
  HttpClient* http = nullptr;
  const lanes::LaneApiKeys* keys = nullptr;
  uint16_t port = 0;
  // The node's engine gates: completions and slot actions take their turn on the port's engine.
  lanes::EngineTurnGates* gates = nullptr;
  std::function<boost::asio::awaitable<WarmSystemPrompt>()> chat_system_prompt;
  // The short persona a light turn's list leads with (a new conversation's short first message on
  // the chat socket).
  std::function<boost::asio::awaitable<std::string>()> light_system_prompt;
  // The fixed identity prompt of the streamed chat.
  std::string identity_prompt;
  std::function<std::optional<std::string>()> active_model;
  // A user message is waiting (the node: a chat turn is running or the chat socket's priority
  // deadline lies ahead): the warm-ups stand aside.
  std::function<bool()> user_message_waiting;
  // The preamble warm has ended (the node: its task returned). The prefix-cache warm-up waits for
  // it: on a lane with one slot its prompts, sent between the preamble's prefill and its save,
  // would replace the prefix the save is to write.
  std::function<bool()> preamble_settled;
  // The chat lane's planned slot count.
  std::function<uint32_t()> chat_slots;
  // The node's slot records (none without a data folder: nothing is recorded or pruned).
  lanes::KvSlotPersistence* kv = nullptr;
  // Set after a restore or a successful prefill.
  std::atomic<bool>* preamble_warm = nullptr;
  // Where the prompts the prefix-cache warm-up sends are kept with the token counts the lane's
  // tokenizer gives them (the node: its measured-block cache, which the chat turn's fit reads);
  // none: nothing is measured.
  context::MeasuredBlockCache* measured_blocks = nullptr;
  // How often the first prefill looks for a waiting user message.
  std::chrono::milliseconds yield_check{500};
};

// The slot the warm uses: 0 with fewer than three chat slots, else 1 (the slot conversation 1 is
// pinned to).
uint32_t preamble_warm_slot(uint32_t chat_slots);

// Polls the lane's health (400 tries, 250 ms apart), waits for the preamble warm to end, then sends
// the compact chat system prompt and the identity prompt with a one-character user message and no
// tokens to write; each prompt the lane took is then counted by the lane's tokenizer and kept as a
// measured block.
boost::asio::awaitable<void> warm_prefix_cache(const LaneWarmupSetup& setup, server::TaskScope& scope);

// The preamble warm: wait for the lane; then for the full chat system prompt and for the light
// persona, each put into a message list by the turns' own builder, render the prefix, restore its
// snapshot or prefill and save it, and offer it to new conversations of its kind. A waiting user
// message goes first: the prefill starts once it is answered (again after each message that
// takes the slot from it, up to kWarmPrefillAttempts starts).
boost::asio::awaitable<void> warm_preamble(const LaneWarmupSetup& setup, server::TaskScope& scope);

// The node's set-up: the main lane, the owner's chat system prompt, the device's active model.
LaneWarmupSetup node_lane_warmup_setup(const std::shared_ptr<server::AppState>& state);

// The task bodies the node runs once after it starts listening.
boost::asio::awaitable<void> run_prefix_cache_warmup(std::shared_ptr<server::AppState> state,
                                                     server::TaskScope& scope);
boost::asio::awaitable<void> run_preamble_warm(std::shared_ptr<server::AppState> state,
                                               server::TaskScope& scope);

}  // namespace sivo::background
