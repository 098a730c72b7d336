// The in-flight chat turn registry: which chat turns are running, which of them a remote provider
// answers, and which still wait for the first word of their answer, so that background model work
// can stand aside for a waiting person. Also the front-desk activity stamp and the counts of turns
// that found the chat lane ready or not. One registry per node, held by its ChatTurnState.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/env.h"
#include "core/time.h"
#include "lanes/lane_readiness.h"
#include "lanes/work_admission.h"

namespace sivo::chat {

class InflightTurnRegistry;

// One running turn, shared by the turn and the registry. Each flag changes at most once.
class TurnHandle {
 public:
  bool provider() const;
  bool awaiting_first_token() const;

 private:
  friend class InflightTurnRegistry;
  mutable std::mutex provider_mutex_;
  bool provider_ = false;
  mutable std::mutex awaiting_mutex_;
  bool awaiting_first_token_ = true;
};

// Keeps a turn registered; dropping it unregisters the turn on every path (end, error, cancel,
// dropped connection).
class InflightTurnGuard {
 public:
  InflightTurnGuard(InflightTurnGuard&& other) noexcept;
  InflightTurnGuard& operator=(InflightTurnGuard&&) = delete;
  InflightTurnGuard(const InflightTurnGuard&) = delete;
  InflightTurnGuard& operator=(const InflightTurnGuard&) = delete;
  ~InflightTurnGuard();

  const std::shared_ptr<TurnHandle>& handle() const { return handle_; }

 private:
  friend class InflightTurnRegistry;
  InflightTurnGuard(InflightTurnRegistry& registry, std::shared_ptr<TurnHandle> handle)
      : registry_(&registry), handle_(std::move(handle)) {}
  InflightTurnRegistry* registry_;
  std::shared_ptr<TurnHandle> handle_;
};

class InflightTurnRegistry {
 public:
  explicit InflightTurnRegistry(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
  InflightTurnRegistry(const InflightTurnRegistry&) = delete;
  InflightTurnRegistry& operator=(const InflightTurnRegistry&) = delete;

  // Counts the turn, stamps the front desk and appends a handle (local, awaiting its first word).
  [[nodiscard]] InflightTurnGuard register_inflight_chat_turn();
  // Stamps frontdesk_last_ms with the current Unix time and counts one front-desk activity.
  void note_frontdesk_turn();
  // The readiness of the lane on `port`, counted as arrived ready or not ready.
  lanes::LaneReadiness note_turn_lane_readiness(uint16_t port, const lanes::LaneReadinessMap& map,
                                                const Env& env = ProcessEnv::instance());

  // Clears the awaiting flag of the newest turn still awaiting its first word (none changed when no
  // turn waits): the first answer frame of some turn has been shown.
  void clear_newest_awaiting_first_token();
  // Sets the provider flag of the newest turn that is not yet a provider turn.
  void mark_newest_turn_provider();

  int32_t inflight_count() const { return inflight_count_.load(); }
  uint64_t frontdesk_last_ms() const { return frontdesk_last_ms_.load(std::memory_order_relaxed); }
  uint64_t frontdesk_turns() const { return frontdesk_turns_.load(); }
  uint64_t turns_arrived_ready() const { return turns_arrived_ready_.load(); }
  uint64_t turns_arrived_not_ready() const { return turns_arrived_not_ready_.load(); }
  // The running turns, oldest first, as the background-work admission reads them.
  std::vector<lanes::InflightTurn> inflight_turns() const;
  // The counter behind the turn clocks' ids: 0 for the first clock of the process.
  uint64_t take_turn_number() { return turn_number_.fetch_add(1); }

 private:
  friend class InflightTurnGuard;
  void unregister(const std::shared_ptr<TurnHandle>& handle);
  uint64_t now_unix_ms() const;

  const Clock& clock_;
  std::atomic<int32_t> inflight_count_{0};
  mutable std::mutex list_mutex_;
  std::vector<std::shared_ptr<TurnHandle>> list_;  // oldest first
  std::atomic<uint64_t> frontdesk_last_ms_{0};
  std::atomic<uint64_t> frontdesk_turns_{0};
  std::atomic<uint64_t> turns_arrived_ready_{0};
  std::atomic<uint64_t> turns_arrived_not_ready_{0};
  std::atomic<uint64_t> turn_number_{0};
};

}  // namespace sivo::chat
