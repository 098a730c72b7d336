#include "media/ops/video_gates.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/user_folders.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct GateTexts {
  const char* missing;   // {script}
  const char* start;     // {interpreter}, {error}
  const char* bad_json;  // {parser error}, {stderr}
  const char* rejected;  // {video}, {field}
  const char* field;
  const char* pass;
  // A refusal worded from the whole report instead of {video} and {field}; absent: `rejected`.
  std::string (*reject)(const json& report) = nullptr;
};

constexpr GateTexts kEditor{
    "Human-style video editor gate is unavailable because '{}' is missing",
    "Could not launch the human-style video editor gate with '{}': {}",
    "Human-style video editor gate returned invalid JSON: {}. {}",
    "Sivo' independent editor rejected the generated clip after inspecting its visible frames and face close-ups. "
    "The diagnostic artifact remains at '{}'. Reasons: {}",
    "reasons",
    "keep",
};

constexpr GateTexts kIdentity{
    "Identity quality gate is unavailable because '{}' is missing",
    "Could not launch identity quality gate with '{}': {}",
    "Identity quality gate returned invalid JSON: {}. {}",
    "Generated clip failed the independent face/identity quality gate. It was kept for diagnostics at '{}', but is "
    "not a usable result. Metrics: {}",
    "metrics",
    "ok",
};

constexpr GateTexts kMovement{
    "Video movement quality gate is unavailable because '{}' is missing",
    "Could not launch video movement quality gate with '{}': {}",
    "Video movement quality gate returned invalid JSON: {}. {}",
    "Generated clip failed the independent movement/camera quality gate. It was kept for diagnostics at '{}', "
    "but is not a usable result. Metrics: {}",
    "metrics",
    "ok",
};

