#include "media/music/revise/project_audit.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

const json* pointer(const json& doc, const char* where) {
  const json::json_pointer at(where);
  if (!doc.is_object() || !doc.contains(at)) return nullptr;
  return &doc.at(at);
}

bool is_json_true(const json& doc, const char* where) {
  const json* value = pointer(doc, where);
  return value && value->is_boolean() && value->get<bool>();
}

// A trimmed text at `where`; empty when absent or not a text.
std::string trimmed_at(const json& doc, const char* where) {
  const json* value = pointer(doc, where);
  if (!value || !value->is_string()) return "";
  return std::string(text::trim(value->get_ref<const std::string&>()));
}

bool names_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

size_t accepted_clip_count(const json& project) {
  if (!project.is_object()) return 0;
  auto it = project.find("accepted_clips");
  return it != project.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

int64_t music_video_stale_ms(const Env& env) {
  return env::clamped_int(env, "SIVO_MUSIC_VIDEO_STALE_MS", 7'200'000, 1, 604'800'000);
}

bool claims_completion(const MediaJobRecord& job, const json& project) {
  return job.status == MediaJobStatus::completed ||
         (project.is_object() && project.value("status", json()) == json("completed"));
}

std::optional<std::string> completion_verdict(const json& project) {
  const json* frames = pointer(project, "/final/proof/frame_count");
  // Exactly the integer 8: a float 8.0 is a receipt some other writer made, not ours.
  const bool eight = frames && frames->is_number_integer() && !frames->is_number_float() &&
                     (frames->is_number_unsigned() ? frames->get<uint64_t>() == 8 : frames->get<int64_t>() == 8);
  const bool proven = is_json_true(project, "/final/whole_video_review/ship") && eight &&
                      is_json_true(project, "/final/all_quality_gates_passed");
  if (!proven)
    return "Project was marked completed without a passing whole-video review and complete eight-frame proof; it "
           "is an unverified candidate, not a deliverable";
  if (names_file(trimmed_at(project, "/final/path"))) return std::nullopt;
  const std::string master = trimmed_at(project, "/final/project_master_path");
  if (names_file(master))
    return "Project was marked completed, but its published final is missing. The archived master remains "
           "recoverable at " +
           master;
  return "Project was marked completed, but neither its published final nor archived master exists";
}

void fail_unproven_completion(MediaJobRecord& job, json& project, const std::string& verdict, int64_t now_ms) {
  if (job.status == MediaJobStatus::completed) {
    job.status = MediaJobStatus::failed;
    job.progress = 1.0;
    job.phase = "Published artifact is no longer available";
    job.error = verdict;
    job.artifact.reset();
    job.updated_at_ms = now_ms;
  } else {
    mark_media_job_failed(job, verdict);
  }
  if (!project.is_object()) project = json::object();
  project["status"] = "failed";
  project["phase"] = verdict;
}

bool production_looks_stale(const MediaJobRecord& job, const json& project, int64_t now_ms, int64_t stale_ms) {
  switch (job.status) {
    case MediaJobStatus::queued:
    case MediaJobStatus::preparing:
    case MediaJobStatus::generating:
    case MediaJobStatus::encoding:
    case MediaJobStatus::verifying:
      break;
    default:
      return false;
  }
  if (project.is_object())
    if (auto status = project.find("status"); status != project.end() && status->is_string()) {
      const auto& s = status->get_ref<const std::string&>();
      if (s == "completed" || s == "failed" || s == "stopped") return false;
    }
  const int64_t quiet = std::max<int64_t>(0, now_ms - job.updated_at_ms);
  return quiet > stale_ms;
}

void mark_production_recovered(MediaJobRecord& job, json& project, int64_t now_ms) {
  const size_t clips = accepted_clip_count(project);
  job.status = MediaJobStatus::preparing;
  job.progress = std::clamp(job.progress, 0.06, 0.99);
  job.phase = "Resuming interrupted full-song production from " + std::to_string(clips) + " approved clips";
  job.error.reset();
  job.artifact.reset();
  job.updated_at_ms = now_ms;
  if (!project.is_object()) project = json::object();
  project["status"] = "queued";
  project["phase"] =
      "Sivo recovered the interrupted production and is resuming after " + std::to_string(clips) + " approved clips";
  project["recovery"] = json{{"accepted_clips_preserved", clips},
                             {"recovered_at_ms", now_ms},
                             {"resumed_automatically", true}};
}

}  // namespace sivo::media::music
