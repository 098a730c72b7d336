// The record of one take of a shot and the two ways a take ends. Each take's generator result
// becomes an attempt record that every later check fills in; while it is checked the take is the
// run record's `active_clip_candidate`. A take ends early (the occupancy and boundary gates: the
// candidate is dropped) or as reviewed (every other failure, and every take that passes: the
// candidate keeps its verdict and a copy of the attempt).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sivo::media::music {

inline constexpr std::string_view kCheckingPhase =
    "Checking motion, visual direction and continuity before extending the live master";
inline constexpr std::string_view kNoArtifact = "Generation returned no exact local artifact path";
inline constexpr std::string_view kNeedsStrongerResult =
    "The previous take passed infrastructure checks but needed a stronger creative result";

// A take that passed every gate, waiting for the choice of the shot's clip.
struct TakeCandidate {
  uint32_t attempt = 1;  // the take number
  nlohmann::json result;  // the generator's result
  std::filesystem::path clip;  // polished or not
  nlohmann::json motion, identity, semantic;
  double score = 0;
};

// The per-shot state of its takes: what the shot loop keeps between takes and the review fills.
struct ShotTakes {
  std::vector<TakeCandidate> candidates;
  nlohmann::json attempts = nlohmann::json::array();
  std::string previous_failure;
  uint32_t candidate_target = 1;
};

// The attempt record of a take: {attempt, seed, engine, error} from the generator's result.
nlohmann::json attempt_record(uint32_t take_index, int64_t seed, const nlohmann::json& result);

// Whether a shot continues the previous shot's motion: not the first shot, and a transition of
// "continuous", "continuity_bridge", "match_cut" or "match cut".
bool shot_continues_previous(uint32_t shot_index, const nlohmann::json& shot);

// Marks the take as the active candidate {shot_index, shot_id, attempt, path, status "reviewing",
// approved false} and sets the checking phase.
void set_active_clip_candidate(nlohmann::json& record, uint32_t shot_index, const std::string& shot_id,
                               uint32_t attempt, const std::filesystem::path& clip);

// The early end: the gate's key {ok: false, error}, `error`, the attempt appended, the candidate
// dropped.
void end_take_early(nlohmann::json& record, ShotTakes& takes, nlohmann::json attempt, const std::string& gate_key,
                    const std::string& message);
// The reviewed end: the failure text kept, the attempt appended, the candidate's verdict
// ("passed_review" or "rejected") and a copy of the attempt.
void end_take_reviewed(nlohmann::json& record, ShotTakes& takes, nlohmann::json attempt);
// The failure of a take whose archive failed: the attempt appended with its error.
void end_take_unarchived(nlohmann::json& record, ShotTakes& takes, nlohmann::json attempt);

// The candidate that becomes the shot's clip: the highest score, the later take on a tie; none
// when there is none.
std::optional<size_t> best_candidate(const std::vector<TakeCandidate>& candidates);

}  // namespace sivo::media::music
