// Delivering a verified music video: the stable URL of the project's delivery master, the small
// phone preview encoded beside it, and the guarded export of the master into a shared folder (a
// mounted share or drive). The export opens the target folder once and works only inside that
// open folder: the copy is created there under a hidden name that must not exist yet (no link
// followed), hashed through the same open file, and renamed into place within the folder, so a
// link or a swapped folder cannot redirect the write. They block: call them from blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::media::music {

// "/media/music-projects/<id>/delivery/<name>" with the name percent-encoded; empty for no name.
std::string delivery_url(std::string_view project_id, std::string_view file_name);

// The phone preview's size: the long side at most 960 (never upscaled), each side even (2 at least).
std::pair<uint32_t, uint32_t> phone_preview_size(uint32_t width, uint32_t height);

// Encodes "phone-preview.mp4" in `delivery_dir` from `master`; its record, or the failure text.
Result<nlohmann::json> encode_phone_preview(const std::filesystem::path& delivery_dir,
                                            const std::filesystem::path& master, uint32_t width,
                                            uint32_t height, std::string_view project_id,
                                            const Env& env = ProcessEnv::instance(),
                                            const std::shared_ptr<CancelToken>& cancel = nullptr);

// The shared-export file name the request wishes (its last component, kept to safe characters,
// an ".mp4" name), else "<slug>-verified-<first 16 of the id>.mp4".
std::string shared_export_file_name(const nlohmann::json& request, std::string_view project_id);

// Exports `master` (which must lie inside `delivery_dir`) into the request's shared folder (else
// SIVO_VERIFIED_MEDIA_EXPORT_DIR) below /mnt, /media or a root of SIVO_SHARED_MEDIA_ROOTS, when the
// final candidate passed its whole-video review with a complete proof. Nothing when no folder is
// named; the export record (stamped by `clock`) when it was published; the failure text otherwise.
Result<std::optional<nlohmann::json>> export_verified_master(const nlohmann::json& request,
                                                             const nlohmann::json& final_candidate,
                                                             const std::filesystem::path& delivery_dir,
                                                             const std::filesystem::path& master,
                                                             std::string_view project_id, const Clock& clock,
                                                             const Env& env = ProcessEnv::instance());

}  // namespace sivo::media::music
