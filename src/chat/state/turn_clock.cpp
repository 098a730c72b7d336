#include "chat/state/turn_clock.h"

#include <algorithm>
#include <numeric>

namespace sivo::chat {

TurnClock::TurnClock(InflightTurnRegistry& registry, const Clock& clock, uint64_t reply_allowance_secs)
    : registry_(registry),
      clock_(clock),
      turn_id_("t" + std::to_string(registry.take_turn_number())),
      start_(clock.steady_now()),
      reply_allowance_(std::chrono::seconds(reply_allowance_secs)) {}

uint64_t whole_ms(Clock::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

uint64_t turn_elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start) {
  return whole_ms(clock.steady_now() - start);
}

void mark_turn_milestone(TurnClock& clock, std::string_view name) {
  record_turn_milestone(clock, name, turn_elapsed_ms(clock.clock(), clock.start()));
}

void record_turn_milestone(TurnClock& clock, std::string_view name, uint64_t ms) {
  if (find_turn_milestone(clock, name)) return;
  // The registry learns that somebody has seen a first word; which waiting turn it clears need not
  // be this one (the newest waiting turn is the one most likely still on screen).
  if (name == "first_answer_frame") clock.registry_.clear_newest_awaiting_first_token();
  clock.milestones_.push_back({std::string(name), ms});
}

std::optional<uint64_t> find_turn_milestone(const TurnClock& clock, std::string_view name) {
  for (const TurnMilestone& m : clock.milestones())
    if (m.name == name) return m.ms;
  return std::nullopt;
}

std::optional<uint64_t> first_visible_answer_ms(const TurnClock& clock) {
  if (auto rendered = find_turn_milestone(clock, "first_rendered_content")) return rendered;
  return find_turn_milestone(clock, "first_answer_frame");
}

uint64_t sum_turn_waits_ms(const std::vector<ProviderWait>& waits) {
  return std::accumulate(waits.begin(), waits.end(), uint64_t{0},
                         [](uint64_t sum, const ProviderWait& w) { return sum + w.whole_ms; });
}

uint64_t turn_active_ms(const TurnClock& clock) {
  const uint64_t elapsed = turn_elapsed_ms(clock.clock(), clock.start());
  const uint64_t waited = sum_turn_waits_ms(clock.waits());
  return waited > elapsed ? 0 : elapsed - waited;
}

bool first_answer_deadline_missed(const TurnClock& clock) {
  const auto answer = first_visible_answer_ms(clock);
  return !answer || *answer >= whole_ms(clock.first_answer_deadline());
}

std::string format_turn_milestones(const TurnClock& clock) {
  std::string out;
  for (const TurnMilestone& m : clock.milestones()) {
    const bool known = std::find(std::begin(kTurnMilestoneNames), std::end(kTurnMilestoneNames), m.name) !=
                       std::end(kTurnMilestoneNames);
    if (!known) continue;
    if (!out.empty()) out += ' ';
    out += m.name + "=" + std::to_string(m.ms);
  }
  return out.empty() ? "nothing was marked" : out;
}

}  // namespace sivo::chat
