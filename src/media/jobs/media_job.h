// The media job record: one generation request from admission to its published file, and the
// exact file (name, size, SHA-256) it stands for. Its state moves only forward: once completed,
// failed or cancelled, nothing changes it except the published-file check, which fails a
// completed job whose file went away or changed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::media {

enum class MediaJobStatus {
  queued,
  preparing,
  generating,
  encoding,
  verifying,
  completed,
  failed,
  cancelling,
  cancelled
};
std::string_view media_job_status_name(MediaJobStatus status);
std::optional<MediaJobStatus> media_job_status_from(std::string_view name);
bool is_terminal(MediaJobStatus status);

struct MediaArtifact {
  std::string filename;
  std::string url;
  std::string media_type;
  std::string mime_type;
  uint64_t size_bytes = 0;
  std::string sha256;  // lower-case hex
  std::string correlation;
};

enum class ProbeStatus { not_checked, decoded, unavailable, undecodable };
struct MediaProbe {
  ProbeStatus status = ProbeStatus::not_checked;
  std::string detail;
  std::optional<uint32_t> width, height;
  std::optional<double> duration_seconds, fps;
  std::optional<bool> has_audio;
};

struct MediaJobRecord {
  std::string job_id;
  std::string client_request_id;
  std::string request_fingerprint;
  std::string media_type;
  MediaJobStatus status = MediaJobStatus::queued;
  double progress = 0.02;
  std::string phase = "Waiting for the native media slot";
  std::optional<std::string> engine;
  std::optional<MediaArtifact> artifact;
  std::optional<MediaProbe> probe;
  std::optional<std::string> error;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::string owner_process;  // the marker of the process that runs the job
};

// A marker unique to one run of a node ("run_" + a random UUID); the node's media state keeps the
// one its jobs carry, stored as their `process_id`.
std::string new_process_marker();
int64_t unix_ms_now();

// A new queued job: id "media_" + UUID; the client id trimmed, without control characters, its first
// 160 characters, else "media_request_" + UUID.
MediaJobRecord new_media_job_record(std::string_view media_type,
                                    const std::optional<std::string>& client_request_id,
                                    std::string fingerprint, std::string owner_process);
// "media_" followed by 1 to 90 letters, digits, "-" or "_".
bool is_valid_media_job_id(std::string_view id);

// The client's id for idempotent admission: `client_request_id`, else `generation_request_id`,
// else `request_id` (the first present key; none when it is not a string).
std::optional<std::string> media_client_request_id(const nlohmann::json& request);
// The hex SHA-256 of the media type and the request's canonical JSON text.
std::string media_request_fingerprint(std::string_view media_type, const nlohmann::json& request);

// Sets status, progress (held to 0..1) and phase; nothing once terminal.
void set_media_job_state(MediaJobRecord& job, MediaJobStatus status, double progress, std::string phase);
void mark_media_job_failed(MediaJobRecord& job, std::string error);
// Fails a job that never reached an end and whose owner is named and is not the running node
// (`current_process`); true when it did.
bool mark_media_job_interrupted(MediaJobRecord& job, std::string_view current_process);
// Completes the job with its published file, or fails it when the probe could not decode it.
void complete_media_job(MediaJobRecord& job, std::optional<std::string> engine, MediaArtifact artifact,
                        MediaProbe probe);
// A completed job whose published file is gone or changed becomes failed; others stay.
void fail_published_media_job(MediaJobRecord& job, std::string error);

nlohmann::json serialize_media_job_record(const MediaJobRecord& job);
std::optional<MediaJobRecord> parse_media_job_record(const nlohmann::json& value);
// The public status object of an admitted job (answered for a repeated request).
nlohmann::json media_job_status_json(const MediaJobRecord& job);
// Adds the job's fields to an object result (job_id, client_request_id, job_status, progress,
// artifact, job); other values are returned unchanged.
nlohmann::json attach_media_job_fields(nlohmann::json result, const MediaJobRecord& job);

}  // namespace sivo::media
