#include "media/music/gates/take_record.h"

#include "core/json_member.h"
#include "media/music/shots/shot_takes.h"

namespace sivo::media::music {

using nlohmann::json;

json attempt_record(uint32_t take_index, int64_t seed, const json& result) {
  return json{{"attempt", take_index + 1},
              {"seed", seed},
              {"engine", member_or_null(result, "engine")},
              {"error", member_or_null(result, "error")}};
}

bool shot_continues_previous(uint32_t shot_index, const json& shot) {
  if (shot_index == 0) return false;
  const json transition = member_or_null(shot, "transition");
  if (!transition.is_string()) return false;
  // The shot loop's own rule, so the boundary gate checks exactly the shots that were given the
  // previous clip's last frame.
  return is_continuing_transition(transition.get<std::string>());
}

void set_active_clip_candidate(json& record, uint32_t shot_index, const std::string& shot_id, uint32_t attempt,
                               const std::filesystem::path& clip) {
  record["active_clip_candidate"] = json{{"shot_index", shot_index}, {"shot_id", shot_id}, {"attempt", attempt},
                                         {"path", clip.string()},    {"status", "reviewing"}, {"approved", false}};
  record["phase"] = kCheckingPhase;
}

void end_take_early(json& record, ShotTakes& takes, json attempt, const std::string& gate_key,
                    const std::string& message) {
  attempt[gate_key] = json{{"ok", false}, {"error", message}};
  attempt["error"] = message;
  takes.attempts.push_back(std::move(attempt));
  takes.previous_failure = message;
  record["current_clip_attempts"] = takes.attempts;
  record["active_clip_candidate"] = nullptr;
}

void end_take_reviewed(json& record, ShotTakes& takes, json attempt) {
  const json error = member_or_null(attempt, "error");
  takes.previous_failure = error.is_string() ? error.get<std::string>() : std::string(kNeedsStrongerResult);
  const bool passed = error.is_null();
  takes.attempts.push_back(attempt);
  json& candidate = record["active_clip_candidate"];
  if (!candidate.is_object()) candidate = json::object();
  candidate["status"] = passed ? "passed_review" : "rejected";
  candidate["review"] = std::move(attempt);
  record["current_clip_attempts"] = takes.attempts;
}

void end_take_unarchived(json& record, ShotTakes& takes, json attempt) {
  const json error = member_or_null(attempt, "error");
  if (error.is_string()) takes.previous_failure = error.get<std::string>();
  takes.attempts.push_back(std::move(attempt));
  record["current_clip_attempts"] = takes.attempts;
}

std::optional<size_t> best_candidate(const std::vector<TakeCandidate>& candidates) {
  // The shot loop's choice among scores: the highest, the later of equals.
  std::vector<double> scores;
  scores.reserve(candidates.size());
  for (const TakeCandidate& candidate : candidates) scores.push_back(candidate.score);
  return pick_accepted_candidate(scores);
}

}  // namespace sivo::media::music
