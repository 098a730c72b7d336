// Making a shot's chosen take its clip: the entry recorded in the run record's `accepted_clips`
// with the evidence of every gate and the provenance stamp that lets a later run reuse the clip
// without rendering it again, and the edit-list entry that feeds the live master and the final
// edit. The clip's duration is the plan's, so the edit stays locked to the song.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace sivo::media::music {

inline constexpr std::string_view kQualityGateVersion = "music-video-mandatory-v2";

struct AcceptedShot {
  uint32_t shot_index = 0;
  nlohmann::json shot;           // the plan's shot record (shot_id, transition, duration, lyric, ...)
  std::filesystem::path clip;    // the chosen clip as produced (the polished file when polished)
  std::filesystem::path archived;  // its copy in the project's clips folder
  nlohmann::json result;         // the chosen take's generator result
  nlohmann::json motion, identity, semantic;
  double score = 0;
  uint32_t candidate_target = 1;
  bool identity_required = false;
  std::string project_id;
  nlohmann::json attempts = nlohmann::json::array();
};

// The shot's duration in seconds as the plan gives it (0 when it has none).
double plan_shot_duration(const nlohmann::json& shot);

// The `accepted_clips` entry of the shot.
nlohmann::json accepted_clip_entry(const AcceptedShot& accepted);
// {path: the archived copy, source_in: 0, duration: the plan's}.
nlohmann::json edit_list_entry(const AcceptedShot& accepted);

// Records the accepted shot: appends its entry to `accepted_clips` (made when the record has none)
// and its edit-list entry to `edit_list`, and clears the per-take review keys.
void record_accepted_shot(nlohmann::json& record, nlohmann::json& edit_list, const AcceptedShot& accepted);

}  // namespace sivo::media::music
