// The semantic review of a generated clip: the human-style editor gate first, then three frames
// sampled early, in the middle and late, judged together by the local vision lane against the
// shot's lyric and direction (does it show what was asked, are faces, hands and objects credible,
// does it hold together over time), with fixed score floors. The result is the take's lyric
// relevance record; a failure message rejects the take.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "media/music/gates/vision_request.h"

namespace sivo::media::music {

struct ClipSemanticsInputs {
  std::filesystem::path clip;  // already resolved inside the media folders
  std::string lyric;
  std::string direction;  // visual direction, camera execution and occupancy contract in one text
  bool performer_required = false;
  // The deterministic occupancy gate ran before the review: a person the lane reports does not
  // fail the take (it is still reported).
  bool occupancy_contract_verified = false;
};

// The three sample times of a clip of that duration, for 5 %, 50 % and 92 % of it, each held
// between 0.01 s and the duration less 0.01 s (0.01 s for a clip of 0.02 s or less). With the
// frame rate known, no time lies past the start of the last frame: a short clip's 92 % can fall
// after it, where ffmpeg finds no frame to give.
std::vector<double> semantic_sample_times(double duration_seconds, double fps = 0);

// The review prompt; `people_allowed` chooses its people sentence.
std::string clip_semantics_prompt(std::string_view lyric, std::string_view direction, bool people_allowed);
// The confirmation asked of a repaired answer whose own verdict was a failure.
std::string clip_semantics_confirmation_prompt(const nlohmann::json& answer, std::string_view direction,
                                               std::string_view lyric);

// What the lane's answer (and, when one was asked, its confirmation) mean: the result JSON when the
// clip passes, else the rejection. `editor_quality` and `sample_times` are copied into the result.
struct SemanticEvidence {
  nlohmann::json answer;
  bool people_allowed = false;
  bool occupancy_contract_verified = false;
  nlohmann::json editor_quality;
  std::vector<double> sample_times;
  nlohmann::json confirmation;  // null: none asked or none usable
};
// Whether the answer asks for a confirmation request (a repaired answer that failed itself while
// its scores clear the floors and nobody unexpected is in it).
bool semantic_confirmation_due(const nlohmann::json& answer, bool people_allowed, bool occupancy_contract_verified);
Result<nlohmann::json> clip_semantic_verdict(const SemanticEvidence& evidence);

// The whole review.
boost::asio::awaitable<Result<nlohmann::json>> review_clip_semantics(const VisionLane& lane,
                                                                     ClipSemanticsInputs inputs,
                                                                     std::shared_ptr<CancelToken> cancel,
                                                                     const Env& env);

}  // namespace sivo::media::music
