#include "chat/sse/chat_lane_slots.h"

#include <mutex>

#include "db/settings_store.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ChatLaneSlots>& slots_slot() {
  static std::shared_ptr<ChatLaneSlots> s;
  return s;
}

}  // namespace

std::shared_ptr<ChatLaneSlots> chat_lane_slots(server::AppState& state) {
  std::lock_guard lock(slots_mutex());
  auto& slot = slots_slot();
  if (!slot) {
    std::shared_ptr<lanes::KvSlotPersistence> kv;
    if (auto supervisor = lanes::lane_supervisor()) {
      lanes::KvSlotConfig config;
      config.slot_dir = supervisor->config().data_dir / "kv-slots";
      config.client = state.http_client.get();
      config.readiness = &state.lanes->readiness;
      kv = std::make_shared<lanes::KvSlotPersistence>(std::move(config));
    }
    slot = std::make_shared<ChatLaneSlots>(std::move(kv), *state.http_client);
  }
  return slot;
}

void set_chat_lane_slots(std::shared_ptr<ChatLaneSlots> slots) {
  std::lock_guard lock(slots_mutex());
  slots_slot() = std::move(slots);
}

void reset_chat_lane_slots_for_tests() { set_chat_lane_slots(nullptr); }

uint32_t plan_chat_slots(server::AppState& state, bool answered_in_cloud) {
  auto slots = chat_lane_slots(state);
  lanes::ChatSlotInputs in;
  if (state.database) {
    in.chat_slots_effective =
        db::get_setting(*state.database, nullptr, kOwnerAccountId, "chat_slots_effective");
    in.chat_slots = db::get_setting(*state.database, nullptr, kOwnerAccountId, "chat_slots");
  }
  if (slots->kv) {
    slots->kv->ensure_engine_slot_count(state.main_lane_port);
    in.engine_slot_count = slots->kv->engine_slot_count();
    in.engine_kv_unified = slots->kv->engine_kv_unified();
  }
  in.chat_port = state.main_lane_port;
  in.operator_port = state.operator_lane_port;
  in.answered_in_cloud = answered_in_cloud;
  in.sibling_healthy = [](uint16_t port) { return lanes::probe_lane_health(port); };
  return slots->plan.plan(in);
}

}  // namespace sivo::chat
