// What a resumed run redoes: the operator's instruction is noted in the review log, the shots the
// user (or the whole-work review) named are widened to the continuing shots that open on their
// footage, and the still frames and accepted clips of every shot to redo are dropped so the shot
// loop renders exactly those again and keeps every other clip.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>

namespace sivo::media::music {

// The requested shots plus, after each, the chain of following shots whose transition continues
// the previous clip (the first cut ends the chain). Indices beyond the plan stay as they are.
std::set<uint32_t> widen_revision_set(const nlohmann::json& shots, const std::set<uint32_t>& requested);

// Applies the revision step to the run record in memory (it is saved later with the authored
// prompts): the operator note when `request` carries a text `revision_instruction`, then, only
// when resuming with a non-empty set, the removal of the redone shots' frames and clips (and the
// live preview when one of its clips goes). Returns the redo set (empty when nothing is redone).
std::set<uint32_t> apply_run_revisions(nlohmann::json& record, const nlohmann::json& request, bool resume,
                                       const std::set<uint32_t>& requested);

}  // namespace sivo::media::music
