// The stable history cap: keeps a conversation's non-system history under a cap derived from the
// chat lane's per-slot window. Once the history passes the cap it is cut back to half the cap
// (not just below it), so the kept prefix stays the same for many turns and the engine's prompt
// cache keeps matching; the cuts go into the conversation's checkpoint and are replayed.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "chat/state/context_checkpoints.h"
#include "context/token_estimate.h"
#include "lanes/context_window.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

struct HistoryCapLimits {
  uint32_t cap = 0;
  uint32_t low_water = 0;
};
// From the slot reading (a positive reading is remembered in `remembered`, the last per-slot
// window the chat lane reported), the system block's tokens and the
// `chat_stable_history_cap_tokens` setting text. Without any slot size: 2048 and 1024.
HistoryCapLimits history_cap_limits(std::atomic<uint32_t>& remembered, std::optional<uint32_t> slot_reading,
                                    uint32_t block_tokens, const std::optional<std::string>& cap_setting);

struct HistoryCapInputs {
  int64_t conversation_id = 0;
  std::string model;
  std::optional<uint32_t> slot_reading;    // the chat lane's per-slot window, when it answered
  std::optional<std::string> cap_setting;  // `chat_stable_history_cap_tokens` of user 1
  // Where the node keeps the last slot reading; none: only this call's reading counts.
  std::atomic<uint32_t>* remembered_slot_size = nullptr;
};

// Changes `messages` in place; lists of fewer than 3 messages are left alone.
void apply_stable_history_cap(const HistoryCapInputs& in, context::MessageList& messages,
                              ContextCheckpointMap& checkpoints);
// The same with the conversation's record in hand: replays its cuts and adds the new ones.
void apply_stable_history_cap(const HistoryCapInputs& in, context::MessageList& messages,
                              ContextCheckpoint& checkpoint);

// For the running server: reads the chat lane's slots and the setting off the io threads,
// remembers the slot size in the state's chat values and replays and keeps the conversation's
// stored compaction record. A caller
// that keeps shared probes passes them (their short cache spares a slot read per turn); without
// them the slots are read afresh.
boost::asio::awaitable<void> apply_stable_history_cap(server::AppState& state, int64_t conversation_id,
                                                      std::string model, context::MessageList& messages,
                                                      lanes::BackendWindowProbes* probes = nullptr);

}  // namespace sivo::chat
