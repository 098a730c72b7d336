#include "media/music/gates/clip_gates.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/process.h"
#include "core/text.h"
#include "media/music/gates/clip_semantics.h"
#include "media/ops/video_gates.h"

namespace sivo::media::music {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json failed_report(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

const json& not_required() {
  static const json value{{"ok", true}, {"required", false}};
  return value;
}

std::string pass_or(const Result<json>& check) { return check ? "pass" : check.error().message; }

}  // namespace

double candidate_score(const json& semantic) {
  const auto unit = [&](const char* key) { return std::clamp(json_score(semantic, key), 0.0, 1.0); };
  return 0.25 * unit("visual_match") + 0.15 * unit("lyric_match") + 0.2 * unit("composition_quality") +
         0.22 * unit("anatomy_quality") + 0.18 * unit("temporal_stability");
}

fs::path polished_clip_path(const fs::path& clip) {
  return clip.parent_path() / ("enh_" + clip.filename().string());
}

Result<fs::path> run_max_quality_polish(const fs::path& clip, const std::shared_ptr<CancelToken>& cancel,
                                        const Env& env) {
  static constexpr std::string_view kNoArtifact = "Required max-quality polish did not produce an artifact";
  const fs::path script = media_scripts_dir() / "sivora_enhance_clip.sh";
  const fs::path output = polished_clip_path(clip);
  const std::optional<fs::path> bash = find_program("bash", env);
  if (!bash || unsafe_program_reason(script)) return fail(std::string(kNoArtifact));
  ProcessSpec spec;
  spec.program = *bash;
  // The polish size is a setting (full HD unless set), each side even as the encoder needs it.
  const int64_t width = env::integer(env, "SIVO_MUSIC_POLISH_WIDTH") / 2 * 2;
  const int64_t height = env::integer(env, "SIVO_MUSIC_POLISH_HEIGHT") / 2 * 2;
  spec.args = {script.string(), clip.string(), output.string(), std::to_string(width), std::to_string(height),
               "30"};
  spec.allow_listed_env = true;
  // The encode has no limit of its own (a long clip at full size takes a while); the run's end stops it.
  spec.cancel = cancel;
  auto run = run_process(spec);
  std::error_code ec;
  if (!run || run->exit_code != 0 || run->timed_out || run->cancelled || !fs::is_regular_file(output, ec))
    return fail(std::string(kNoArtifact));
  return output;
}

std::string semantic_direction_text(const std::string& visual_direction, const std::string& camera_execution,
                                    bool people_allowed) {
  return fmt::format("{}. Required camera execution: {}. Occupancy contract: {}", visual_direction, camera_execution,
                     people_allowed ? "Only the people explicitly directed may appear"
                                    : "NO people, human figures, faces, bodies, limbs, silhouettes, actors or ghost "
                                      "figures may appear");
}

boost::asio::awaitable<TakeGateOutcome> run_take_gates(const TakeGateKit& kit, const TakeGateShot& shot, fs::path clip,
                                                       json& attempt) {
  const Env& env = *kit.env;
  const VisionLane& lane = kit.vision;
  const auto rejected = [&attempt](TakeGateOutcome::Kind kind, const char* key, const std::string& message) {
    attempt[key] = failed_report(message);
    attempt["error"] = message;
    return TakeGateOutcome{kind, message, std::nullopt};
  };
  const auto presence = [&](const fs::path& file) {
    return run_off_io(lane, [&] { return run_zero_human_presence_gate(file, kit.cancel, env); });
  };
  const auto motion = [&](const fs::path& file) {
    return run_off_io(lane, [&] {
      return run_motion_quality_gate(file, shot.camera_moving, shot.camera_execution, kit.cancel, env);
    });
  };
  const auto identity = [&](const fs::path& file) -> boost::asio::awaitable<Result<json>> {
    if (!shot.identity_required) co_return not_required();
    co_return co_await run_off_io(lane, [&] {
      return run_identity_quality_gate(file, shot.identity_references, kit.roots, kit.cancel, env);
    });
  };
  const std::string lyric = text::trim(shot.lyric).empty() ? std::string("instrumental") : shot.lyric;
  const std::string direction =
      semantic_direction_text(shot.visual_direction, shot.camera_execution, shot.people_allowed);
  const auto semantics = [&](const fs::path& file) {
    return review_clip_semantics(lane, {file, lyric, direction, shot.identity_required, true}, kit.cancel, env);
  };

  if (!shot.people_allowed) {
    auto report = co_await presence(clip);
    if (!report)
      co_return rejected(TakeGateOutcome::Kind::rejected_early, "human_presence_quality", report.error().message);
    attempt["human_presence_quality"] = *report;
  }
  auto moved = co_await motion(clip);
  if (!moved) co_return rejected(TakeGateOutcome::Kind::rejected_reviewed, "motion_quality", moved.error().message);
  attempt["motion_quality"] = *moved;
  auto same_face = co_await identity(clip);
  if (!same_face)
    co_return rejected(TakeGateOutcome::Kind::rejected_reviewed, "identity_quality", same_face.error().message);
  attempt["identity_quality"] = *same_face;
  auto meaning = co_await semantics(clip);
  if (!meaning)
    co_return rejected(TakeGateOutcome::Kind::rejected_reviewed, "lyric_relevance", meaning.error().message);

  if (!kit.archive) {
    attempt["error"] = "The take could not be archived: no project archive";
    co_return TakeGateOutcome{TakeGateOutcome::Kind::archive_failed, attempt["error"], std::nullopt};
  }
  auto archived = co_await kit.archive(clip, "takes", fmt::format("{}_take_{:02}", shot.shot_id, shot.take_number));
  if (!archived) {
    attempt["error"] = archived.error().message;
    co_return TakeGateOutcome{TakeGateOutcome::Kind::archive_failed, archived.error().message, std::nullopt};
  }
  attempt["take_project_path"] = archived->string();

  GatedTake take{clip, *moved, *same_face, *meaning, 0};
  if (shot.enhance_clips) {
    auto polished = co_await run_off_io(lane, [&] { return run_max_quality_polish(clip, kit.cancel, env); });
    if (!polished)
      co_return rejected(TakeGateOutcome::Kind::rejected_reviewed, "post_polish_quality", polished.error().message);
    auto moved_after = co_await motion(*polished);
    auto face_after = co_await identity(*polished);
    Result<json> presence_after = not_required();
    if (!shot.people_allowed) presence_after = co_await presence(*polished);
    Result<json> meaning_after = fail("Semantic review skipped because deterministic occupancy QC failed");
    if (presence_after) meaning_after = co_await semantics(*polished);
    if (!moved_after || !face_after || !meaning_after || !presence_after)
      co_return rejected(TakeGateOutcome::Kind::rejected_reviewed, "post_polish_quality",
                         fmt::format("Mandatory post-polish QC failed. motion={}; identity={}; semantic={}; "
                                     "human_presence={}",
                                     pass_or(moved_after), pass_or(face_after), pass_or(meaning_after),
                                     pass_or(presence_after)));
    take = GatedTake{*polished, *moved_after, *face_after, *meaning_after, 0};
    attempt["post_polish_quality"] = json{{"ok", true}, {"human_presence", *presence_after}};
  }
  take.score = candidate_score(take.semantic);
  attempt["motion_quality"] = take.motion;
  attempt["identity_quality"] = take.identity;
  attempt["lyric_relevance"] = take.semantic;
  attempt["candidate_score"] = take.score;
  co_return TakeGateOutcome{TakeGateOutcome::Kind::passed, "", std::move(take)};
}

}  // namespace sivo::media::music
