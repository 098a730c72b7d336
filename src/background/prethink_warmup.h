// The pre-think lane's warm-up. One decision read before the node serves measures how long the
// lane takes and primes the pre-think time budget with it; when that read fails, serving starts
// anyway and a background task tries again a few times.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/time.h"
#include "server/task_runner.h"

namespace sivo::chat {
struct SemanticReadOutcome;
}

namespace sivo::background {

inline constexpr int kSemanticWarmupAttempts = 7;
inline constexpr std::chrono::seconds kSemanticWarmupPause{3};

// The two messages both warm-ups send: the preflight's system text and a one-word request.
nlohmann::json semantic_preflight_warmup_messages();

// One warm-up read: the reply or why there was none.
using WarmupRead = std::function<boost::asio::awaitable<chat::SemanticReadOutcome>(nlohmann::json messages)>;

struct WarmupResult {
  bool answered = false;
  int64_t elapsed_ms = 0;
  uint32_t budget_ms = 0;  // the budget after the read (unchanged on failure)
  std::string error;
};

// Runs one read, timed on `clock`, and on success folds the time into `budget_ms`.
boost::asio::awaitable<WarmupResult> warm_prethink_budget(const WarmupRead& read, const Clock& clock,
                                                          std::atomic<uint32_t>& budget_ms);

// The read the node awaits before serving; on failure it starts the retry task below.
boost::asio::awaitable<void> warm_prethink_lane_before_serving(std::shared_ptr<server::AppState> state);

// Up to seven more attempts, three seconds apart, each logged; ends at the first success.
boost::asio::awaitable<void> run_semantic_intent_warmup(const WarmupRead& read, server::TaskScope& scope,
                                                        std::atomic<uint32_t>& budget_ms);
server::BackgroundTask semantic_intent_warmup_task();

}  // namespace sivo::background
