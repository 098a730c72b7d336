#include "chat/state/chat_state.h"

#include <algorithm>
#include <utility>

#include "chat/state/chat_lane_slots.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"
#include "server/task_runner.h"

namespace sivo::chat {

std::shared_ptr<ChatLaneSlots> ChatState::lane_slots(server::AppState& state) {
  std::lock_guard lock(mutex_);
  if (!lane_slots_) {
    std::shared_ptr<lanes::KvSlotPersistence> kv;
    if (auto supervisor = state.lanes->supervisor.get()) {
      lanes::KvSlotConfig config;
      config.slot_dir = supervisor->config().data_dir / "kv-slots";
      config.client = state.http_client.get();
      config.readiness = &state.lanes->readiness;
      config.turn_gates = &state.lanes->turn_gates;
      config.api_keys = &state.lanes->api_keys;
      config.engine_kv_unified = &state.lanes->engine_kv_unified;
      kv = std::make_shared<lanes::KvSlotPersistence>(std::move(config));
    }
    lane_slots_ = std::make_shared<ChatLaneSlots>(std::move(kv), *state.http_client, &state.lanes->api_keys);
  }
  return lane_slots_;
}

void ChatState::set_lane_slots(std::shared_ptr<ChatLaneSlots> slots) {
  std::lock_guard lock(mutex_);
  lane_slots_ = std::move(slots);
}

std::shared_ptr<lanes::WorkAdmission> ChatState::work_admission(server::AppState& state) {
  std::lock_guard lock(mutex_);
  if (!work_admission_) {
    lanes::WorkAdmissionConfig config;
    config.readiness = &state.lanes->readiness;
    config.api_keys = &state.lanes->api_keys;
    config.turn_gates = &state.lanes->turn_gates;
    config.inflight_turns = [turns = turns] { return turns->inflight.inflight_turns(); };
    config.frontdesk_stamp = [turns = turns] { return turns->inflight.frontdesk_last_ms(); };
    config.find_ollama_fallback = find_ollama_fallback_;
    work_admission_ = std::make_shared<lanes::WorkAdmission>(std::move(config));
    work_admission_->engine_port = state.lanes->ports.main;
  }
  return work_admission_;
}

void ChatState::set_ollama_fallback(std::function<std::optional<std::pair<uint16_t, std::string>>()> find) {
  std::lock_guard lock(mutex_);
  find_ollama_fallback_ = std::move(find);
}

void ChatState::ask_for_memory_filing(int64_t account_id) {
  std::lock_guard lock(mutex_);
  if (std::find(filing_requests_.begin(), filing_requests_.end(), account_id) == filing_requests_.end())
    filing_requests_.push_back(account_id);
}

std::vector<int64_t> ChatState::take_memory_filing_requests() {
  std::lock_guard lock(mutex_);
  return std::exchange(filing_requests_, {});
}

ChatState& chat_state(server::AppState& state) {
  // Once made, the chat state stays for the life of the node: after the first call a shared read
  // finds it, so callers on every io thread (the health report asks on each request) do not queue
  // behind one another's exclusive lock.
  if (ChatState* made = state.chat.read([](const std::shared_ptr<ChatState>& held) { return held.get(); }))
    return *made;
  return *state.chat.write([](std::shared_ptr<ChatState>& held) {
    if (!held) held = std::make_shared<ChatState>();
    return held;
  });
}

void ask_for_memory_filing(server::AppState& state, int64_t account_id) {
  chat_state(state).ask_for_memory_filing(account_id);
  if (!state.tasks) return;
  if (const std::shared_ptr<server::TaskScope> task = state.tasks->scope(kMemoryFilingTask)) task->wake();
}

}  // namespace sivo::chat
