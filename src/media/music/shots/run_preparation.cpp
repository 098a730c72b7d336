#include "media/music/shots/run_preparation.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/json.h"
#include "core/json_member.h"
#include "core/process.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "media/image/media_state.h"
#include "media/jobs/run_controls.h"
#include "media/music/project/music_project.h"
#include "media/music/shots/asset_archive.h"
#include "media/music/shots/revisions.h"
#include "media/music/shots/shot_takes.h"
#include "media/ops/video_gates.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kIdentityEnvelope =
    "Identity envelope: keep the performer's face unobstructed in a frontal or gentle three-quarter view "
    "throughout; do not use an extreme profile, rear view, rapid head whip, face-covering prop or edge crop.";
constexpr std::string_view kIdentityComposition =
    "face remains frontal or gentle three-quarter and large enough for independent identity review";
constexpr std::string_view kPreflightPhase = "Performer photographs failed preflight";

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::vector<std::string> record_strings(const json& record, const char* key) {
  std::vector<std::string> out;
  if (record.is_object())
    if (auto it = record.find(key); it != record.end() && it->is_array())
      for (const json& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// What the preflight script's run gave: its receipt and anchors, or the failure message.
struct PreflightRun {
  json receipt;
  std::vector<std::string> anchors;
};

Result<PreflightRun> run_identity_preflight_script(const std::vector<std::string>& references,
                                                   const fs::path& project, const MediaFolderRoots& roots,
                                                   const Env& env,
                                                   const std::shared_ptr<CancelToken>& cancel) {
  const fs::path script = media_scripts_dir() / "identity_reference_quality.py";
  if (!is_regular(script))
    return fail(
        fmt::format("Identity reference preflight is unavailable because '{}' is missing", script.string()));
  const auto python = face_qc_python(env);
  const std::string interpreter = python ? python->string() : "python3";
  if (!python)
    return fail(fmt::format("Could not launch identity reference preflight with '{}': {}", interpreter,
                            "no such program on PATH"));
  // The script and its interpreter run as our own code only when nobody else may change them.
  for (const fs::path& file : {script, *python})
    if (auto why = unsafe_program_reason(file))
      return fail(
          fmt::format("Could not launch identity reference preflight with '{}': {}", interpreter, *why));
  const fs::path workspace = project / "sources" / "identity-anchors";
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec)
    return fail(
        fmt::format("Could not create identity-anchor workspace '{}': {}", workspace.string(), ec.message()));
  ProcessSpec spec;
  spec.program = *python;
  spec.args = {script.string(),
               "--prepare-dir",
               workspace.string(),
               "--target-width",
               "832",
               "--target-height",
               "480"};
  std::set<fs::path> supplied;
  for (const std::string& reference : references) {
    const auto resolved = resolve_media_file_path(reference, roots);
    if (!resolved)
      return fail(
          fmt::format("Identity reference must be an existing image inside Sivo media uploads or outputs: {}",
                      reference));
    spec.args.push_back("--identity-image");
    spec.args.push_back(resolved->string());
    supplied.insert(canonical_or_self(*resolved));
  }
  spec.allow_listed_env = true;
  spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
  // A hung script must not hold the render lock for ever: the gates' limit, and the run's end.
  spec.time_limit = video_gate_limit(env);
  spec.cancel = cancel;
  auto run = run_process(spec);
  if (!run)
    return fail(fmt::format("Could not launch identity reference preflight with '{}': {}", interpreter,
                            run.error().message));
  if (run->timed_out || run->cancelled)
    return fail(fmt::format("Could not launch identity reference preflight with '{}': {}", interpreter,
                            run->cancelled ? std::string("its job ended")
                                           : fmt::format("it ran past {} seconds and was stopped",
                                                         video_gate_limit(env).count())));
  auto answer = parse_json(text::trim(text::lossy_utf8(run->out)));
  if (!answer)
    return fail(fmt::format("Identity reference preflight returned invalid JSON: {}. {}",
                            answer.error().message,
                            text::utf8_prefix_chars(text::lossy_utf8(run->err), 800)));
  PreflightRun out;
  const fs::path canonical_workspace = canonical_or_self(workspace);
  if (answer->is_object())
    if (auto usable = answer->find("usable_paths"); usable != answer->end() && usable->is_array())
      for (const json& entry : *usable) {
        if (!entry.is_string()) continue;
        const std::string text_path = entry.get<std::string>();
        const fs::path canonical = canonical_or_self(text_path);
        const bool prepared = is_regular(canonical) && canonical.parent_path() == canonical_workspace;
        if ((prepared || supplied.contains(canonical)) &&
            std::ranges::find(out.anchors, text_path) == out.anchors.end())
          out.anchors.push_back(text_path);
      }
  const bool ok = answer->is_object() && answer->contains("ok") && (*answer)["ok"].is_boolean() &&
                  (*answer)["ok"].get<bool>();
  if (run->exit_code != 0 || !ok || out.anchors.empty())
    return fail(
        fmt::format("None of the supplied performer photographs passed the independent identity-reference "
                    "preflight. Add a "
                    "clear, sharp, front-facing photograph with the face large enough to judge. Receipt: {}",
                    dump_json(*answer)));
  out.receipt = std::move(*answer);
  return out;
}

json preflight_failure_keys(const std::string& message) {
  return json{{"identity_preflight", {{"ok", false}, {"error", message}}}};
}

json provenance_failure_keys(uint64_t shot_index) {
  return json{{"failed_shot",
               {{"shot_index", shot_index},
                {"reason", "Accepted footage did not have current-project gate provenance"}}}};
}

bool thin_identity_evidence(const json& profile) {
  if (!profile.is_object()) return false;
  if (auto c = profile.find("confidence"); c != profile.end() && c->is_string() && *c == "single_view")
    return true;
  auto views = profile.find("view_coverage");
  return views != profile.end() && views->is_array() && views->size() < 2;
}

uint32_t bounded_setting(const json& request, const char* key, uint32_t fallback, uint32_t top) {
  if (!request.is_object() || !request.contains(key)) return fallback;
  const auto value = json_unsigned(request[key]);
  if (!value) return fallback;
  return static_cast<uint32_t>(std::clamp<uint64_t>(*value, 1, top));
}

}  // namespace

