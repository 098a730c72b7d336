#include "media/music/shots/shot_takes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>

#include "core/json.h"
#include "media/music/plan/shot_direction.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::media::music {

namespace {

using text::ascii_lower;

std::string_view trim_view(std::string_view value) { return text::trim(value); }

using sivo::text::contains;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return contains(text, n); });
}

std::string text_or(const nlohmann::json& shot, const char* key, std::string fallback) {
  if (shot.is_object()) {
    const auto it = shot.find(key);
    if (it != shot.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

constexpr std::string_view kPeopleClause = "Show only the people explicitly required by this direction.";
constexpr std::string_view kVacantClause =
    "Vacant, unoccupied architecture and inanimate set dressing fill the frame; every seat, furnishing and "
    "pathway remains visibly empty and unobstructed.";
constexpr std::string_view kPeopleFreeNegative =
    ", person, people, human, face, body, limb, silhouette, actor, performer, ghost figure, mannequin";

constexpr std::string_view kVacantArchitecture =
    "One uninterrupted cinematic environmental study of vacant architecture, inanimate materials, practical "
    "light and moving weather. Every surface, furnishing and pathway is visibly unoccupied and unobstructed";
constexpr std::string_view kTheatre =
    "One uninterrupted cinematic environment: an immense closed red velvet curtain fills the far wall beyond "
    "a "
    "polished black floor and exposed brass proscenium machinery. Fabric breathes under strong airflow, dust "
    "streams through warm light beams and practical footlights ignite sequentially";

constexpr std::string_view kIdentityCorrection =
    "keep the performer recognisable at the requested shot scale, facing camera enough for sharp facial "
    "detail "
    "and natural skin texture without changing the authored composition";

}  // namespace

std::optional<uint64_t> json_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0)
    return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

bool is_continuing_transition(std::string_view transition) {
  const std::string t = ascii_lower(trim_view(transition));
  return t == "continuous" || t == "continuity_bridge" || t == "match_cut" || t == "match cut";
}

std::string plan_shot_id(const nlohmann::json& shot) { return text_or(shot, "shot_id", "shot"); }

ShotSetup derive_shot_setup(const nlohmann::json& shots, size_t index, uint32_t max_retries,
                            const DirectorFrameLookup& frames) {
  static const nlohmann::json kNone = nlohmann::json::object();
  const nlohmann::json& shot = shots.is_array() && index < shots.size() ? shots[index] : kNone;
  ShotSetup s;
  s.index = index;
  s.shot_id = plan_shot_id(shot);
  s.identity_required = shot.contains("identity_required") && shot["identity_required"].is_boolean() &&
                        shot["identity_required"].get<bool>();
  s.prompt = text_or(shot, "prompt", "cinematic music video shot");
  s.visual_direction = text_or(shot, "visual_direction", s.prompt);
  s.people_allowed = scene_shows_people(s.visual_direction);
  s.negative_prompt = text_or(shot, "negative_prompt", "shaky camera, static photograph, distortion, blur");
  if (!s.people_allowed) s.negative_prompt += kPeopleFreeNegative;
  s.people_clause = std::string(s.people_allowed ? kPeopleClause : kVacantClause);
  if (shot.contains("duration") && shot["duration"].is_number()) {
    const double planned = shot["duration"].get<double>();
    s.duration = std::isfinite(planned) ? std::max(planned, 1.0) : 5.0;
  }
  s.transition = ascii_lower(trim_view(text_or(shot, "transition", "hard_cut")));
  s.continues_previous = index > 0 && is_continuing_transition(s.transition);
  s.camera_directive = text_or(shot, "camera_directive", "smooth stabilized dolly");
  if (s.continues_previous && index - 1 < shots.size()) {
    const nlohmann::json& previous = shots[index - 1];
    if (previous.is_object() && previous.contains("camera_directive") &&
        previous["camera_directive"].is_string())
      s.camera_directive = previous["camera_directive"].get<std::string>();
  }
  s.native_model =
      text_or(shot, "native_model",
              s.identity_required ? "wan2.2_ti2v_5B_fp16.safetensors" : "ltx-2.3-22b-dev-Q4_K_M.gguf");
  // The plan names the model's family as "model"; a shot written with "model_type" keeps it.
  s.model_type = text_or(shot, "model_type", text_or(shot, "model", s.identity_required ? "wan5b" : "ltx"));
  const std::string camera = ascii_lower(s.camera_directive);
  s.camera_moving =
      !contains(camera, "locked-off") && !contains(camera, "locked off") && !contains(camera, "tripod");
  if (!s.continues_previous) s.first_frame = frames.frame_of(s.shot_id);
  if (is_continuing_transition(s.transition) && index + 1 < shots.size()) {
    const nlohmann::json& next = shots[index + 1];
    if (next.is_object() && next.contains("shot_id") && next["shot_id"].is_string())
      s.last_frame = frames.frame_of(next["shot_id"].get<std::string>());
  }
  if (const auto target =
          shot.contains("candidate_target") ? json_unsigned(shot["candidate_target"]) : std::nullopt)
    s.candidate_target = static_cast<uint32_t>(std::clamp<uint64_t>(*target, 1, 2));
  s.takes = std::min<uint32_t>(s.candidate_target + std::max<uint32_t>(max_retries, 1) - 1, 5);
  return s;
}

double previous_planned_duration(const nlohmann::json& shots, size_t index, double current_duration) {
  if (index > 0 && shots.is_array() && index - 1 < shots.size()) {
    const nlohmann::json& previous = shots[index - 1];
    if (previous.is_object() && previous.contains("duration") && previous["duration"].is_number())
      return previous["duration"].get<double>();
  }
  return current_duration;
}

int64_t take_seed(const nlohmann::json& request, size_t shot_index, uint32_t take) {
  int64_t base = 24071986;
  if (request.is_object() && request.contains("seed") && request["seed"].is_number_integer())
    base = request["seed"].is_number_unsigned() ? static_cast<int64_t>(request["seed"].get<uint64_t>())
                                                : request["seed"].get<int64_t>();
  // Wrapping arithmetic: an extreme seed still gives a seed, never undefined behaviour.
  const uint64_t sum = static_cast<uint64_t>(base) + static_cast<uint64_t>(shot_index) * 10007u +
                       static_cast<uint64_t>(take) * 104729u;
  return static_cast<int64_t>(sum);
}

std::string retry_correction(std::string_view previous_failure) {
  const std::string f = ascii_lower(previous_failure);
  if (contains_any(f, {"semantic=", "semantic/anatomy gate", "visual_match=", "lyric_match=",
                       "composition_quality=", "required_elements_present=false"}))
    return "honor the exact requested shot scale, location and physical action; visibly show every directed "
           "subject and environmental event, with the specified camera blocking and clear lyric-relevant "
           "cause "
           "and effect";
  if (contains(f, "identity=fail") || contains(f, "identity quality gate"))
    return std::string(kIdentityCorrection);
  if ((contains(f, "identity") && !contains(f, "identity=pass")) ||
      (contains(f, "face") && !contains(f, "face_detected_often_enough=true")))
    return std::string(kIdentityCorrection);
  if (contains(f, "motion=fail") ||
      (contains_any(f, {"motion", "static", "frozen"}) && !contains(f, "motion=pass")))
    return "give the performer a clear physical action with weight and follow-through, and keep the camera "
           "moving "
           "through the space";
  if (contains_any(f, {"anatomy", "hand", "finger"}))
    return "hands fully visible with five separate fingers, clean joints, no merging with objects";
  return "stronger authored action, clean anatomy, stable geometry, stabilized camera";
}

bool needs_vacant_recovery(const ShotSetup& shot, uint32_t take, std::string_view previous_failure) {
  return take > 0 && !shot.people_allowed &&
         (contains(previous_failure, "detected face") || contains(previous_failure, "human figure"));
}

std::string take_retry_note(const ShotSetup& shot, uint32_t take, std::string_view previous_failure) {
  if (take == 0) return {};
  if (needs_vacant_recovery(shot, take, previous_failure))
    return fmt::format(
        " Retry {}: render only vacant architecture and inanimate set dressing. Every seat is visibly empty, "
        "the "
        "aisle is unobstructed, and the composition contains no upright or figurative shapes. Keep the "
        "stabilized "
        "camera advancing through the cleared space.",
        take + 1);
  return fmt::format(" Retry {}: {}", take + 1, retry_correction(previous_failure));
}

std::string take_prompt(const ShotSetup& shot, uint32_t take, std::string_view previous_failure) {
  std::string prompt;
  if (needs_vacant_recovery(shot, take, previous_failure)) {
    const std::string direction = ascii_lower(shot.visual_direction);
    const bool theatre =
        contains_any(direction, {"theatre", "theater", "auditorium", "performance hall", "seat"});
    prompt = fmt::format(
        "{}. Camera execution: {}. Maintain stable physical geometry, strong readable environmental motion "
        "and one "
        "coherent space for recovery take {}.",
        theatre ? kTheatre : kVacantArchitecture, shot.camera_directive, take + 1);
  } else {
    prompt = fmt::format("{}. {}{}", shot.prompt, shot.people_clause,
                         take_retry_note(shot, take, previous_failure));
  }
  if (shot.identity_required) prompt += kIdentityFramingContract;
  return prompt;
}

std::string take_identity_reference(const std::vector<std::string>& anchors, uint32_t take) {
  return anchors.empty() ? std::string() : anchors[take % anchors.size()];
}

TakeRoute choose_take_route(const nlohmann::json& plan_shot, const ShotSetup& shot,
                            const EngineReadiness& ready) {
  if (shot.identity_required) {
    const auto it = plan_shot.is_object() ? plan_shot.find("engine") : plan_shot.end();
    if (!plan_shot.is_object() || it == plan_shot.end() || !it->is_string() ||
        ascii_lower(it->get<std::string>()) == "standin")
      return TakeRoute::StandIn;
    return TakeRoute::MotionPlate;
  }
  if (ready.mobilewan_ready && !shot.first_frame) return TakeRoute::MobileWan;
  return TakeRoute::NativeNeural;
}

nlohmann::json request_performer_name(const nlohmann::json& request) {
  if (request.is_object()) {
    if (request.contains("performer_name")) return request["performer_name"];
    if (request.contains("artist_name")) return request["artist_name"];
  }
  return nullptr;
}

int64_t ltx_frame_count(double seconds) {
  const double n = std::ceil(24.0 * std::max(seconds, 0.0));
  const int64_t frames_n = static_cast<int64_t>(n);
  const int64_t above = frames_n > 0 ? frames_n - 1 : 0;
  const int64_t frames = 8 * ((above + 7) / 8) + 1;
  return std::clamp<int64_t>(frames, 9, 57);
}

double take_reference_strength(const ShotSetup& shot, uint32_t take) {
  if (!shot.continues_previous) return 0.62;
  return std::max(0.42 - 0.08 * take, 0.26);
}

namespace {

nlohmann::json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? nlohmann::json(path->string()) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json take_generation_request(TakeRoute route, const ShotSetup& shot, const TakeInputs& take,
                                       const EngineReadiness& ready) {
  nlohmann::json r = nlohmann::json::object();
  r["prompt"] = take.prompt;
  r["negative_prompt"] = shot.negative_prompt;
  r["width"] = 832;
  r["height"] = 480;
  r["duration_seconds"] = shot.duration;
  r["seconds"] = shot.duration;
  r["seed"] = take.seed;
  r["camera_directive"] = shot.camera_directive;
  r["camera_stabilization"] = "gimbal";
  r["motion_preset"] = "dynamic";
  r["physics_preset"] = "auto";
  r["delivery_polish"] = false;
  r["delivery_resolution"] = "native";
  r["wait_for_output"] = true;
  switch (route) {
    case TakeRoute::StandIn:
    case TakeRoute::MotionPlate:
      r["engine"] = r["video_engine"] = "standin";
      r["identity_reference_path"] = take.identity_reference;
      r["identity_quality_reference_path"] = take.identity_reference;
      r["identity_reference_paths"] = take.anchors;
      r["identity_reference_selection"] = "explicit";
      r["performer_name"] = take.performer_name;
      r["first_frame_path"] = path_or_null(shot.first_frame);
      r["identity_source_kind"] = "user_uploaded_identity_only";
      r["identity_lock"] = true;
      r["identity_quality_gate"] = true;
      r["fps"] = 16;
      r["steps"] = ready.standin_distilled ? 4 : 8;
      r["cfg"] = 1.0;
      break;
    case TakeRoute::MobileWan:
      r["engine"] = r["video_engine"] = "mobilewan";
      r["fps"] = 16;
      r["steps"] = 3;
      r["cfg"] = 1.0;
      r["people_allowed"] = shot.people_allowed;
      r["progress_project_job_id"] = take.job_id;
      r["progress_shot_id"] = shot.shot_id;
      r["progress_attempt"] = take.take + 1;
      break;
    case TakeRoute::NativeNeural: {
      const bool ltx = shot.model_type == "ltx";
      r["engine"] = r["video_engine"] = "native_neural";
      r["model_type"] = shot.model_type;
      r["native_model"] = shot.native_model;
      r["first_frame_path"] = path_or_null(shot.first_frame);
      r["last_frame_path"] = path_or_null(shot.last_frame);
      r["reference_strength"] = take_reference_strength(shot, take.take);
      r["fps"] = ltx ? 24 : 16;
      r["frames"] = ltx ? nlohmann::json(ltx_frame_count(shot.duration)) : nlohmann::json(nullptr);
      r["quality_tier"] = "cinematic";
      r["gpu_profile"] = "ada_16gb_offload_av";
      r["native_latent_upscale"] = false;
      r["steps"] = ltx ? (ready.ltx_distilled ? 8 : 24) : 20;
      r["cfg"] = ltx ? (ready.ltx_distilled ? 1.0 : 3.5) : 6.0;
      r["people_allowed"] = shot.people_allowed;
      r["progress_project_job_id"] = take.job_id;
      r["progress_shot_id"] = shot.shot_id;
      r["progress_attempt"] = take.take + 1;
      break;
    }
  }
  return r;
}

std::string motion_plate_prompt(const ShotSetup& shot, std::string_view retry_note) {
  if (shot.first_frame)
    return fmt::format(
        "The man in the supplied first frame sings and performs this moment with natural expressive energy: "
        "{}. "
        "Use {}. He moves and emotes continuously - head, mouth and shoulders alive - while his whole head "
        "stays "
        "fully inside the frame in every single frame, never cropped by any edge and never turned fully "
        "away; "
        "face clearly visible, well lit and unobstructed throughout. No cuts, no text.{}",
        shot.prompt, shot.camera_directive, retry_note);
  return fmt::format(
      "A plainly dressed adult male performer executes the precise body action and blocking for this shot: "
      "{}. "
      "Use {}. Full natural body mechanics, expressive head and mouth movement, hands visible when "
      "practical, "
      "stable lighting, no cuts, no text. The performer's whole head stays inside the frame for every single "
      "frame, never cropped by any edge and never turned fully away; the face is clearly visible, well lit "
      "and "
      "unobstructed throughout, with ordinary generic features rather than a specific recognisable "
      "likeness.{}",
      shot.prompt, shot.camera_directive, retry_note);
}

nlohmann::json motion_plate_request(const ShotSetup& shot, const TakeInputs& take) {
  return {{"prompt", motion_plate_prompt(shot, take.retry_note)},
          {"negative_prompt", shot.negative_prompt},
          {"engine", "mobilewan"},
          {"video_engine", "mobilewan"},
          {"width", 832},
          {"height", 480},
          {"duration_seconds", shot.duration},
          {"seconds", shot.duration},
          {"fps", 16},
          {"steps", 3},
          {"cfg", 1.0},
          {"seed", take.seed},
          {"first_frame_path", path_or_null(shot.first_frame)},
          {"camera_directive", shot.camera_directive},
          {"camera_stabilization", "gimbal"},
          {"motion_preset", "dynamic"},
          {"delivery_polish", false},
          {"wait_for_output", true}};
}

std::optional<nlohmann::json> motion_plate_failure(const nlohmann::json& plate_result,
                                                   const std::optional<std::filesystem::path>& plate_file) {
  if (plate_result.is_object() && plate_result.contains("error"))
    return nlohmann::json{
        {"error", "automatic motion-plate generation failed: " + dump_json(plate_result["error"])},
        {"driver", plate_result}};
  if (!plate_file)
    return nlohmann::json{{"error", "automatic motion-plate generation returned no exact local output"},
                          {"driver", plate_result}};
  return std::nullopt;
}

nlohmann::json character_replacement_request(const ShotSetup& shot, const TakeInputs& take,
                                             const std::filesystem::path& plate_file) {
  return {{"prompt", take.prompt},
          {"negative_prompt", shot.negative_prompt},
          {"engine", "wan22_animate"},
          {"video_engine", "wan22_animate"},
          {"identity_reference_path", take.identity_reference},
          {"identity_quality_reference_path", take.identity_reference},
          {"driving_video_path", plate_file.string()},
          {"character_replacement", true},
          {"performer_name", take.performer_name},
          {"width", 1280},
          {"height", 720},
          {"duration_seconds", shot.duration},
          {"steps", 20},
          {"seed", take.seed},
          {"camera_directive", shot.camera_directive},
          {"camera_stabilization", "gimbal"},
          {"identity_quality_gate", true},
          {"wait_for_output", true}};
}

nlohmann::json attach_motion_driver(nlohmann::json replacement_result, const nlohmann::json& plate_result) {
  if (replacement_result.is_object()) replacement_result["motion_driver"] = plate_result;
  return replacement_result;
}

std::optional<size_t> pick_accepted_candidate(const std::vector<double>& scores) {
  std::optional<size_t> best;
  for (size_t i = 0; i < scores.size(); ++i) {
    // Total order: a NaN score ranks above every number, as the comparison of reals in total
    // order puts a positive NaN last.
    if (!best || std::strong_order(scores[i], scores[*best]) >= 0) best = i;
  }
  return best;
}

}  // namespace sivo::media::music
