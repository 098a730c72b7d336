#include "chat/state/inflight_turns.h"

#include <algorithm>

namespace sivo::chat {

bool TurnHandle::provider() const {
  std::lock_guard lock(provider_mutex_);
  return provider_;
}

bool TurnHandle::awaiting_first_token() const {
  std::lock_guard lock(awaiting_mutex_);
  return awaiting_first_token_;
}

InflightTurnGuard::InflightTurnGuard(InflightTurnGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), handle_(std::move(other.handle_)) {}

InflightTurnGuard::~InflightTurnGuard() {
  if (registry_ && handle_) registry_->unregister(handle_);
}

uint64_t InflightTurnRegistry::now_unix_ms() const {
  return static_cast<uint64_t>(std::max<int64_t>(0, unix_millis(clock_.system_now())));
}

InflightTurnGuard InflightTurnRegistry::register_inflight_chat_turn() {
  inflight_count_.fetch_add(1);
  note_frontdesk_turn();
  auto handle = std::make_shared<TurnHandle>();
  {
    std::lock_guard lock(list_mutex_);
    list_.push_back(handle);
  }
  return InflightTurnGuard(*this, std::move(handle));
}

void InflightTurnRegistry::unregister(const std::shared_ptr<TurnHandle>& handle) {
  inflight_count_.fetch_sub(1);
  {
    std::lock_guard lock(list_mutex_);
    // By identity: two turns with equal flags are still two turns.
    auto it = std::find(list_.begin(), list_.end(), handle);
    if (it != list_.end()) list_.erase(it);
  }
  frontdesk_last_ms_.store(now_unix_ms(), std::memory_order_relaxed);
}

void InflightTurnRegistry::note_frontdesk_turn() {
  frontdesk_last_ms_.store(now_unix_ms(), std::memory_order_relaxed);
  frontdesk_turns_.fetch_add(1);
}

lanes::LaneReadiness InflightTurnRegistry::note_turn_lane_readiness(uint16_t port,
                                                                    const lanes::LaneReadinessMap& map,
                                                                    const Env& env) {
  lanes::LaneReadiness readiness =
      lanes::classify_lane_readiness(map.lookup(port), now_unix_ms(), lanes::lane_ready_ttl_ms(env));
  if (readiness.state == lanes::LaneReadinessState::ready)
    turns_arrived_ready_.fetch_add(1);
  else
    turns_arrived_not_ready_.fetch_add(1);
  return readiness;
}

void InflightTurnRegistry::clear_newest_awaiting_first_token() {
  std::lock_guard lock(list_mutex_);
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    std::lock_guard flag((*it)->awaiting_mutex_);
    if ((*it)->awaiting_first_token_) {
      (*it)->awaiting_first_token_ = false;
      return;
    }
  }
}

void InflightTurnRegistry::mark_newest_turn_provider() {
  std::lock_guard lock(list_mutex_);
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    std::lock_guard flag((*it)->provider_mutex_);
    if (!(*it)->provider_) {
      (*it)->provider_ = true;
      return;
    }
  }
}

std::vector<lanes::InflightTurn> InflightTurnRegistry::inflight_turns() const {
  std::vector<lanes::InflightTurn> out;
  // A turn counts itself before it joins the list and stops counting just before it leaves: with
  // a count of none the list holds at most a turn that is ending, left out as it would be a moment
  // later. The health report asks on every request, mostly with no turn under way, and the lock is
  // shared by every io thread and turn.
  if (inflight_count_.load() == 0) return out;
  std::lock_guard lock(list_mutex_);
  out.reserve(list_.size());
  for (const auto& handle : list_) {
    lanes::InflightTurn turn;
    turn.backend = handle->provider() ? lanes::ModelBackend::provider : lanes::ModelBackend::local_engine;
    turn.awaiting_first_token = handle->awaiting_first_token();
    out.push_back(turn);
  }
  return out;
}

}  // namespace sivo::chat