asio::awaitable<Result<fs::path>> archive_project_asset(RunContext& ctx, std::string_view project_id,
                                                        fs::path source, std::string section,
                                                        std::string stem) {
  const auto project = music_video_project_dir(ctx.roots, project_id);
  if (!project) co_return fail(fmt::format("Invalid music-video project id: {}", project_id));
  co_return co_await server::run_blocking_work(
      ctx.state, [&] { return archive_asset_into(*project, source, section, stem); });
}

ProjectAssetArchive run_project_archive(RunContext& ctx) {
  return [&ctx](fs::path source, std::string section, std::string stem) -> asio::awaitable<Result<fs::path>> {
    co_return co_await archive_project_asset(ctx, ctx.job_id, std::move(source), std::move(section),
                                             std::move(stem));
  };
}

asio::awaitable<PhaseResult> apply_revisions_and_resume(RunContext& ctx) {
  apply_run_revisions(ctx.record, ctx.request, ctx.resume, ctx.revision_set);
  co_return PhaseResult::Continue;
}

json identity_not_required_receipt() {
  return {{"ok", true},
          {"required", false},
          {"schema", "sivo.identity_reference_preflight.v2"},
          {"identity_profile",
           {{"schema", "sivo.person_identity_profile.v1"},
            {"confidence", "not_required"},
            {"verified_reference_count", 0},
            {"stores_biometric_embedding", false}}}};
}

