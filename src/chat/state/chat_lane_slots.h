// The chat lane's KV-slot records of one node: the KV-slot store (which conversation each slot
// holds, snapshot saves and restores), the chat slot plan, and the cached backend window probes
// of the turn window. The node's chat state holds them (chat_state.h), created on first use from
// the lane supervisor's data folder and that state's HTTP client and lane keys; tests install
// their own.
#pragma once

#include <cstdint>
#include <memory>

#include "lanes/chat_slot_plan.h"
#include "lanes/context_window.h"
#include "lanes/kv_slot_persistence.h"
#include "lanes/lane_api_keys.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

struct ChatLaneSlots {
  // `keys`: the node's lane keys, sent with the window probes' questions to its lanes.
  ChatLaneSlots(std::shared_ptr<lanes::KvSlotPersistence> kv_store, HttpClient& http,
                const lanes::LaneApiKeys* keys)
      : kv(std::move(kv_store)),
        window_probes(http, http.clock(), {lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end()}, keys) {}
  std::shared_ptr<lanes::KvSlotPersistence> kv;  // none without a data folder: no slot moves
  lanes::ChatSlotPlan plan;
  lanes::BackendWindowProbes window_probes;
};

// The state's records, created on first use.
std::shared_ptr<ChatLaneSlots> chat_lane_slots(server::AppState& state);
void set_chat_lane_slots(server::AppState& state, std::shared_ptr<ChatLaneSlots> slots);

// The chat lane's slot count under the current settings (`chat_slots_effective`, `chat_slots`)
// and what the engine reports; at least 1. Decisions use every slot while the owner's main agent
// answers chat in the cloud (`chat_answered_in_cloud`). Blocking.
uint32_t plan_chat_slots(server::AppState& state);

}  // namespace sivo::chat