// The count of a report member as a whole number, 0 when it is missing or not a number.
int64_t report_count(const json& report, const char* key) {
  if (!report.is_object()) return 0;
  const auto it = report.find(key);
  if (it == report.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

std::string presence_rejection(const json& report) {
  return fmt::format(
      "Generated people-free clip contains a detected face or human figure in {}/{} sampled frames; the take is "
      "rejected",
      report_count(report, "frames_with_people"), report_count(report, "sample_count"));
}

constexpr GateTexts kPresence{
    "Zero-human-presence quality gate is unavailable because '{}' is missing",
    "Could not launch zero-human-presence gate with '{}': {}",
    "Zero-human-presence gate returned invalid JSON: {}. {}",
    "",
    "",
    "ok",
    presence_rejection,
};

std::optional<fs::path> qc_python(const char* variable, const Env& env) {
  if (auto set = env.get(variable); set && !set->empty() && is_plain_file(*set)) return fs::path(*set);
  if (auto home = home_dir(env)) {
    const fs::path venv = *home / ".local/share/sivora/media-qc-venv/bin/python";
    if (is_plain_file(venv)) return venv;
  }
  return find_program("python3", env);
}

// `helpers` are the scripts of the folder that the gate's script imports; they are held to the
// same rule as the script.
Result<json> run_gate(const GateTexts& texts, const std::string& script_name, const std::string& video,
                      std::vector<std::string> args, const std::shared_ptr<CancelToken>& cancel, const Env& env,
                      const std::optional<fs::path>& python, std::initializer_list<const char*> helpers = {}) {
  const fs::path script = media_scripts_dir() / script_name;
  if (!is_plain_file(script)) return fail(fmt::format(fmt::runtime(texts.missing), script.string()));
  for (const char* helper : helpers)
    if (auto why = unsafe_program_reason(media_scripts_dir() / helper))
      return fail(fmt::format(fmt::runtime(texts.start), python ? python->string() : "python3", *why));
  if (!python) return fail(fmt::format(fmt::runtime(texts.start), "python3", "no such program on PATH"));
  for (const fs::path& file : {script, *python})
    if (auto why = unsafe_program_reason(file))
      return fail(fmt::format(fmt::runtime(texts.start), python->string(), *why));
  ProcessSpec spec;
  spec.program = *python;
  spec.args.push_back(script.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.allow_listed_env = true;
  // The scripts folder is the install's own: a gate writes no compiled copies of its modules there.
  spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
  spec.time_limit = video_gate_limit(env);
  spec.cancel = cancel;
  auto run = run_process(spec);
  if (!run) return fail(fmt::format(fmt::runtime(texts.start), python->string(), run.error().message));
  if (run->timed_out)
    return fail(fmt::format(fmt::runtime(texts.start), python->string(),
                            fmt::format("it ran past {} seconds and was stopped", video_gate_limit(env).count())));
  if (run->cancelled)
    return fail(fmt::format(fmt::runtime(texts.start), python->string(), "its job ended"));
  const std::string out = text::lossy_utf8(run->out);
  auto report = parse_json(text::trim(out));
  if (!report)
    return fail(fmt::format(fmt::runtime(texts.bad_json), report.error().message,
                            text::utf8_prefix_chars(text::lossy_utf8(run->err), 800)));
  const auto pass = report->is_object() ? report->find(texts.pass) : report->end();
  const bool passed = run->exit_code == 0 && report->is_object() && pass != report->end() && pass->is_boolean() &&
                      pass->get<bool>();
  if (!passed && texts.reject) return fail(texts.reject(*report));
  if (!passed) {
    json field;
    if (report->is_object())
      if (auto f = report->find(texts.field); f != report->end()) field = *f;
    return fail(fmt::format(fmt::runtime(texts.rejected), video, field.dump()));
  }
  return *report;
}

}  // namespace

fs::path media_scripts_dir_from(const fs::path& executable, const fs::path& build_time_root) {
  auto holds_scripts = [](const fs::path& dir) { return is_plain_file(dir / kMediaScriptsMarker); };
  // A build runs inside its clone (build/<preset>/src/app/sivora): the clone is a folder above it.
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (holds_scripts(dir / "scripts")) return dir / "scripts";
    if (dir == dir.parent_path()) break;
  }
  // An installed program keeps them under its prefix's share folder.
  if (!executable.empty()) {
    const fs::path installed = executable.parent_path().parent_path() / "share" / "sivora" / "scripts";
    if (holds_scripts(installed)) return installed;
  }
  return build_time_root / "scripts";
}

fs::path media_scripts_dir() {
  std::error_code ec;
  return media_scripts_dir_from(fs::read_symlink("/proc/self/exe", ec), SIVO_BUILD_SOURCE_DIR);
}

Result<ProcessOutcome> run_media_script(const fs::path& script, std::vector<std::string> args,
                                        std::chrono::seconds limit,
                                        std::map<std::string, std::optional<std::string>> extra,
                                        const Env& env, const std::shared_ptr<CancelToken>& cancel) {
  const auto python = media_qc_python(env);
  if (!python) return std::unexpected(Error{"python3 was not found on PATH"});
  for (const fs::path& file : {script, *python})
    if (auto why = unsafe_program_reason(file)) return std::unexpected(Error{*why});
  ProcessSpec spec;
  spec.program = *python;
  spec.args.push_back(script.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.allow_listed_env = true;
  spec.env = std::move(extra);
  // The scripts folder is the install's own: no compiled copies of the scripts are written there.
  spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
  spec.time_limit = limit;
  spec.cancel = cancel;
  return run_process(spec);
}

std::chrono::seconds video_gate_limit(const Env& env) {
  return env::seconds(env, "SIVO_VIDEO_GATE_MAX_SECS");
}

std::optional<fs::path> video_qc_python(const Env& env) { return qc_python("SIVO_VIDEO_QC_PYTHON", env); }

std::optional<fs::path> face_qc_python(const Env& env) { return qc_python("SIVO_FACE_QC_PYTHON", env); }

std::optional<fs::path> media_qc_python(const Env& env) { return qc_python("SIVO_MEDIA_QC_PYTHON", env); }

std::optional<std::string> unsafe_program_reason(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fmt::format("'{}' does not exist", file.string());
  if (!S_ISREG(st.st_mode)) return fmt::format("'{}' is not a regular file", file.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("'{}' is writable by other users, so it is not run", file.string());
  return std::nullopt;
}

Result<json> run_motion_quality_gate(const fs::path& video, bool require_camera_travel,
                                     const std::optional<std::string>& camera_direction,
                                     const std::shared_ptr<CancelToken>& cancel, const Env& env) {
  std::vector<std::string> args{"--video", video.string()};
  if (require_camera_travel) args.emplace_back("--require-camera-travel");
  if (camera_direction && !text::trim(*camera_direction).empty()) {
    args.emplace_back("--camera-direction");
    args.push_back(*camera_direction);
  }
  return run_gate(kMovement, "video_motion_quality.py", video.string(), std::move(args), cancel, env,
                  video_qc_python(env));
}

Result<json> run_camera_motion_gate(const fs::path& video, bool require_camera_travel,
                                    const std::shared_ptr<CancelToken>& cancel, const Env& env) {
  return run_motion_quality_gate(video, require_camera_travel, std::nullopt, cancel, env);
}

Result<json> run_video_editor_gate(const fs::path& video, bool performer, const std::shared_ptr<CancelToken>& cancel,
                                   const Env& env) {
  return run_gate(kEditor, "sivora_clip_critic.py", video.string(),
                  {video.string(), "--mode", performer ? "performer" : "scene", "--min-score", "6"}, cancel, env,
                  video_qc_python(env), {"video_motion_quality.py"});
}

Result<json> run_identity_quality_gate(const fs::path& video, const std::vector<std::string>& references,
                                       const MediaFolderRoots& roots, const std::shared_ptr<CancelToken>& cancel,
                                       const Env& env) {
  std::vector<fs::path> images;
  for (const std::string& reference : references) {
    const auto resolved = resolve_media_file_path(reference, roots);
    if (!resolved)
      return fail("Identity quality gate requires an image inside Sivo media uploads or outputs: " + reference);
    if (std::find(images.begin(), images.end(), *resolved) == images.end()) images.push_back(*resolved);
  }
  if (images.empty()) return fail("Identity quality gate cannot run without at least one valid performer photo");
  std::vector<std::string> args{"--video", video.string()};
  for (const fs::path& image : images) {
    args.emplace_back("--identity-image");
    args.push_back(image.string());
  }
  args.emplace_back("--samples");
  args.emplace_back("16");
  return run_gate(kIdentity, "video_face_quality.py", video.string(), std::move(args), cancel, env,
                  face_qc_python(env));
}

Result<json> run_reference_identity_gate(const fs::path& video, const std::string& reference,
                                         const MediaFolderRoots& roots, const std::shared_ptr<CancelToken>& cancel,
                                         const Env& env) {
  return run_identity_quality_gate(video, {reference}, roots, cancel, env);
}

Result<json> run_zero_human_presence_gate(const fs::path& video, const std::shared_ptr<CancelToken>& cancel,
                                          const Env& env) {
  return run_gate(kPresence, "video_human_presence_quality.py", video.string(),
                  {"--video", video.string(), "--sample-fps", "4"}, cancel, env, video_qc_python(env));
}

std::vector<std::string> json_array_strings(const json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const json& element : value)
      if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

}  // namespace sivo::media
