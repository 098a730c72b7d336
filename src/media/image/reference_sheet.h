// The reference images of an image request: every one it names, and the one a job renders from:
// the single reference as given, or, for two to four (more are ignored), a contact sheet that
// ffmpeg lays out in 512-pixel cells (side by side for two, a 2 x 2 grid for three or four).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media {

// The texts of reference_images, reference_image_paths, image_paths, init_images and
// source_images (a text or a list of texts), then of reference_image_path, reference_image,
// image_path, seed_image, input_image, init_image, init_image_path and source_image; blank texts
// are left out.
std::vector<std::string> collect_request_reference_images(const nlohmann::json& body);

// The ffmpeg filter that lays out `count` (2 to 4) references.
std::string contact_sheet_filter(size_t count);

// The reference a job of `account` uses: none, the only one, or the path of a new contact sheet in
// the account's outputs folder (each of the first four must be a file the account's media rule
// admits). Blocking.
Result<std::optional<std::string>> prepare_job_reference(const std::vector<std::string>& references,
                                                         const MediaFolderRoots& roots, const Env& env,
                                                         int64_t account);

// Records on a result object how many references the request named, which, and the one used.
void annotate_reference_images(nlohmann::json& result, const std::vector<std::string>& references,
                               const std::optional<std::string>& effective);

}  // namespace sivo::media
