// A swarm job's files as its pages reach them: the files of its artifacts folder (listed, read one
// by one under the path rule), the job-scoped link token that lets a frame or a download link
// (which cannot carry a header) reach them, the ZIP download of the project with its skip rules
// and generated README, and the copy of a finished job's static site into a deployed app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::swarm {

// How long a link token handed out with a job's answer stays good.
inline constexpr int64_t kJobLinkTokenSecs = 6 * 3600;

// "<expiry>.<signature>": the job id and the expiry signed with the node's token secret (kept
// apart from access tokens by its own label), so the token opens that one job's files only.
std::string make_job_link_token(std::string_view secret, int64_t job_id, int64_t expires_unix);
// True when the token was made for this job with this secret and has not expired. An empty
// secret verifies nothing.
bool verify_job_link_token(std::string_view secret, int64_t job_id, std::string_view token, int64_t now_unix);

struct ArtifactFile {
  std::string path;  // relative to the folder, parts joined by "/"
  uint64_t size = 0;
};

// Every plain file of the folder (links not followed, 8 levels deep at most) whose relative path
// the path rule accepts, sorted by path; empty when the folder does not exist.
std::vector<ArtifactFile> list_job_artifact_files(const std::filesystem::path& folder);

// The regular file of the folder that a request path names (the path rule, then canonical and
// inside the canonical folder); none otherwise.
std::optional<std::filesystem::path> resolve_job_artifact_file(const std::filesystem::path& folder,
                                                               std::string_view request_path);

// The media type of a file name by its extension; "application/octet-stream" for one unknown.
std::string media_type_for(const std::filesystem::path& file);

// True for a relative name the download leaves out (dependency folders, caches, build output,
// the system's bookkeeping files).
bool download_skips(std::string_view relative_name);

// The README of a packed project that has none, by what its top folder holds.
std::string generated_project_readme(const std::filesystem::path& folder);

// The project's files (12 levels deep at most, each at most 20 MiB) and a README when it has none,
// as one ZIP archive; the failure text ("no exportable files in project", a read or archive error).
Result<std::string> pack_project_download(const std::filesystem::path& folder);

// Copies the static site of `source` (a folder with a top-level index.html) into `target`,
// replacing it whole; the sorted relative paths copied, or the failure text.
Result<std::vector<std::string>> deploy_static_folder(const std::filesystem::path& source,
                                                      const std::filesystem::path& target,
                                                      int64_t now_millis);

}  // namespace sivo::swarm
