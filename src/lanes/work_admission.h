// Work admission for the system's own background model calls on the local engine: a person's
// turn never waits behind them. A background call waits (at most 10 s) until nobody waits for a
// first word, no watched operator run uses the model, an engine slot is free and has not just
// served a turn, and a background permit is free; otherwise it stands down with the reason
// instead of queueing. Then it sends one non-streamed chat completion, with a local Ollama server
// as the fallback. The counters are what the health report shows under "work_admission".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/token_estimate.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/result.h"
#include "core/time.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_readiness.h"

namespace sivo::lanes {

enum class ModelBackend { local_engine, provider };

// One chat turn in progress, as the chat turn registers it.
struct InflightTurn {
  ModelBackend backend = ModelBackend::local_engine;
  bool awaiting_first_token = false;
};

struct SlotReading {
  uint32_t busy = 0;
  uint32_t total = 0;
};

// SIVO_BACKGROUND_LLM_SLOTS: 1..8 (missing, unparsable or 0 gives 1).
uint32_t background_llm_slots(const Env& env);
// SIVO_FRONTDESK_PRIORITY_GRACE_MS (700 when missing or unparsable).
uint64_t frontdesk_grace_ms(const Env& env);
// The reading of a raw /slots answer (head and body): its slot count and the busy ones.
std::optional<SlotReading> parse_slot_reading(std::string_view raw_answer);
// A raw GET /slots of the lane (connect 500 ms, read 900 ms, write 300 ms, at most 256 KiB) with
// our key for the port; nothing when it fails or the body is not a JSON array.
std::optional<SlotReading> read_lane_slots(const LaneApiKeys* keys, uint16_t port);
// Some slot of the lane has "is_processing" true; every failure reads as false.
bool lane_is_processing(const LaneApiKeys* keys, uint16_t port);

struct WorkAdmissionConfig {
  const Env* env = &ProcessEnv::instance();
  Clock* clock = &SystemClock::instance();      // also waits between admission tests
  const LaneReadinessMap* readiness = nullptr;  // the node's lane readiness; none: nothing recorded
  // The chat turns in progress (the chat turn's registry); none when absent.
  std::function<std::vector<InflightTurn>()> inflight_turns;
  // A local Ollama server and its model for the fallback (the operator's finder); none when absent.
  std::function<std::optional<std::pair<uint16_t, std::string>>()> find_ollama_fallback;
  const LaneApiKeys* api_keys = nullptr;  // the node's lane keys; none: requests go without a key
  // The node's engine gates: a call to the main engine's port takes its turn there, waiting at
  // most the admission wait, and stands down when the engine stays busy. None: no waits.
  EngineTurnGates* turn_gates = nullptr;
  // When the chat registry last stamped a front-desk turn (Unix ms, 0: never); none when absent.
  // The later of it and `frontdesk_last_ms` starts the grace after a turn.
  std::function<uint64_t()> frontdesk_stamp;
  // How long a background call waits for the engine before it stands down.
  std::chrono::milliseconds admission_wait{std::chrono::seconds(10)};
};

class WorkAdmission {
 public:
  static constexpr std::chrono::milliseconds kPoll{120};
  static constexpr std::chrono::milliseconds kReadingTtl{250};

  explicit WorkAdmission(WorkAdmissionConfig config);

  std::atomic<uint64_t> background_active{0};
  std::atomic<uint64_t> background_admitted{0};
  std::atomic<uint64_t> background_deferred{0};
  std::atomic<uint64_t> frontdesk_last_ms{0};
  std::atomic<uint64_t> operator_foreground_active{0};
  // The main engine's port; 0 (or anything outside 1..65535) means none.
  std::atomic<uint32_t> engine_port{0};

  uint32_t background_slots() const { return background_slots_; }
  uint32_t local_engine_slots() const;
  std::optional<std::string> background_yield_reason(ModelBackend backend) const;
  // The /slots reading of the port, reused while under 250 ms old.
  std::optional<SlotReading> engine_slot_reading(uint16_t port);
  // The reply text, or the failure ("background model call stood down: ..." among them).
  Result<std::string> schedule_background_call(HttpClient& client, const context::MessageList& messages,
                                               double temperature, std::optional<uint32_t> max_tokens,
                                               uint16_t lane_port, std::chrono::milliseconds timeout);
  // The "work_admission" object of the health report.
  nlohmann::json report() const;

 private:
  struct TurnCounts {
    uint64_t local = 0;
    uint64_t provider = 0;
    uint64_t awaiting_local = 0;
    uint64_t awaiting_provider = 0;
  };
  TurnCounts count_turns() const;
  uint64_t now_ms() const;
  Result<std::string> post_chat(HttpClient& client, const context::MessageList& messages, double temperature,
                                std::optional<uint32_t> max_tokens, uint16_t port,
                                std::chrono::milliseconds timeout);

  WorkAdmissionConfig config_;
  uint32_t background_slots_;
  mutable std::mutex permits_mutex_;
  uint32_t permits_used_ = 0;
  std::mutex reading_mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, SlotReading>> reading_;
};

}  // namespace sivo::lanes
