// A critique may ask to reuse an archived director-frame candidate that the frame checks once
// rejected ("reuse candidate 2"). The candidate is found in the project folder, checked again
// against the revised shot (the performer's identity first, which nothing overrides; then the
// vision check, whose narrow false rejections of story-only frames a careful inspection statement
// may override) and installed as the shot's director frame.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "media/music/plan/shot_references.h"  // requested_candidate_number, check_score

namespace sivo::media::music {

// The archived file of candidate `number` of the shot: "takes/director_<id>_candidate_NN.png", else
// "rejected-director-frames/<id>_candidate_NN.png" in the project folder; none when neither exists.
std::optional<std::filesystem::path> find_director_frame_candidate(const std::filesystem::path& project_dir,
                                                                   std::string_view shot_id, int number);

// The quality record that stands in for a failed vision check of a story-only candidate, or none
// when the rejection `rejection` stands. `review_log` is the project's, searched for the best
// earlier rejection of the same candidate.
std::optional<nlohmann::json> inspected_candidate_override(std::string_view rejection, std::string_view instruction,
                                                           const nlohmann::json& review_log,
                                                           std::string_view shot_id, int number,
                                                           bool identity_required);

// Installs `entry` as the director frame of `shot_index` (earlier frames of that shot dropped,
// frames kept in shot order, those without a numeric index last) and logs the accepted reuse.
void install_reused_director_frame(nlohmann::json& project, uint32_t shot_index, nlohmann::json entry,
                                   nlohmann::json review_entry);

// The checks a reused candidate passes again, and how it is filed: the identity probe of a still
// frame against the performer's photographs (nothing overrides it), the director-frame vision
// check (the quality record, or the rejection), the still-frame wording of a moving direction,
// and the archive copy into a project section.
struct CandidateChecks {
  std::function<boost::asio::awaitable<Status>(const std::filesystem::path& frame,
                                               const std::vector<std::string>& references)>
      identity;
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(const std::filesystem::path& frame, std::string lyric,
                                                               std::string direction, bool performer_required)>
      vision;
  std::function<std::string(std::string_view direction)> still_direction;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& project_dir,
                                              const std::filesystem::path& source, std::string_view section,
                                              std::string_view stem)>
      archive;
};

// Reuses the candidate the instruction names for the one chosen shot (read after its rewrite):
// found, checked again and installed as the shot's director frame, the chosen list then emptied.
// The refusal text when it cannot be; nothing changes in the project then. `project_dir` is the
// project's folder (none when the id has none).
boost::asio::awaitable<std::optional<std::string>> reuse_archived_candidate(
    nlohmann::json& project, std::vector<uint32_t>& chosen, int number, const std::string& instruction,
    const std::optional<std::filesystem::path>& project_dir, const CandidateChecks& checks);

}  // namespace sivo::media::music