void apply_identity_envelope(json& record) {
  if (!record.is_object() || !thin_identity_evidence(record.value("identity_profile", json()))) return;
  if (!record.contains("plan") || !record["plan"].is_object() || !record["plan"].contains("shots") ||
      !record["plan"]["shots"].is_array())
    return;
  for (json& shot : record["plan"]["shots"]) {
    if (!shot.is_object() || !shot.contains("identity_required") || shot["identity_required"] != true)
      continue;
    std::string prompt = text_member_or(shot, "prompt");
    if (prompt.find("Identity envelope:") == std::string::npos)
      shot["prompt"] = prompt + " " + std::string(kIdentityEnvelope);
    const std::string composition =
        text_member_or(shot, "composition_directive", "recognisable medium performer composition");
    if (composition.find(kIdentityComposition) == std::string::npos)
      shot["composition_directive"] = composition + "; " + std::string(kIdentityComposition);
    shot["identity_pose_envelope"] = {
        {"source", "measured_identity_profile"},
        {"allowed", {"frontal", "gentle_three_quarter"}},
        {"forbidden", {"extreme_profile", "rear_view", "face_occlusion", "edge_crop"}}};
  }
}

asio::awaitable<PhaseResult> preflight_identity_references(RunContext& ctx) {
  ctx.identity_references = request_identity_reference_paths(ctx.request);
  std::optional<PreflightRun> accepted;
  if (ctx.resume) {
    PreflightRun stored;
    for (const std::string& anchor : record_strings(ctx.record, "identity_generation_anchors"))
      if (resolve_media_file_path(anchor, ctx.roots)) stored.anchors.push_back(anchor);
    const json receipt = ctx.record.value("identity_preflight", json());
    const bool ok = receipt.is_object() && receipt.value("ok", json()) == true;
    if (ok && stored.anchors.empty() == ctx.identity_references.empty()) {
      stored.receipt = receipt;
      accepted = std::move(stored);
    }
  }
  if (!accepted && ctx.identity_references.empty())
    accepted = PreflightRun{identity_not_required_receipt(), {}};
  if (!accepted) {
    const auto project = ctx.project_dir();
    if (!project) {
      std::string message = fmt::format("Invalid music-video project id: {}", ctx.job_id);
      json extra = preflight_failure_keys(message);
      co_return co_await ctx.fail(std::move(message), std::string(kPreflightPhase), std::move(extra));
    }
    const LayeredEnv env = media_env(ctx.state);
    auto ran = co_await server::run_blocking_work(ctx.state, [&] {
      return run_identity_preflight_script(ctx.identity_references, *project, ctx.roots, env, ctx.cancel);
    });
    if (!ran) {
      std::string message = ran.error().message;
      json extra = preflight_failure_keys(message);
      co_return co_await ctx.fail(std::move(message), std::string(kPreflightPhase), std::move(extra));
    }
    accepted = std::move(*ran);
  }
  ctx.identity_anchors = accepted->anchors;
  const json profile =
      accepted->receipt.is_object() ? accepted->receipt.value("identity_profile", json()) : json();
  ctx.record["identity_preflight"] = accepted->receipt;
  ctx.record["identity_profile"] = profile;
  ctx.record["identity_generation_anchors"] = ctx.identity_anchors;
  apply_identity_envelope(ctx.record);
  co_await ctx.save();
  co_return PhaseResult::Continue;
}

RunSettings read_run_settings(const json& request) {
  RunSettings s;
  s.max_retries_per_shot = bounded_setting(request, "max_retries_per_shot", 3, 6);
  s.rolling_batch_size = bounded_setting(request, "rolling_batch_size", 2, 8);
  const char* polish_key =
      request.is_object() && request.contains("enhance_clips") ? "enhance_clips" : "enhance";
  if (request.is_object() && request.contains(polish_key)) {
    const json& v = request[polish_key];
    s.enhance_clips = v.is_boolean() ? v.get<bool>() : true;
  }
  return s;
}

