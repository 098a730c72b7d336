#include "media/music/gates/accepted_shot.h"

#include <algorithm>

#include "core/json_member.h"

namespace sivo::media::music {

using nlohmann::json;

double plan_shot_duration(const json& shot) {
  const json value = member_or_null(shot, "duration");
  return value.is_number() ? value.get<double>() : 0.0;
}

json accepted_clip_entry(const AcceptedShot& a) {
  return json{{"shot_index", a.shot_index},
              {"shot_id", text_member_or(a.shot, "shot_id")},
              {"path", a.clip.string()},
              {"project_path", a.archived.string()},
              {"transition", text_member_or(a.shot, "transition")},
              {"source_in", 0.0},
              {"duration", plan_shot_duration(a.shot)},
              {"url", member_or_null(a.result, "url")},
              {"engine", member_or_null(a.result, "engine")},
              {"motion_quality", a.motion},
              {"identity_quality", a.identity},
              {"lyric_relevance", a.semantic},
              {"selected_candidate_score", a.score},
              {"candidate_target", a.candidate_target},
              {"identity_required", a.identity_required},
              {"source_project_id", a.project_id},
              {"provenance", "sivo_music_video_project"},
              {"asset_role", "approved_production_clip"},
              {"test_asset", false},
              {"quality_gate_version", kQualityGateVersion},
              {"all_quality_gates_passed", true},
              {"attempts", a.attempts},
              {"lyric", member_or_null(a.shot, "lyric")},
              {"visual_direction", member_or_null(a.shot, "visual_direction")}};
}

json edit_list_entry(const AcceptedShot& a) {
  return json{{"path", a.archived.string()}, {"source_in", 0.0}, {"duration", plan_shot_duration(a.shot)}};
}

void record_accepted_shot(json& record, json& edit_list, const AcceptedShot& accepted) {
  if (!edit_list.is_array()) edit_list = json::array();
  // A record without the list (a new project, an older document) gets one: otherwise no accepted
  // shot would ever be counted and the run would render the same shots again.
  if (!record.contains("accepted_clips") || !record["accepted_clips"].is_array())
    record["accepted_clips"] = json::array();
  // The edit list holds the accepted clips in shot order; a shot redone in a revision lands at its
  // own place among them, not after the later shots kept from before.
  size_t before = 0;
  for (const json& clip : record["accepted_clips"]) {
    const json index = member_or_null(clip, "shot_index");
    if (index.is_number_integer() && index.get<int64_t>() >= 0 &&
        index.get<int64_t>() < int64_t{accepted.shot_index})
      ++before;
  }
  edit_list.insert(edit_list.begin() + static_cast<std::ptrdiff_t>(std::min(before, edit_list.size())),
                   edit_list_entry(accepted));
  record["accepted_clips"].push_back(accepted_clip_entry(accepted));
  record["active_clip_candidate"] = nullptr;
  record["current_clip_attempts"] = json::array();
  record["active_attempt"] = nullptr;
}

}  // namespace sivo::media::music
