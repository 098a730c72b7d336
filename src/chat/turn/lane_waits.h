// Lane waits and call limits: the readiness probe of a local lane and the bounded wait for it to
// come back after a model switch, the model a turn falls back to when none is named, the limits an
// interactive provider call runs under, the watch on the first answer content of a streamed
// reply, and the record of a provider wait on the turn clock. The probes and the wait block
// (callers run them on the blocking pool); their sleeps go through the injected clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/state/turn_clock.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/model_ref.h"
#include "core/time.h"
#include "db/database.h"
#include "providers/call_runner.h"

namespace sivo::chat {

// The port of the intent-router lane that runs the pre-think model, unless the settings name one.
inline constexpr uint16_t kDefaultPrethinkLanePort = 18096;
// The model a turn falls back to when the settings name none.
inline constexpr std::string_view kFallbackChatModel = kDefaultLocalModel;
// After the first answer text each stream chunk may take this long.
inline constexpr std::chrono::seconds kStreamChunkAllowance{180};
inline constexpr std::chrono::milliseconds kLaneReadyPoll{750};

// GET /health on 127.0.0.1:port within 500 ms; true exactly for a 2xx answer.
bool probe_lane_ready(HttpClient& client, uint16_t port);
// The intent-router lane's port: SIVO_PRETHINK_LANE_PORT, 18096 when unset or not a port.
uint16_t prethink_lane_port(const Env& env);
// GET /health on the pre-think lane at `port` within 900 ms; true exactly for a 2xx answer.
bool probe_prethink_lane(HttpClient& client, uint16_t port);

// Probes once; then sleeps 750 ms and probes again until ready or `seconds` have passed since the
// first probe (always at least one more probe, even for 0 seconds). A wait that `stopped` ends
// (the node is stopping) gives up at once with false, before the next probe.
bool wait_for_lane_ready(const std::function<bool()>& probe, uint64_t seconds, Clock& clock,
                         const std::function<bool()>& stopped = {});
bool wait_for_lane_ready(HttpClient& client, uint16_t port, uint64_t seconds, Clock& clock,
                         const std::function<bool()>& stopped = {});
// What a turn shows when the chat lane has not come back within the reload wait.
inline constexpr std::string_view kLaneStillLoadingText =
    "The local model is still loading — try again shortly";

// SIVO_LOCAL_LANE_RELOAD_WAIT_SECS held to 5..600 (180 when unset or not a number).
uint64_t lane_reload_wait_secs(const Env& env = ProcessEnv::instance());

// The setting active_model (device-wide) trimmed, or kDefaultLocalModel when missing or blank.
std::string fallback_chat_model(db::Database& db);

// The setting (device-wide) in which a first start keeps what it could not download, when no chat
// model could be installed; empty once one is.
inline constexpr std::string_view kFirstStartModelProblemSetting = "first_start_chat_model_problem";
// What a first start says when none of the hub's models came: each failure ("<file> of <repo> could
// not be downloaded: <the hub's answer>") and what the person can do instead.
std::string first_start_problem_text(const std::vector<std::string>& failures);
// What a turn that nothing answered says when no chat model is chosen on this device: that none is,
// what the first start could not download (when it kept that), and what to do; none when a model
// is chosen, or when the turn tried a model (`tried`) other than the built-in fallback, which
// someone named.
std::optional<std::string> missing_chat_model_note(db::Database& db, std::string_view tried = {});

// SIVO_INTERACTIVE_FIRST_CONTENT_SECS (240 when unset, not a number or below 5; no upper limit),
// but no longer than the turn's remaining allowance.
Clock::Duration first_content_allowance(const TurnAllowance& allowance, const Clock& clock,
                                        const Env& env = ProcessEnv::instance());
// A fresh attempt counter, 3 attempts, the turn's allowance, a 1.5 s retry margin and the
// first-content allowance: built afresh for each provider call of an interactive turn.
providers::ProviderCallBudget interactive_call_limits(const TurnAllowance& allowance, const Clock& clock,
                                                      const Env& env = ProcessEnv::instance());

struct FirstContentWatch {
  std::chrono::steady_clock::time_point started;
  Clock::Duration allowance{};
  bool content_seen = false;  // set by the caller at the first chunk that yields answer text
};

FirstContentWatch start_first_content_watch(Clock::Duration allowance, const Clock& clock);
// How long the next chunk may take: 180 s once content was seen, else what is left of the
// allowance (never below zero), capped at 180 s.
Clock::Duration first_content_remaining(const FirstContentWatch& watch, const Clock& clock);

// Appends one provider wait (whole milliseconds, the label trimmed) to the turn clock's waits.
void record_provider_wait(std::vector<ProviderWait>& waits, std::string_view label, Clock::Duration elapsed,
                          std::optional<uint64_t> first_answer_ms);

}  // namespace sivo::chat