asio::awaitable<PhaseResult> prepare_run_sources(RunContext& ctx) {
  const char* song_key =
      ctx.request.is_object() && ctx.request.contains("audio_path") ? "audio_path" : "song_path";
  const std::string song_text = std::string(text::trim(text_member_or(ctx.request, song_key)));
  ctx.song_path = resolve_media_file_path(song_text, ctx.roots);
  if (!ctx.song_path)
    co_return co_await ctx.fail("The uploaded song is no longer available inside Sivo media storage.",
                                std::string("Song input missing"));
  auto song = co_await archive_project_asset(ctx, ctx.job_id, *ctx.song_path, "sources", "song");
  if (!song) co_return co_await ctx.fail(song.error().message);
  ctx.archived_song = *song;
  ctx.archived_identity_references.clear();
  for (size_t i = 0; i < ctx.identity_references.size(); ++i) {
    const std::string& reference = ctx.identity_references[i];
    const auto resolved = resolve_media_file_path(reference, ctx.roots);
    if (!resolved)
      co_return co_await ctx.fail(
          fmt::format("Identity reference disappeared before production: {}", reference));
    auto filed = co_await archive_project_asset(ctx, ctx.job_id, *resolved, "sources",
                                                fmt::format("identity_{:02}", i + 1));
    if (!filed) co_return co_await ctx.fail(filed.error().message);
    ctx.archived_identity_references.push_back(*filed);
  }
  json references = json::array();
  for (const fs::path& p : ctx.archived_identity_references) references.push_back(p.string());
  ctx.record["sources"] = {{"song", ctx.archived_song->string()},
                           {"identity_references", std::move(references)}};
  co_await ctx.save();
  ctx.settings = read_run_settings(ctx.request);
  if (ctx.resume) co_return PhaseResult::Continue;

  const char* frames_key =
      ctx.request.is_object() && ctx.request.contains("user_keyframes") ? "user_keyframes" : "keyframes";
  if (!ctx.request.is_object() || !ctx.request.contains(frames_key) || !ctx.request[frames_key].is_array())
    co_return PhaseResult::Continue;
  const json keyframes = ctx.request[frames_key];
  const json& shots = ctx.shots();
  for (size_t k = 0; k < keyframes.size(); ++k) {
    const json& element = keyframes[k];
    uint64_t index = k;
    if (element.is_object() && element.contains("shot_index"))
      if (auto given = json_unsigned(element["shot_index"])) index = *given;
    std::optional<std::string> image;
    if (element.is_string())
      image = element.get<std::string>();
    else if (auto p = text_member(element, "path"))
      image = p;
    else if (auto ip = text_member(element, "image_path"))
      image = ip;
    if (!image || index >= shots.size()) continue;
    const auto resolved = resolve_media_file_path(*image, ctx.roots);
    if (!resolved)
      co_return co_await ctx.fail(fmt::format("User keyframe {} is unavailable: {}", index, *image));
    const std::string shot_id = plan_shot_id(shots[index]);
    auto filed =
        co_await archive_project_asset(ctx, ctx.job_id, *resolved, "sources", "user_keyframe_" + shot_id);
    if (!filed) co_return co_await ctx.fail(filed.error().message);
    if (ctx.record.contains("director_frames") && ctx.record["director_frames"].is_array())
      ctx.record["director_frames"].push_back({{"shot_index", index},
                                               {"shot_id", shot_id},
                                               {"path", filed->string()},
                                               {"project_path", filed->string()},
                                               {"source", "user_supplied"}});
  }
  co_await ctx.save();
  co_return PhaseResult::Continue;
}

std::map<std::string, fs::path> director_frame_map(const json& record) {
  std::map<std::string, fs::path> frames;
  if (!record.is_object() || !record.contains("director_frames") || !record["director_frames"].is_array())
    return frames;
  for (const json& entry : record["director_frames"]) {
    const auto id = text_member(entry, "shot_id");
    if (!id) continue;
    std::optional<std::string> file =
        entry.contains("project_path") ? text_member(entry, "project_path") : text_member(entry, "path");
    if (file && is_regular(*file)) frames[*id] = *file;
  }
  return frames;
}

