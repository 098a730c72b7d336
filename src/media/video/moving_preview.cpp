#include "media/video/moving_preview.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/confined_path.h"
#include "core/log.h"
#include "core/text.h"
#include "media/jobs/media_job.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json value_or_null(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() ? *it : json();
}

int64_t step_of(const json& object) {
  auto step = object.find("step");
  return step != object.end() && step->is_number_integer() ? step->get<int64_t>() : -1;
}

}  // namespace

std::optional<std::string> publish_native_moving_preview(const MovingPreviewTarget& target,
                                                         const json& request, const json& poll_answer,
                                                         const std::string& runtime_job_id) {
  if (!request.is_object() || !poll_answer.is_object()) return std::nullopt;
  auto project_key = request.find("progress_project_job_id");
  if (project_key == request.end() || !project_key->is_string()) return std::nullopt;
  const std::string project_id(text::trim(project_key->get_ref<const std::string&>()));
  if (project_id.empty()) return std::nullopt;
  auto preview = poll_answer.find("preview");
  if (preview == poll_answer.end() || !preview->is_object()) return std::nullopt;
  auto encoded_it = preview->find("b64_json");
  if (encoded_it == preview->end() || !encoded_it->is_string() ||
      encoded_it->get_ref<const std::string&>().empty())
    return std::nullopt;

  auto failed = [&](std::string why) -> std::optional<std::string> {
    log::err(
        fmt::format("[MusicVideo] could not publish native moving preview for {}: {}", runtime_job_id, why));
    return why;
  };
  // The project is read and written back under its write lock: the production run saves the same
  // project, and neither may undo the other.
  auto held = target.locks.lock(project_id);
  auto project = music::load_music_video_project(target.db, target.account_id, project_id);
  if (!project || !project->is_object())
    return failed(fmt::format("music-video project {} is unavailable", project_id));
  const json current = value_or_null(*project, "generation_preview");
  const int64_t current_step = current.is_object() ? step_of(current) : -1;
  const json& given_step = value_or_null(*preview, "step");
  const int64_t step = given_step.is_number_integer() ? given_step.get<int64_t>() : 0;
  if (step <= current_step) return std::nullopt;

  std::string_view encoded = encoded_it->get_ref<const std::string&>();
  if (const size_t comma = encoded.find(','); comma != std::string_view::npos)
    encoded.remove_prefix(comma + 1);
  auto bytes = base64_decode(encoded);
  if (!bytes) return failed("native moving preview was not valid base64: " + bytes.error().message);
  if (bytes->size() <= 63)
    return failed(fmt::format("native moving preview contained only {} bytes", bytes->size()));
  const auto folder = music::music_video_project_dir(target.roots, project_id);
  if (!folder) return failed(fmt::format("invalid music-video project id: {}", project_id));
  const fs::path preview_dir = *folder / "preview";
  std::error_code ec;
  fs::create_directories(preview_dir, ec);
  if (ec) return failed("could not create moving preview directory: " + ec.message());
  const fs::path step_file = preview_dir / fmt::format(".rendering-step-{}.webm", step);
  const fs::path published = preview_dir / "rendering.webm";
  if (auto written = write_confined_file(preview_dir, step_file.filename().string(), *bytes); !written)
    return failed("could not write moving preview: " + written.error().message);
  fs::rename(step_file, published, ec);
  if (ec) return failed("could not publish moving preview atomically: " + ec.message());

  json total = request.contains("steps") ? request["steps"] : value_or_null(*preview, "total_steps");
  json noisy = value_or_null(*preview, "is_noisy");
  (*project)["generation_preview"] = json{{"path", published.string()},
                                          {"project_path", published.string()},
                                          {"kind", "latent_moving_video"},
                                          {"approved", false},
                                          {"continuous", true},
                                          {"shot_id", value_or_null(request, "progress_shot_id")},
                                          {"attempt", value_or_null(request, "progress_attempt")},
                                          {"step", step},
                                          {"total_steps", std::move(total)},
                                          {"frame_count", value_or_null(*preview, "frame_count")},
                                          {"fps", value_or_null(*preview, "fps")},
                                          {"is_noisy", noisy.is_null() ? json(true) : noisy},
                                          {"updated_at_ms", unix_ms_now()}};
  music::save_music_video_project(target.db, target.roots, target.account_id, project_id, *project);
  return std::nullopt;
}

}  // namespace sivo::media
