#include "chat/state/chat_lane_slots.h"

#include "chat/state/chat_state.h"
#include "chat/state/main_agent_model.h"
#include "db/settings_store.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::chat {

std::shared_ptr<ChatLaneSlots> chat_lane_slots(server::AppState& state) {
  return chat_state(state).lane_slots(state);
}

void set_chat_lane_slots(server::AppState& state, std::shared_ptr<ChatLaneSlots> slots) {
  chat_state(state).set_lane_slots(std::move(slots));
}

uint32_t plan_chat_slots(server::AppState& state) {
  auto slots = chat_lane_slots(state);
  lanes::ChatSlotInputs in;
  if (state.database) {
    in.chat_slots_effective =
        db::get_setting(*state.database, nullptr, kOwnerAccountId, "chat_slots_effective");
    in.chat_slots = db::get_setting(*state.database, nullptr, kOwnerAccountId, "chat_slots");
    // The slots are the device's, so the device owner's main agent decides: read on every plan,
    // so that no caller's missing answer turns a cloud-answered chat back into a local one.
    in.answered_in_cloud = chat_answered_in_cloud(*state.database, kOwnerAccountId);
  }
  if (slots->kv) {
    slots->kv->ensure_engine_slot_count(state.lanes->ports.main);
    in.engine_slot_count = slots->kv->engine_slot_count();
    in.engine_kv_unified = slots->kv->engine_kv_unified();
  }
  in.chat_port = state.lanes->ports.main;
  in.operator_port = state.lanes->ports.operator_lane;
  const lanes::LaneApiKeys* keys = &state.lanes->api_keys;
  in.sibling_healthy = [keys](uint16_t port) { return lanes::probe_lane_health(*keys, port); };
  return slots->plan.plan(in);
}

}  // namespace sivo::chat