std::variant<json, ClipRefusal> verify_accepted_clips(const json& record, const std::string& job_id,
                                                      const std::optional<fs::path>& project_dir) {
  json edit_list = json::array();
  if (!record.is_object() || !record.contains("accepted_clips") || !record["accepted_clips"].is_array())
    return edit_list;
  std::vector<std::pair<uint64_t, const json*>> ordered;
  for (const json& clip : record["accepted_clips"])
    if (clip.is_object() && clip.contains("shot_index"))
      if (auto index = json_unsigned(clip["shot_index"])) ordered.emplace_back(*index, &clip);
  std::ranges::stable_sort(ordered, {}, &std::pair<uint64_t, const json*>::first);
  static const json kNoShots = json::array();
  const json* shots = &kNoShots;
  if (record.contains("plan") && record["plan"].is_object() && record["plan"].contains("shots") &&
      record["plan"]["shots"].is_array())
    shots = &record["plan"]["shots"];
  for (const auto& [index, clip_ptr] : ordered) {
    const json& clip = *clip_ptr;
    const auto refuse = [&](std::string reason) { return ClipRefusal{index, std::move(reason)}; };
    const bool receipt = text_member(clip, "source_project_id") == job_id &&
                         text_member(clip, "provenance") == "sivo_music_video_project" &&
                         text_member(clip, "asset_role") == "approved_production_clip" &&
                         clip.value("all_quality_gates_passed", json()) == true &&
                         clip.value("test_asset", json()) == false;
    if (!receipt)
      return refuse(
          "Accepted clip lacks current-project provenance or a complete mandatory quality-gate receipt; "
          "explicit "
          "re-review is required");
    if (!project_dir) return refuse(fmt::format("Invalid music-video project id: {}", job_id));
    const auto path = text_member(clip, "project_path");
    if (!path || !is_regular(*path))
      return refuse("Approved project clip is missing from its reusable clips folder");
    const fs::path folder = *project_dir / "clips";
    std::error_code ec;
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec)
      return refuse(
          fmt::format("Could not verify the project clips folder '{}': {}", folder.string(), ec.message()));
    const fs::path canonical_clip = fs::canonical(*path, ec);
    if (ec) return refuse(fmt::format("Could not verify approved clip '{}': {}", *path, ec.message()));
    const auto [folder_end, clip_at] = std::ranges::mismatch(canonical_folder, canonical_clip);
    if (folder_end != canonical_folder.end() || clip_at == canonical_clip.end())
      return refuse(
          fmt::format("Refused non-project footage in final assembly: {}", canonical_clip.string()));
    double duration = 3.0;
    if (index < shots->size() && (*shots)[index].is_object() && (*shots)[index].contains("duration") &&
        (*shots)[index]["duration"].is_number())
      duration = (*shots)[index]["duration"].get<double>();
    edit_list.push_back({{"path", canonical_clip.string()}, {"source_in", 0.0}, {"duration", duration}});
  }
  return edit_list;
}

asio::awaitable<PhaseResult> verify_clip_provenance(RunContext& ctx) {
  ctx.director_frames = director_frame_map(ctx.record);
  auto verified = co_await server::run_blocking_work(
      ctx.state, [&] { return verify_accepted_clips(ctx.record, ctx.job_id, ctx.project_dir()); });
  if (auto* refused = std::get_if<ClipRefusal>(&verified)) {
    std::string message = fmt::format("Held existing shot {} for explicit re-review: {}",
                                      refused->shot_index + 1, refused->reason);
    json extra = provenance_failure_keys(refused->shot_index);
    co_return co_await ctx.fail(message, std::nullopt, std::move(extra));
  }
  ctx.edit_list = std::move(std::get<json>(verified));
  co_return PhaseResult::Continue;
}

}  // namespace sivo::media::music
