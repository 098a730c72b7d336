// Best-of-N attempts at a run's primary artifact. The run keeps its best checked attempt beside
// the artifact (the artifact's path with ".sivo_best" appended), so a fresh attempt can wipe the
// artifact and start over without losing it; when no attempt remains, the best one is put back
// and shipped as "partial", naming what still fails. A copy left by an earlier run is removed at
// set-up, so it can never be shipped as this run's work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sivo::operator_::kernel {

// One checked state of the artifact and what its check still found wrong.
struct AttemptSnapshot {
  std::string content;
  size_t failures = 0;  // the number of problems the check named
  std::string failure;  // the check's failure text
  uint32_t attempt = 1;
};

struct BestOfN {
  uint32_t best_of_n = 3;
  uint32_t attempt_number = 1;
  std::optional<std::filesystem::path> artifact;
  std::optional<std::string> baseline;  // the artifact's content before the run, when it had some
  bool existed_at_start = false;
  std::optional<AttemptSnapshot> best;
};

std::filesystem::path best_copy_path(const std::filesystem::path& artifact);

// The attempts of one run: the artifact's pre-run state is taken, and a stale best copy removed.
BestOfN start_best_of_n(uint32_t best_of_n, const std::optional<std::filesystem::path>& artifact);

// Keeps `snapshot` as the best when it fails fewer checks than the best so far (a tie keeps the
// older) and writes the best copy; true when it became the best.
bool keep_if_best(BestOfN& attempts, AttemptSnapshot snapshot);

// Writes the best copy with `content` without making it the best attempt: the run's verification
// level rose, and the page as it stood then is what a ship that puts the best copy back restores.
void keep_improved_copy(const BestOfN& attempts, const std::string& content);

bool attempts_remain(const BestOfN& attempts);

// Starts the next attempt: the counter goes up, the artifact goes back to its pre-run state (its
// baseline, or removed when it did not exist), and the new transcript is returned: the system
// text and the goal with the brief (and a note when the baseline came back).
nlohmann::json begin_fresh_attempt(BestOfN& attempts, const std::string& system_text,
                                   const std::string& model_goal, const std::string& brief);

// Puts the best attempt back on the artifact's path (the current state when none was kept), as it
// was kept (the copy on disk may since hold a later improvement), and
// gives the failure of what ships (the current one when nothing was put back). The best copy is
// removed.
std::string restore_best_attempt(BestOfN& attempts, uint32_t iteration, const std::string& current_failure);

// The closing text of the ship once no attempt is left, naming the failure of what was shipped;
// `played` when the game was seen to play at the ship gate, and the gate's play-test reason (a
// "play-test: ..." text) as a line of its own.
std::string best_attempt_closing(uint32_t iteration, const std::string& failure, bool played,
                                 const std::optional<std::string>& gate_reason);

// Removes the best copy (a run that ends without shipping from it).
void discard_best_copy(const BestOfN& attempts);

}  // namespace sivo::operator_::kernel
