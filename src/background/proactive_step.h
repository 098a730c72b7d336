// The daemon's proactive step: once per cycle the assistant considers speaking first (a morning
// greeting, a welcome back after a long absence, a light check-in after a quiet spell, a nudge
// about pending scheduled tasks, an offer of help after repeated failures). The candidates that
// apply are ranked, the first to pass the owner's rules (the proactivity level's daily cap and
// gap, quiet hours, each message's cool-down) is worded by the local model and delivered on the
// proactive channel, and what was said is remembered in the `proactive_state` setting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "background/proactive_delivery.h"
#include "server/task_runner.h"

namespace sivo::background {

// "off" 0, "gentle" 1, "balanced" 2 (any other word), "chatty" 3, "adaptive" 4, with synonyms.
uint8_t parse_proactivity_level(std::string_view text);

struct LevelLimits {
  uint32_t per_day = 0;
  int64_t gap_secs = 0;  // between messages of priority 0 and 1
};
LevelLimits proactivity_limits(uint8_t level);

// The time one message key blocks its repetition, by kind.
int64_t proactive_cooldown_secs(ProactiveKind kind);

struct ProactiveState {
  std::string day;
  uint32_t count_today = 0;
  uint64_t last_spoke_ts = 0;
  std::string greeted_day;
  std::map<std::string, int64_t> recent;
};
// A missing or unparsable document reads as a fresh state.
ProactiveState parse_proactive_state(std::string_view text);
std::string dump_proactive_state(const ProactiveState& state);

// What one cycle knows.
struct ProactiveFacts {
  int64_t now = 0;
  std::optional<int64_t> away;  // since the user's latest activity
  // Between the user's latest activity and the one before it: how long they were gone before
  // they came back. Nothing until two activities were seen.
  std::optional<int64_t> gap_before_latest;
  int hour = 0;       // local
  std::string today;  // local "%Y-%m-%d"
  bool help_due = false;
  std::string help_text;
  bool holds_back = false;
  uint32_t pending_tasks = 0;
  uint8_t level = 2;
  int64_t settle_secs = 25;  // unasked talk waits this long after the latest activity
};

// The candidates that apply, in collection order (help, return_hello, greeting, check_in,
// todo_nudge).
std::vector<ProactiveCandidate> collect_proactive_candidates(const ProactiveFacts& facts,
                                                             const ProactiveState& state);
// The first candidate by priority (stable) that passes the rules; nothing when none does.
std::optional<ProactiveCandidate> choose_proactive_candidate(std::vector<ProactiveCandidate> candidates,
                                                             const ProactiveFacts& facts,
                                                             const ProactiveState& state);

// Scheduled tasks (the listing's rows) that count as pending at `now`.
uint32_t count_pending_tasks(const nlohmann::json& listed, int64_t now);

// The user's activity as the daemon follows it between cycles.
struct ActivityTrack {
  int64_t latest = 0;          // Unix seconds of the latest activity seen
  std::optional<int64_t> gap;  // latest minus the one before it
};
// Folds the latest activity time into the track.
void observe_activity(ActivityTrack& track, int64_t latest);

// One proactive step of a daemon cycle.
boost::asio::awaitable<void> run_proactive_step(std::shared_ptr<server::AppState> state,
                                                server::TaskScope& scope, ActivityTrack& activity,
                                                bool llm_ok);

}  // namespace sivo::background
