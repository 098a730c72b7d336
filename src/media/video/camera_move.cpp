#include "media/video/camera_move.h"

#include <algorithm>

#include "core/log.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "media/ops/image_bytes.h"
#include "media/ops/media_tool.h"
#include "sivo_media_video_embedded.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An integer member, clamped; absent or not an integer: the default.
int integer_or(const json& body, const char* key, int fallback, int low, int high) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return fallback;
  const int64_t v = it->get<int64_t>();
  return static_cast<int>(std::clamp<int64_t>(v, low, high));
}

int size_of(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return 0;
  return static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, 8192));
}

}  // namespace

Result<CameraMoveRequest> read_camera_move_request(const json& body, const MediaFolderRoots& roots,
                                                   int64_t account) {
  if (!body.is_object()) return std::unexpected(Error{"source (a media image or video path) required"});
  std::string source;
  for (const char* key : {"source", "source_path", "image_path"})
    if (auto it = body.find(key); it != body.end() && it->is_string()) {
      source = std::string(text::trim(it->get_ref<const std::string&>()));
      break;
    }
  if (source.empty()) return std::unexpected(Error{"source (a media image or video path) required"});
  const auto resolved = resolve_account_media_file_path(source, roots, account);
  if (!resolved)
    return std::unexpected(Error{"source must be an existing file inside the Sivo media output/upload folder"});
  CameraMoveRequest request;
  request.source = *resolved;
  request.frames = integer_or(body, "frames", 96, 2, 900);
  request.fps = integer_or(body, "fps", 24, 6, 60);
  request.width = size_of(body, "width");
  request.height = size_of(body, "height");
  for (const char* key : {"translation_x", "translation_y", "zoom", "angle"})
    if (auto it = body.find(key); it != body.end() && it->is_string()) {
      const std::string value(text::trim(it->get_ref<const std::string&>()));
      if (!value.empty()) request.motion.emplace_back(std::string("--") + key, value);
    }
  return request;
}

std::vector<std::string> camera_move_arguments(const CameraMoveRequest& request, const fs::path& output) {
  std::vector<std::string> args{"--source", request.source.string(), "--out",        output.string(),
                                "--frames", std::to_string(request.frames), "--fps", std::to_string(request.fps)};
  if (request.width > 0) {
    args.push_back("--width");
    args.push_back(std::to_string(request.width));
  }
  if (request.height > 0) {
    args.push_back("--height");
    args.push_back(std::to_string(request.height));
  }
  for (const auto& [flag, value] : request.motion) {
    args.push_back(flag);
    args.push_back(value);
  }
  return args;
}

Status run_camera_move(const CameraMoveRequest& request, const fs::path& output, const Env& env) {
  // The source is read as what it claims to be before any tool opens it: a picture within the
  // pixel budget, or a plain video file (a playlist or concat list would make ffmpeg read others).
  const auto head = read_file_head(request.source, kImageHeaderBytes);
  if (!head) return std::unexpected(Error{"the source could not be read"});
  if (!checked_image_header(*head)) {
    auto container = probe_media_container(request.source, env);
    if (!container || !is_plain_video_container(container->first))
      return std::unexpected(
          Error{"the source is neither a picture nor a plain video file (MP4, Matroska/WebM or AVI)"});
  }
  std::vector<std::string> args{"-c", std::string(video_resources::camera_move_py())};
  for (std::string& a : camera_move_arguments(request, output)) args.push_back(std::move(a));
  PythonRunOptions options;
  options.time_limit = std::chrono::seconds(900);
  const PythonRunOutcome outcome = run_python_process(args, options, env);
  const auto* ran = std::get_if<PythonRunOutput>(&outcome);
  std::error_code ec;
  if (!ran || !ran->success || !fs::is_regular_file(output, ec)) {
    log::err("[Sivo] camera move failed: " + describe_python_run_error(outcome));
    return std::unexpected(Error{"camera move failed to produce output"});
  }
  return {};
}

}  // namespace sivo::media
