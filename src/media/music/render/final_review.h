// The last checks of a music video before publication: the final edit's render request from the
// accepted clips and the song, the song lock that the rendered master must pass (its length as the
// plan says, within 0.35 s, with audio), the written brief of what the video must be, and the two
// reviews of the whole edit by our own scripts: the eight-frame visual proof and the whole-video
// critic. The script runs block: call them from blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "media/ops/media_tool.h"

namespace sivo::media::music {

// The render request of the final edit: the edit list's clips (each at its own duration, the plan's
// shot length, never limited to a range), the song, hard cuts over a blurred background at
// `frame_rate` frames a second on the delivery size, and the file-name prefix of the project.
nlohmann::json final_edit_request(const nlohmann::json& edit_list, const std::filesystem::path& song,
                                  uint32_t width, uint32_t height, uint32_t frame_rate,
                                  std::string_view project_id);

// The song-lock failure message of a rendered master, or nothing when it passes: the plan's
// `/plan/duration_seconds` of the run record must be above 0.5, the master must carry audio and
// its length must be within 0.35 s of the plan's.
std::optional<std::string> song_lock_failure(const nlohmann::json& record, const MediaGeometry& probe);

// The brief the critic judges the edit against, from the request and the run record.
std::string review_brief(const nlohmann::json& request, const nlohmann::json& record);

// The visual proof of `candidate` in `review_dir` ("final-proof.png" and "final-proof.json"): the
// proof script's receipt with `path` and `report_path` set, when it holds all eight frames; else
// the failure text.
Result<nlohmann::json> run_visual_proof(const std::filesystem::path& review_dir,
                                        const std::filesystem::path& candidate, const std::string& brief,
                                        const Env& env = ProcessEnv::instance(),
                                        const std::shared_ptr<CancelToken>& cancel = nullptr);

// The whole-video critic's receipt of `candidate` ("final-whole-work-review.json" in `review_dir`)
// with `report_path` and `reviewer` set, when it holds a ship decision its exit status agrees with;
// else the failure text. The critic is told the node's loopback address in SIVO_MEDIA_QC_APP_URL.
Result<nlohmann::json> run_whole_video_critic(const std::filesystem::path& review_dir,
                                              const std::filesystem::path& candidate,
                                              const std::string& brief, uint16_t node_port,
                                              const Env& env = ProcessEnv::instance(),
                                              const std::shared_ptr<CancelToken>& cancel = nullptr);

}  // namespace sivo::media::music
