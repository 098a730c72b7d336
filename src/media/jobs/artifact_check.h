// Binding a generator's answer to the exact file it names, and proving later that the file is
// still that one. Both block (they read and hash files): call them from blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "media/jobs/media_job.h"

namespace sivo::media {

// Files above this size are published without an image decode.
inline constexpr uint64_t kImageDecodeLimitBytes = 100663296;

// The local file a result names: its "path" when that is a file inside the media outputs
// folder, else the last component of "filename" or "url" found there.
std::optional<std::filesystem::path> media_result_file_path(const nlohmann::json& result,
                                                            const MediaFolderRoots& roots);

// The artifact for the exact file the result names (it must exist inside the outputs folder, be
// non-empty and carry a media name), with its MIME type and SHA-256; the error is the refusal.
Result<MediaArtifact> exact_media_artifact_from_result(const MediaJobRecord& job,
                                                       const nlohmann::json& result,
                                                       const MediaFolderRoots& roots);

// The decode outcome of a published file of the job's media type.
MediaProbe probe_published_file(const MediaJobRecord& job, const std::filesystem::path& path, const Env& env);

// Proves the result's claim, finishes the job (completed or failed), stores it and answers the
// result with the job's fields added.
nlohmann::json check_returned_media_artifact(MediaJobRecord& job, db::Database& db, int64_t account_id,
                                             nlohmann::json result, const MediaFolderRoots& roots,
                                             const Env& env = ProcessEnv::instance());

// Where a published artifact lies now: a music-video project's file for a
// "/media/music-projects/<id>/<section>/<name>" URL, the account's own outputs file for a
// "/media/account/<name>" URL, else the shared media outputs file of its name.
std::optional<std::filesystem::path> find_published_media_file(const MediaFolderRoots& roots,
                                                               const MediaArtifact& artifact, int64_t account_id);

// For a completed job: fails it (and stores it) when its published file is gone, resized or
// rewritten. True when the job was changed.
bool verify_published_media_job(MediaJobRecord& job, db::Database& db, int64_t account_id,
                                const MediaFolderRoots& roots);

}  // namespace sivo::media
