// The mandatory gates a take must pass before it can become its shot's clip, in a fixed order: the
// occupancy gate for shots without people, the movement gate, the identity gate for the performer's
// shots and the semantic review; then the take is archived, optionally re-rendered by the
// max-quality polish and checked again, and given the candidate score that decides which passing
// take becomes the clip.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/user_folders.h"
#include "media/music/gates/vision_request.h"

namespace sivo::media::music {

// The weighted score of a semantic review: 0.25 visual, 0.15 lyric, 0.2 composition, 0.22 anatomy,
// 0.18 temporal stability, each read as a number in [0, 1] (0 when missing).
double candidate_score(const nlohmann::json& semantic);

// The polish script's output for a clip: "enh_" + its file name beside it.
std::filesystem::path polished_clip_path(const std::filesystem::path& clip);
// The max-quality polish: bash runs "scripts/sivora_enhance_clip.sh" with the clip, the output,
// "1920", "1080", "30"; the output when the script is ours (not writable by others), exited 0 and
// wrote it, else "Required max-quality polish did not produce an artifact". It stops when `cancel`
// does. Blocking.
Result<std::filesystem::path> run_max_quality_polish(const std::filesystem::path& clip,
                                                     const std::shared_ptr<CancelToken>& cancel,
                                                     const Env& env = ProcessEnv::instance());

// The direction text of the semantic review: "{visual direction}. Required camera execution: {}.
// Occupancy contract: {}".
std::string semantic_direction_text(const std::string& visual_direction, const std::string& camera_execution,
                                    bool people_allowed);

// What one take's gates read of its shot.
struct TakeGateShot {
  std::string shot_id;
  std::string lyric;             // the shot's lyric; "instrumental" is used when blank
  std::string visual_direction;  // the shot's, else the set-up's
  std::string camera_execution;
  bool camera_moving = false;
  bool people_allowed = false;
  bool identity_required = false;
  std::vector<std::string> identity_references;
  bool enhance_clips = false;
  uint32_t take_number = 1;  // 1-based
};

// What the gates need of the node.
struct TakeGateKit {
  VisionLane vision;
  const Env* env = &ProcessEnv::instance();
  MediaFolderRoots roots;
  std::shared_ptr<CancelToken> cancel;
  // Files a copy of the take under the project's section folder with the stem (the project's asset
  // archive); the archived path or why not.
  using Archive = std::function<boost::asio::awaitable<Result<std::filesystem::path>>(
      std::filesystem::path source, std::string section, std::string stem)>;
  Archive archive;
};

// A take that passed every gate: the clip to use (polished or not) and the evidence.
struct GatedTake {
  std::filesystem::path clip;
  nlohmann::json motion;
  nlohmann::json identity;
  nlohmann::json semantic;
  double score = 0;
};

// How the gates ended for a take: passed (scored), rejected early (the occupancy gate), rejected
// after review (any later gate), or its archive failed. The attempt record holds each gate's key
// and, for a failure, `error`.
struct TakeGateOutcome {
  enum class Kind { passed, rejected_early, rejected_reviewed, archive_failed };
  Kind kind = Kind::passed;
  std::string message;            // the failure text
  std::optional<GatedTake> take;  // when passed
};

boost::asio::awaitable<TakeGateOutcome> run_take_gates(const TakeGateKit& kit, const TakeGateShot& shot,
                                                       std::filesystem::path clip, nlohmann::json& attempt);

}  // namespace sivo::media::music
