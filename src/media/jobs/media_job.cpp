#include "media/jobs/media_job.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "server/auth/crypto_kit.h"

namespace sivo::media {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<MediaJobStatus, std::string_view>, 9> kStatusNames{{
    {MediaJobStatus::queued, "queued"},
    {MediaJobStatus::preparing, "preparing"},
    {MediaJobStatus::generating, "generating"},
    {MediaJobStatus::encoding, "encoding"},
    {MediaJobStatus::verifying, "verifying"},
    {MediaJobStatus::completed, "completed"},
    {MediaJobStatus::failed, "failed"},
    {MediaJobStatus::cancelling, "cancelling"},
    {MediaJobStatus::cancelled, "cancelled"},
}};

constexpr std::array<std::pair<ProbeStatus, std::string_view>, 4> kProbeNames{{
    {ProbeStatus::not_checked, "not_checked"},
    {ProbeStatus::decoded, "decoded"},
    {ProbeStatus::unavailable, "unavailable"},
    {ProbeStatus::undecodable, "undecodable"},
}};

constexpr std::string_view kInterruptedError =
    "The app restarted while this was being generated, so its result was never recorded. No file in the "
    "output "
    "folder can be claimed as this job's artifact; ask again to start a new one.";

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json artifact_json(const MediaArtifact& a) {
  return {{"filename", a.filename},      {"url", a.url},
          {"media_type", a.media_type},  {"mime_type", a.mime_type},
          {"size_bytes", a.size_bytes},  {"sha256", a.sha256},
          {"correlation", a.correlation}};
}

json probe_json(const MediaProbe& p) {
  std::string_view status = "not_checked";
  for (const auto& [value, name] : kProbeNames)
    if (value == p.status) status = name;
  return {{"status", status},
          {"detail", p.detail},
          {"width", optional_json(p.width)},
          {"height", optional_json(p.height)},
          {"duration_seconds", optional_json(p.duration_seconds)},
          {"fps", optional_json(p.fps)},
          {"has_audio", optional_json(p.has_audio)}};
}

std::string text_of(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view media_job_status_name(MediaJobStatus status) {
  for (const auto& [value, name] : kStatusNames)
    if (value == status) return name;
  return "queued";
}

std::optional<MediaJobStatus> media_job_status_from(std::string_view name) {
  for (const auto& [value, known] : kStatusNames)
    if (known == name) return value;
  return std::nullopt;
}

bool is_terminal(MediaJobStatus status) {
  return status == MediaJobStatus::completed || status == MediaJobStatus::failed ||
         status == MediaJobStatus::cancelled;
}

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string new_process_marker() {
  // A fresh random id per run: a pid repeats across restarts, this does not.
  return "run_" + server::auth::uuid_v4_simple();
}

MediaJobRecord new_media_job_record(std::string_view media_type,
                                    const std::optional<std::string>& client_request_id,
                                    std::string fingerprint, std::string owner_process) {
  MediaJobRecord job;
  // 32 hexadecimal digits: a job id is a plain word (letters, digits, "_"), as its project folder
  // and the words of a chat reply need.
  job.job_id = "media_" + server::auth::uuid_v4_simple();
  // Trimmed, control characters (below 0x20, 0x7F to 0x9F) taken out, its first 160 characters.
  std::string client;
  if (client_request_id) {
    const std::string_view given = text::trim(*client_request_id);
    size_t kept = 0;
    for (size_t i = 0; i < given.size() && kept < 160;) {
      const unsigned char lead = static_cast<unsigned char>(given[i]);
      const size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::string_view ch = given.substr(i, width);
      i += width;
      const bool c1 = ch.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
      if ((width == 1 && (lead < 0x20 || lead == 0x7F)) || c1) continue;
      client += ch;
      ++kept;
    }
  }
  job.client_request_id = client.empty() ? "media_request_" + server::auth::uuid_v4_simple() : client;
  job.request_fingerprint = std::move(fingerprint);
  job.media_type = text::to_lower(text::trim(media_type));
  job.created_at_ms = job.updated_at_ms = unix_ms_now();
  job.owner_process = std::move(owner_process);
  return job;
}

bool is_valid_media_job_id(std::string_view id) {
  if (id.size() < 7 || id.size() > 96 || !id.starts_with("media_")) return false;
  return std::all_of(id.begin() + 6, id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<std::string> media_client_request_id(const json& request) {
  if (!request.is_object()) return std::nullopt;
  for (const char* key : {"client_request_id", "generation_request_id", "request_id"}) {
    const auto it = request.find(key);
    if (it == request.end()) continue;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::nullopt;
}

std::string media_request_fingerprint(std::string_view media_type, const json& request) {
  return hex_of(server::auth::sha256({media_type, "\n", dump_json(request)}));
}

void set_media_job_state(MediaJobRecord& job, MediaJobStatus status, double progress, std::string phase) {
  if (is_terminal(job.status)) return;
  job.status = status;
  job.progress = std::clamp(progress, 0.0, 1.0);
  job.phase = std::move(phase);
  job.updated_at_ms = unix_ms_now();
}

void mark_media_job_failed(MediaJobRecord& job, std::string error) {
  if (is_terminal(job.status)) return;
  job.status = MediaJobStatus::failed;
  job.phase = "Generation failed";
  job.error = std::move(error);
  job.updated_at_ms = unix_ms_now();
}

bool mark_media_job_interrupted(MediaJobRecord& job, std::string_view current_process) {
  // A record that names no process cannot be told apart from a live run of this one.
  if (is_terminal(job.status) || job.owner_process.empty() || job.owner_process == current_process)
    return false;
  mark_media_job_failed(job, std::string(kInterruptedError));
  job.phase = "Interrupted by a restart";
  return true;
}

void complete_media_job(MediaJobRecord& job, std::optional<std::string> engine, MediaArtifact artifact,
                        MediaProbe probe) {
  if (is_terminal(job.status)) return;
  job.engine = std::move(engine);
  if (probe.status == ProbeStatus::undecodable) {
    mark_media_job_failed(job, "The file was produced but no decoder could read it: " + probe.detail);
    job.probe = std::move(probe);
    return;
  }
  job.status = MediaJobStatus::completed;
  job.progress = 1.0;
  switch (probe.status) {
    case ProbeStatus::not_checked:
      job.phase = "Artifact correlated and published; not decoded";
      break;
    case ProbeStatus::decoded:
      job.phase = "Artifact decoded and published";
      break;
    case ProbeStatus::unavailable:
      job.phase = "Artifact published; no decoder on this device could open it";
      break;
    case ProbeStatus::undecodable:
      job.phase = "Artifact published without a readable decode";
      break;
  }
  job.artifact = std::move(artifact);
  job.probe = std::move(probe);
  job.error.reset();
  job.updated_at_ms = unix_ms_now();
}

void fail_published_media_job(MediaJobRecord& job, std::string error) {
  if (job.status != MediaJobStatus::completed) return;
  job.status = MediaJobStatus::failed;
  job.progress = 1.0;
  job.phase = "Published artifact is no longer available";
  job.error = std::move(error);
  job.artifact.reset();
  job.updated_at_ms = unix_ms_now();
}

json serialize_media_job_record(const MediaJobRecord& job) {
  return {{"schema_version", 1},
          {"job_id", job.job_id},
          {"client_request_id", job.client_request_id},
          {"request_fingerprint", job.request_fingerprint},
          {"media_type", job.media_type},
          {"status", media_job_status_name(job.status)},
          {"progress", job.progress},
          {"phase", job.phase},
          {"engine", optional_json(job.engine)},
          {"artifact", job.artifact ? artifact_json(*job.artifact) : json(nullptr)},
          {"probe", probe_json(job.probe.value_or(MediaProbe{}))},
          {"error", optional_json(job.error)},
          {"created_at_ms", job.created_at_ms},
          {"updated_at_ms", job.updated_at_ms},
          {"process_id", job.owner_process}};
}

std::optional<MediaJobRecord> parse_media_job_record(const json& v) {
  if (!v.is_object()) return std::nullopt;
  // A record missing one of these, or holding a status or time this node does not know, is not one
  // of its records: reading it with defaults would invent a job state. Records stored before the
  // schema version was written carry none and stay readable.
  for (const char* key : {"job_id", "client_request_id", "media_type", "request_fingerprint",
                          "status", "progress", "phase", "created_at_ms", "updated_at_ms"})
    if (!v.contains(key)) return std::nullopt;
  if (const auto version = v.find("schema_version"); version != v.end())
    if (!version->is_number_integer() || version->get<int64_t>() < 0 || version->get<int64_t>() > 255)
      return std::nullopt;
  for (const char* key : {"created_at_ms", "updated_at_ms"})
    if (!v[key].is_number_integer() || v[key].get<int64_t>() < 0) return std::nullopt;
  if (!v["progress"].is_number()) return std::nullopt;
  MediaJobRecord job;
  job.job_id = text_of(v, "job_id");
  if (!is_valid_media_job_id(job.job_id)) return std::nullopt;
  const auto status = media_job_status_from(text_of(v, "status"));
  if (!status) return std::nullopt;
  job.status = *status;
  job.client_request_id = text_of(v, "client_request_id");
  job.request_fingerprint = text_of(v, "request_fingerprint");
  job.media_type = text_of(v, "media_type");
  job.progress = v["progress"].get<double>();
  job.phase = text_of(v, "phase");
  job.engine = text_member(v, "engine");
  job.error = text_member(v, "error");
  job.created_at_ms = v["created_at_ms"].get<int64_t>();
  job.updated_at_ms = v["updated_at_ms"].get<int64_t>();
  // Records written before the key was named process_id carry owner_process.
  job.owner_process = v.contains("process_id") ? text_of(v, "process_id") : text_of(v, "owner_process");
  if (const auto a = v.find("artifact"); a != v.end() && a->is_object()) {
    for (const char* key : {"filename", "url", "media_type", "mime_type", "size_bytes", "sha256", "correlation"})
      if (!a->contains(key)) return std::nullopt;
    job.artifact = MediaArtifact{text_of(*a, "filename"),
                                 text_of(*a, "url"),
                                 text_of(*a, "media_type"),
                                 text_of(*a, "mime_type"),
                                 a->value("size_bytes", uint64_t{0}),
                                 text_of(*a, "sha256"),
                                 text_of(*a, "correlation")};
  }
  MediaProbe probe;
  if (const auto p = v.find("probe"); p != v.end() && p->is_object()) {
    if (!p->contains("status") || !p->contains("detail")) return std::nullopt;
    const std::string name = text_of(*p, "status");
    bool known = false;
    for (const auto& [value, probe_name] : kProbeNames)
      if (probe_name == name) probe.status = value, known = true;
    if (!known) return std::nullopt;
    probe.detail = text_of(*p, "detail");
    const auto number = [&](const char* key) { return p->contains(key) && (*p)[key].is_number(); };
    if (number("width")) probe.width = p->value("width", 0u);
    if (number("height")) probe.height = p->value("height", 0u);
    if (number("duration_seconds")) probe.duration_seconds = p->value("duration_seconds", 0.0);
    if (number("fps")) probe.fps = p->value("fps", 0.0);
    if (p->contains("has_audio") && (*p)["has_audio"].is_boolean()) probe.has_audio = p->value("has_audio", false);
  }
  job.probe = std::move(probe);
  return job;
}

json media_job_status_json(const MediaJobRecord& job) {
  // A repeat hears the three endings by name and every stage before them as "queued"; the exact
  // stage and the whole record follow in the job fields.
  std::string_view status = "queued";
  if (job.status == MediaJobStatus::completed || job.status == MediaJobStatus::failed ||
      job.status == MediaJobStatus::cancelled)
    status = media_job_status_name(job.status);
  json out{{"status", status}, {"already_admitted", true}};
  if (job.artifact) {
    out["filename"] = job.artifact->filename;
    out["url"] = job.artifact->url;
  }
  if (job.error) out["error"] = *job.error;
  return attach_media_job_fields(std::move(out), job);
}

json attach_media_job_fields(json result, const MediaJobRecord& job) {
  if (!result.is_object()) return result;
  result["job_id"] = job.job_id;
  result["client_request_id"] = job.client_request_id;
  result["job_status"] = media_job_status_name(job.status);
  result["progress"] = job.progress;
  if (job.artifact) result["artifact"] = artifact_json(*job.artifact);
  result["job"] = serialize_media_job_record(job);
  return result;
}

}  // namespace sivo::media
