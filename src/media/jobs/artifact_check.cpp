#include "media/jobs/artifact_check.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/text.h"
#include "core/whole_file.h"
#include "media/jobs/media_job_store.h"
#include "media/ops/image_bytes.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string last_component(std::string_view text) {
  const size_t slash = text.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::optional<std::string> engine_of(const json& result) {
  if (!result.is_object()) return std::nullopt;
  if (auto e = result.find("engine"); e != result.end() && e->is_string()) return e->get<std::string>();
  if (auto config = result.find("config"); config != result.end() && config->is_object()) {
    for (const char* key : {"effective_engine", "mode"})
      if (auto e = config->find(key); e != config->end() && e->is_string()) return e->get<std::string>();
  }
  return std::nullopt;
}

// The MIME type an artifact records: by extension, the QuickTime family as MP4 (players treat them
// alike), anything else by the job's kind.
std::string artifact_mime_type(std::string_view name, std::string_view media_type) {
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : text::to_lower(name.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/mp4"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
  }};
  for (const auto& [known, type] : kTypes)
    if (known == ext) return std::string(type);
  return media_type == "image" ? "image/*" : "video/*";
}

MediaProbe probe_of(ProbeStatus status, std::string detail) {
  MediaProbe probe;
  probe.status = status;
  probe.detail = std::move(detail);
  return probe;
}

}  // namespace

std::optional<fs::path> media_result_file_path(const json& result, const MediaFolderRoots& roots) {
  if (!result.is_object()) return std::nullopt;
  if (auto p = result.find("path"); p != result.end() && p->is_string()) {
    // Only a path inside the media folders is ever bound; anything else is looked up by name.
    if (auto inside = resolve_media_file_path(p->get<std::string>(), roots)) return inside;
  }
  for (const char* key : {"filename", "url"}) {
    if (auto v = result.find(key); v != result.end() && v->is_string())
      if (auto found = find_media_output(roots, last_component(v->get<std::string>()))) return found;
  }
  return std::nullopt;
}

Result<MediaArtifact> exact_media_artifact_from_result(const MediaJobRecord& job, const json& result,
                                                       const MediaFolderRoots& roots) {
  const auto path = media_result_file_path(result, roots);
  // Only a file inside the media folders is ever looked at, so a path elsewhere reads as none.
  if (!path)
    return std::unexpected(Error{
        "Generation returned no exact artifact path, filename, or URL; refusing to attach an untagged output"});
  const std::string name = path->filename().string();
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec) return std::unexpected(Error{"Exact generation artifact is unavailable: " + ec.message()});
  const auto size = fs::is_regular_file(status) ? fs::file_size(*path, ec) : 0;
  if (ec) return std::unexpected(Error{"Exact generation artifact is unavailable: " + ec.message()});
  if (size == 0) return std::unexpected(Error{"Exact generation artifact is empty or is not a file"});
  if (name.empty() || !text::is_valid_utf8(name) || !is_media_file_extension(name))
    return std::unexpected(Error{"Exact generation artifact has no safe filename"});
  auto digest = hash_media_artifact_file(*path);
  if (!digest) return std::unexpected(digest.error());
  // What an account other than the owner made is served under its own prefix, as its answer says.
  const auto url = result.find("url");
  const bool account_own = url != result.end() && url->is_string() &&
                           url->get_ref<const std::string&>().starts_with(kAccountMediaUrlPrefix);
  return MediaArtifact{name,
                       std::string(account_own ? kAccountMediaUrlPrefix : kMediaOutputsUrlPrefix) + name,
                       job.media_type,
                       artifact_mime_type(name, job.media_type),
                       size,
                       *digest,
                       "exact_response_artifact"};
}

MediaProbe probe_published_file(const MediaJobRecord& job, const fs::path& path, const Env& env) {
  if (job.media_type == "image") {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return probe_of(ProbeStatus::undecodable, "could not be opened: " + ec.message());
    if (size > kImageDecodeLimitBytes)
      return probe_of(ProbeStatus::unavailable,
                      fmt::format("{} bytes is past the {}-byte decode limit on this device", size,
                                  kImageDecodeLimitBytes));
    auto bytes = read_file_or_reason(path);
    if (!bytes) return probe_of(ProbeStatus::undecodable, "could not be read: " + bytes.error());
    auto decoded = decode_image_fully(*bytes);
    if (!decoded)
      return probe_of(ProbeStatus::undecodable, "the image decoder refused it: " + decoded.error().message);
    if (decoded->width == 0 || decoded->height == 0)
      return probe_of(ProbeStatus::undecodable,
                      fmt::format("decoded to {}x{} pixels", decoded->width, decoded->height));
    MediaProbe probe = probe_of(ProbeStatus::decoded, "decoded by the image decoder");
    probe.width = decoded->width;
    probe.height = decoded->height;
    return probe;
  }
  if (!media_probe_available(env))
    return probe_of(ProbeStatus::unavailable, "no media probe is installed on this device");
  auto geometry = probe_media_with_ffprobe(path, env);
  if (!geometry) return probe_of(ProbeStatus::undecodable, geometry.error().message);
  if (geometry->width == 0 || geometry->height == 0 || geometry->duration_seconds <= 0)
    return probe_of(ProbeStatus::undecodable,
                    fmt::format("the media probe read {}x{} and {:.3f} seconds, which is not a playable clip",
                                geometry->width, geometry->height, geometry->duration_seconds));
  MediaProbe probe = probe_of(ProbeStatus::decoded, "read by the media probe");
  probe.width = geometry->width;
  probe.height = geometry->height;
  probe.duration_seconds = geometry->duration_seconds;
  probe.fps = geometry->fps;
  probe.has_audio = geometry->has_audio;
  return probe;
}

