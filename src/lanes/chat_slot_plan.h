// The chat slot plan: how many slots the chat lane has for conversations, and whether small
// decision reads may run on the chat lane - pinned to its last slot (borrowing it costs that
// slot's cached prefix) or on any slot when a cloud provider answers the conversation (the local
// engine then holds no prefix worth protecting). The two decision values are published for the
// decision reads; the last plan wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sivo::lanes {

inline constexpr uint32_t kNoDecisionSlot = 4294967295u;

// What one plan reads; the caller gathers it (settings, the KV-slot store, the lane ports).
struct ChatSlotInputs {
  std::optional<std::string> chat_slots_effective;  // settings of the device (user 1)
  std::optional<std::string> chat_slots;
  uint32_t engine_slot_count = 0;
  bool engine_kv_unified = false;
  uint16_t chat_port = 0;
  uint16_t operator_port = 0;
  bool answered_in_cloud = false;
  // Health of the sibling engine on the operator port; asked only when that port differs.
  std::function<bool(uint16_t)> sibling_healthy;
};

class ChatSlotPlan {
 public:
  // The number of chat slots, at least 1; updates the decision values.
  uint32_t plan(const ChatSlotInputs& in);
  uint32_t decision_slot_id() const { return decision_slot_id_.load(); }
  bool decisions_on_chat_lane() const { return decisions_on_chat_lane_.load(); }

 private:
  std::atomic<uint32_t> decision_slot_id_{kNoDecisionSlot};
  std::atomic<bool> decisions_on_chat_lane_{false};
  std::atomic<bool> logged_unified_{false};
  std::atomic<bool> logged_cloud_{false};
};

}  // namespace sivo::lanes
