// The keys of a media request that steer its run rather than say what to make (plan without
// rendering, wait for the output, resume, the shots to revise and why, restore the operator lane
// afterwards), read in one place, and the performer's identity reference images it names.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::media {

inline constexpr std::array<std::string_view, 6> kMediaRunControlKeys{
    "plan_only",           "wait_for_output",      "resume_existing",
    "revision_shot_indices", "revision_instruction", "restore_operator_after_media"};

// `plan_only`, or `dry_run` only when `plan_only` is absent; true only for the JSON value true.
bool is_plan_only_request(const nlohmann::json& request);

// The identity references a request names: the trimmed, non-empty strings of
// `identity_reference_paths` (else `identity_references`) when that list gives any; otherwise the
// trimmed text of `identity_reference_path` (else `identity_reference`) when it is not blank;
// otherwise none. Duplicates stay.
std::vector<std::string> request_identity_reference_paths(const nlohmann::json& request);

// A copy of the request without its run controls; a value that is not an object is copied as is.
nlohmann::json strip_media_run_controls(const nlohmann::json& request);

}  // namespace sivo::media