json check_returned_media_artifact(MediaJobRecord& job, db::Database& db, int64_t account_id, json result,
                                   const MediaFolderRoots& roots, const Env& env) {
  if (result.is_object())
    if (auto e = result.find("error"); e != result.end() && e->is_string()) {
      mark_media_job_failed(job, e->get<std::string>());
      persist_media_job(db, account_id, job);
      return attach_media_job_fields(std::move(result), job);
    }
  set_media_job_state(job, MediaJobStatus::verifying, 0.94, "Asking a decoder to open the returned artifact");
  persist_media_job(db, account_id, job);
  auto artifact = exact_media_artifact_from_result(job, result, roots);
  if (!artifact) {
    mark_media_job_failed(job, artifact.error().message);
    if (result.is_object()) result["job_contract_error"] = artifact.error().message;
  } else {
    const auto path = media_result_file_path(result, roots);
    MediaProbe probe = path ? probe_published_file(job, *path, env)
                            : probe_of(ProbeStatus::unavailable, "the response carried no path to decode");
    const bool undecodable = probe.status == ProbeStatus::undecodable;
    complete_media_job(job, engine_of(result), std::move(*artifact), std::move(probe));
    if (undecodable && result.is_object()) {
      result["job_contract_error"] = *job.error;
      result["error"] = *job.error;
      result["status"] = "failed";
    }
  }
  if (!persist_media_job(db, account_id, job) && result.is_object())
    result["job_record_error"] =
        "This outcome could not be written down, so polling this job id will not show it";
  return attach_media_job_fields(std::move(result), job);
}

std::optional<fs::path> find_published_media_file(const MediaFolderRoots& roots, const MediaArtifact& artifact,
                                                  int64_t account_id) {
  constexpr std::string_view kProjectPrefix = "/media/music-projects/";
  const std::string_view url = artifact.url;
  // An account's result was moved into its own outputs folder, which its URL prefix names.
  if (url.starts_with(kAccountMediaUrlPrefix)) return find_media_output(roots, artifact.filename, account_id);
  if (!url.starts_with(kProjectPrefix)) return find_media_output(roots, artifact.filename);
  // "<project id>/<section>/<name>", each a plain name, the last the artifact's own.
  std::vector<std::string> parts;
  std::string_view rest = url.substr(kProjectPrefix.size());
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
    parts.emplace_back(rest.substr(0, slash));
  parts.emplace_back(rest);
  if (parts.size() != 3 || parts[2] != artifact.filename) return std::nullopt;
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) return std::nullopt;
  const auto projects = music_video_projects_dir(roots);
  if (!projects) return std::nullopt;
  return resolve_media_file_path((*projects / parts[0] / parts[1] / parts[2]).string(), roots);
}

bool verify_published_media_job(MediaJobRecord& job, db::Database& db, int64_t account_id,
                                const MediaFolderRoots& roots) {
  if (job.status != MediaJobStatus::completed || !job.artifact) return false;
  const MediaArtifact recorded = *job.artifact;
  std::optional<std::string> failure;
  const auto path = find_published_media_file(roots, recorded, account_id);
  if (!path) {
    failure = "The published file is no longer on this device";
  } else {
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec) {
      failure = "The published file could not be read on this device";
    } else if (size != recorded.size_bytes) {
      failure = fmt::format("The published file is now {} bytes, not the {} this job produced", size,
                            recorded.size_bytes);
    } else if (auto digest = hash_media_artifact_file(*path); !digest) {
      failure = digest.error().message;
    } else if (*digest != recorded.sha256) {
      failure = "The published file is the same size but no longer has this job's digest";
    }
  }
  if (!failure) return false;
  fail_published_media_job(job, *failure);
  persist_media_job(db, account_id, job);
  return true;
}

}  // namespace sivo::media
