// The answer to a whole-work review that does not ship: the critic's evidence (samples that do not
// belong, frozen or camera-only windows, near-duplicate samples) is charged to the shots that hold
// those moments, and a fresh run of the same job redoes only them, within a bounded number of
// passes; once the passes are spent the master is held and the job fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sivo::media::music {

struct AutonomousRevision {
  uint64_t pass = 0;   // passes made before this one
  uint64_t limit = 2;  // passes allowed
  std::vector<uint32_t> shot_indices;
  std::string reason;  // the critic's reasons, joined
  bool revise = false;  // a pass is left and some shot was named
  // The message the record and the job show: the revision's, or the hold's.
  std::string message;
  // The request of the revision run (only when `revise`).
  nlohmann::json request;
};

// Passes already made: `autonomous_revision_pass` when it is a whole number, else 0.
uint64_t autonomous_revision_pass(const nlohmann::json& request);
// Passes allowed: 2 unless `autonomous_revision_limit` is a whole number; 0 counts as 1, at most 3.
uint64_t autonomous_revision_limit(const nlohmann::json& request);

// The shots (ascending, at most six) that hold the review's rejected samples; the middle shot when
// the review names no sample that can be placed; none when the plan has no shots.
std::vector<uint32_t> rejected_review_shots(const nlohmann::json& receipt, const nlohmann::json& record);

// What the run does with a review that did not ship, from the review's receipt, the run record
// (its /plan/shots) and the run's request.
AutonomousRevision plan_autonomous_revision(const nlohmann::json& receipt, const nlohmann::json& record,
                                            const nlohmann::json& request);

// The record's `autonomous_revision` entry of a revision.
nlohmann::json autonomous_revision_entry(const AutonomousRevision& revision);

}  // namespace sivo::media::music
