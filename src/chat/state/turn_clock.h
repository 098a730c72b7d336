// The turn clock: one per chat turn, recording named milestones with their milliseconds since the
// turn began and the provider waits of the turn, with the read-outs the timing line and the
// deadline check use. Recording "first_answer_frame" tells the in-flight registry that a waiting
// person has seen the first word. A clock belongs to its turn and is used by one task at a time.
//
// Milliseconds are kept as unsigned 64-bit numbers: they count from the turn's start, so they
// cannot come near the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/state/inflight_turns.h"
#include "core/time.h"
#include "providers/call_runner.h"

namespace sivo::chat {

inline constexpr std::chrono::seconds kFirstAnswerDeadline{3};

// The milestone names the timing line knows, in the order it lists them.
inline constexpr std::string_view kTurnMilestoneNames[] = {"accepted",
                                                           "input_handled",
                                                           "upload_done",
                                                           "connect_auth",
                                                           "admission",
                                                           "routing",
                                                           "retrieval_context",
                                                           "model_readiness",
                                                           "queue",
                                                           "prefill",
                                                           "first_decode",
                                                           "first_answer_frame",
                                                           "first_rendered_content",
                                                           "done"};

struct TurnMilestone {
  std::string name;
  uint64_t ms = 0;
};

// One wait on a provider: to its first answer text (when it came), the whole wait, and the route.
struct ProviderWait {
  std::optional<uint64_t> first_answer_ms;
  uint64_t whole_ms = 0;
  std::string label;
};

// The turn's allowance: its start and the seconds a reply may take, as the provider runner reads it.
using TurnAllowance = providers::ProviderCallBudget::Deadline;

class TurnClock {
 public:
  // `reply_allowance_secs` is read_chat_reply_budget_secs() for real turns.
  TurnClock(InflightTurnRegistry& registry, const Clock& clock, uint64_t reply_allowance_secs);

  const std::string& turn_id() const { return turn_id_; }
  std::chrono::steady_clock::time_point start() const { return start_; }
  const Clock& clock() const { return clock_; }
  InflightTurnRegistry& registry() const { return registry_; }
  TurnAllowance allowance() const { return {start_, reply_allowance_}; }
  Clock::Duration first_answer_deadline() const { return kFirstAnswerDeadline; }
  const std::vector<TurnMilestone>& milestones() const { return milestones_; }
  std::vector<ProviderWait>& waits() { return waits_; }
  const std::vector<ProviderWait>& waits() const { return waits_; }

 private:
  friend void record_turn_milestone(TurnClock& clock, std::string_view name, uint64_t ms);
  InflightTurnRegistry& registry_;
  const Clock& clock_;
  std::string turn_id_;
  std::chrono::steady_clock::time_point start_;
  Clock::Duration reply_allowance_;
  std::vector<TurnMilestone> milestones_;
  std::vector<ProviderWait> waits_;
};

// Whole milliseconds of a duration (negative counts as 0).
uint64_t whole_ms(Clock::Duration d);
// Milliseconds from `start` to now on `clock`.
uint64_t turn_elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start);

// Records the milestone at the clock's elapsed milliseconds.
void mark_turn_milestone(TurnClock& clock, std::string_view name);
// Records `name` at `ms` unless it is already recorded (the first time wins); "first_answer_frame"
// also clears the awaiting flag of the newest turn still waiting for its first word.
void record_turn_milestone(TurnClock& clock, std::string_view name, uint64_t ms);
std::optional<uint64_t> find_turn_milestone(const TurnClock& clock, std::string_view name);
// "first_rendered_content" when recorded, else "first_answer_frame", else nothing.
std::optional<uint64_t> first_visible_answer_ms(const TurnClock& clock);
uint64_t sum_turn_waits_ms(const std::vector<ProviderWait>& waits);
// Elapsed time minus the provider waits; 0 when the waits add up to more.
uint64_t turn_active_ms(const TurnClock& clock);
// True unless the first visible answer came in under the 3-second deadline.
bool first_answer_deadline_missed(const TurnClock& clock);
// The milestones of the timing line: those recorded whose names the line knows, as "name=ms" in the
// order recorded, separated by spaces; "nothing was marked" when there is none.
std::string format_turn_milestones(const TurnClock& clock);

}  // namespace sivo::chat
