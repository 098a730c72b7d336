// Whether a still storyboard keyframe (a director frame) is good enough to stand for its shot: the
// vision lane scores it as a strict art director and audits it as an adversary looking for panels,
// wrong counts, wrong colours and duplicates, an OCR pass looks for lettering, and all of it must
// clear fixed floors. A revision reuses an archived frame only when it passes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "media/music/gates/vision_request.h"

namespace sivo::media::music {

struct DirectorFrameInputs {
  std::filesystem::path frame;  // already resolved inside the media folders
  std::string lyric;
  std::string direction;
  bool performer_required = false;
};

// The art director's prompt and the two audit prompts, with their inserts in place.
std::string director_frame_prompt(std::string_view lyric, std::string_view direction, bool performer_required);
std::string director_frame_audit_prompt(std::string_view direction);
std::string director_frame_audit_retry_prompt(std::string_view direction);

// The number of letters (of any script) in a text; digits and punctuation do not count.
size_t alphabetic_count(std::string_view text);
// The text tesseract reads on the image ("--psm" "11"), trimmed; empty when it is missing or fails.
// Blocking.
std::string ocr_text_of(const std::filesystem::path& image, const Env& env);

// The pieces of the verdict, apart from the lane, so the rules can be read and tested alone.
struct DirectorFrameEvidence {
  nlohmann::json answer;  // the art director's answer
  nlohmann::json audit;   // the audit's answer
  std::string ocr_text;
};
// The answer with the metaphor credit applied when it is due: a lyric score missing or below 0.75
// whose reason speaks of a metaphor and denies no lyric becomes 0.75 and counts as passed.
// `credited` says whether it applied.
nlohmann::json with_metaphor_credit(nlohmann::json answer, bool& credited);
// The audit passes with all five booleans true, or with a reason naming at least two parts of one
// room's architecture and no divider.
bool director_frame_audit_passed(const nlohmann::json& audit);
// The accepted result (the answer with `ocr_text` and `adversarial_audit`), or the rejection.
Result<nlohmann::json> director_frame_verdict(DirectorFrameEvidence evidence);

// The whole check: the result JSON on acceptance, else the message saying why not.
boost::asio::awaitable<Result<nlohmann::json>> check_director_frame_visual(const VisionLane& lane,
                                                                           DirectorFrameInputs inputs,
                                                                           const Env& env);

}  // namespace sivo::media::music
