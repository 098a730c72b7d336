// The steps of a production run between its record's set-up and the shot loop: the revision of a
// resumed project (the shots to redo lose their frames and clips), the performer photographs'
// independent preflight and the anchor images the takes use, the run's own copies of the song and
// the photographs with the run settings and user keyframes, and the director-frame map with the
// re-verification of every clip an earlier run accepted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "media/music/run/run_context.h"

namespace sivo::media::music {

// Files a copy of `source` under the project's `section` folder as `stem` (the asset archive of
// the project `project_id`); the copy runs as blocking work.
boost::asio::awaitable<Result<std::filesystem::path>> archive_project_asset(RunContext& ctx,
                                                                            std::string_view project_id,
                                                                            std::filesystem::path source,
                                                                            std::string section,
                                                                            std::string stem);
// The same bound to the run's project, in the form the take gates file their takes with.
using ProjectAssetArchive = std::function<boost::asio::awaitable<Result<std::filesystem::path>>(
    std::filesystem::path source, std::string section, std::string stem)>;
ProjectAssetArchive run_project_archive(RunContext& ctx);

// The operator's note and the removal of the redone shots' frames and clips.
boost::asio::awaitable<PhaseResult> apply_revisions_and_resume(RunContext& ctx);

// The preflight script's receipt when the request names no photographs.
nlohmann::json identity_not_required_receipt();
// The performer photographs through "scripts/identity_reference_quality.py": the receipt, the
// profile and the generation anchors in the record, the identity envelope on identity shots when
// the evidence is thin; photographs that fail end the run.
boost::asio::awaitable<PhaseResult> preflight_identity_references(RunContext& ctx);
// Narrows every identity shot of the plan to the poses a single-view profile supports; a second
// pass adds nothing.
void apply_identity_envelope(nlohmann::json& record);

// Reads the run settings of a production request.
RunSettings read_run_settings(const nlohmann::json& request);
// The song and the photographs copied into the project's sources, the settings, and (fresh runs)
// the user's keyframes filed as director frames.
boost::asio::awaitable<PhaseResult> prepare_run_sources(RunContext& ctx);

// Shot id -> still frame of the record's director frames (a later entry wins; missing files are
// skipped).
std::map<std::string, std::filesystem::path> director_frame_map(const nlohmann::json& record);
struct ClipRefusal {
  uint64_t shot_index = 0;
  std::string reason;
};
// The edit list of the clips accepted earlier, in shot order, each re-verified against the
// project's provenance and clips folder; the first refusal instead.
std::variant<nlohmann::json, ClipRefusal> verify_accepted_clips(
    const nlohmann::json& record, const std::string& job_id,
    const std::optional<std::filesystem::path>& project_dir);
// The director-frame map and the verified edit list into the run; a refused clip ends the run.
boost::asio::awaitable<PhaseResult> verify_clip_provenance(RunContext& ctx);

}  // namespace sivo::media::music
