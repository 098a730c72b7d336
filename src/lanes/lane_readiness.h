// What the system knows about the model server on each lane port: whether the app is bringing it
// up, when a token last came out of it and how fast, which model/backend/slots it runs, and why it
// last stopped being usable; the four readiness states derived from that and their JSON.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/env.h"

namespace sivo::lanes {

struct LaneTokenMeasurement {
  std::optional<double> thermal_c;
  std::optional<uint64_t> memory_headroom_mb;
  uint64_t first_token_ms = 0;
  uint64_t measured_at_ms = 0;
};

struct LaneReadinessRecord {
  std::optional<uint64_t> launch_started_ms;
  std::optional<uint64_t> last_loss_at_ms;
  std::optional<uint64_t> ready_at_ms;
  std::optional<LaneTokenMeasurement> measurement;
  std::optional<std::string> model;
  std::optional<std::string> engine_instance;
  std::optional<std::string> backend;
  std::optional<std::string> last_loss;
  std::optional<uint32_t> slots;
  std::optional<uint32_t> context_window;
  uint16_t port = 0;
};

enum class LaneReadinessState { ready, warming, cold, unproven };

struct LaneReadiness {
  LaneReadinessState state = LaneReadinessState::cold;
  std::optional<LaneReadinessRecord> record;  // ready, unproven
  uint64_t measurement_age_ms = 0;            // ready
  std::optional<std::string> model;           // warming
  uint64_t warming_ms = 0;                    // warming
  std::string why;                            // cold, unproven
};

// One node's per-port records (its lane state owns them) behind a readers-writer lock.
class LaneReadinessMap {
 public:
  // The port's record, from the same copy records() answers with.
  std::optional<LaneReadinessRecord> lookup(uint16_t port) const;
  // One update under the write lock; the record is created empty when missing.
  void update(uint16_t port, const std::function<void(LaneReadinessRecord&)>& change);
  // Every record, in port order, as this thread last copied them: the map's lock is taken only
  // when the map has changed since. The health report reads them on every request from every io
  // thread, and a read lock writes the lock's word each time, which went back and forth between
  // their cores. The list stays valid until this thread's next call of records() or lookup().
  const std::vector<LaneReadinessRecord>& records() const;
  void clear();

 private:
  // Marks a change under the write lock: a number no map has had before, so that a thread's copy
  // is never taken for another map's.
  void changed();
  static uint64_t new_version();

  mutable std::shared_mutex mutex_;
  std::map<uint16_t, LaneReadinessRecord> records_;
  std::atomic<uint64_t> version_{new_version()};
};

// SIVO_LANE_READY_TTL_SECS clamped to 5..86400 s (600 s when unset or not a number), in ms.
uint64_t lane_ready_ttl_ms(const Env& env = ProcessEnv::instance());

LaneReadiness classify_lane_readiness(const std::optional<LaneReadinessRecord>& record, uint64_t now_ms,
                                      uint64_t ttl_ms);
const char* lane_readiness_state_name(const LaneReadiness& r);
std::string describe_lane_readiness(const LaneReadiness& r);
// The readiness JSON of one port's record (nothing for a port never seen); `app_start_ms` 0 means
// the server start is not known.
nlohmann::json lane_readiness_json_of(const std::optional<LaneReadinessRecord>& record, uint16_t port,
                                      uint64_t now_ms, uint64_t ttl_ms, uint64_t app_start_ms);
// The readiness JSON of one port; `app_start_ms` 0 means the server start is not known.
nlohmann::json lane_readiness_json(uint16_t port, uint64_t now_ms, uint64_t ttl_ms, uint64_t app_start_ms,
                                   const LaneReadinessMap& map);

// Marks the port's lane as lost with `reason` (only when it was up or being brought up) and clears
// the measurement, the launch start and the engine instance.
void record_lane_loss(uint16_t port, const std::string& reason, uint64_t now_ms, LaneReadinessMap& map);
// A person's turn got its answer's first token from the lane on `port`, `first_token_ms` after its
// request went out: the lane is proven now, as by a probe. Only a port the node has a record for
// (a lane it brought up) is kept; another engine's (an Ollama port's) is not the node's lane.
void record_lane_token(uint16_t port, uint64_t first_token_ms, uint64_t now_ms, LaneReadinessMap& map);

}  // namespace sivo::lanes
