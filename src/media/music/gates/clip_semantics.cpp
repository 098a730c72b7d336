#include "media/music/gates/clip_semantics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/json_member.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/whole_file.h"
#include "music_gate_resources_embedded.h"
#include "media/music/plan/shot_direction.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"
#include "server/auth/crypto_kit.h"

namespace sivo::media::music {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepairReason = "Vision response ended after complete structured scores.";
constexpr std::array<std::string_view, 10> kPersonPhrases{"shows a human",     "shows a person",   "human figure is present",
                                    "person is present", "unexpected person", "visible person",
                                    "contains a person", "contains a human", "human figure on",
                                    "person on stage"};
constexpr std::array kScoreKeys{"visual_match", "lyric_match", "composition_quality", "anatomy_quality",
                                "temporal_stability"};
constexpr std::array kFloors{0.62, 0.55, 0.6, 0.7, 0.65};
constexpr std::array kStrong{0.85, 0.75, 0.8, 0.85, 0.82};

const std::vector<RequiredField> kAnswerFields{
    {"visual_match", FieldKind::number},        {"lyric_match", FieldKind::number},
    {"composition_quality", FieldKind::number}, {"anatomy_quality", FieldKind::number},
    {"temporal_stability", FieldKind::number},  {"required_elements_present", FieldKind::boolean},
    {"unexpected_person_present", FieldKind::boolean}, {"passed", FieldKind::boolean}};

bool scores_hold(const json& answer, const std::array<double, 5>& bounds) {
  for (size_t i = 0; i < kScoreKeys.size(); ++i)
    if (json_score(answer, kScoreKeys[i]) < bounds[i]) return false;
  return true;
}

bool was_repaired(const json& answer) { return text_member(answer, "reason") == std::string(kRepairReason); }

// The lane's own person flag, read with the shot's people rule.
bool vision_person_flag(const json& answer, bool people_allowed) {
  const auto it = answer.find("unexpected_person_present");
  if (it == answer.end() || !it->is_boolean()) return !people_allowed;
  if (it->get<bool>()) return true;
  if (people_allowed) return false;
  const std::string reason = text::ascii_lower(text_member(answer, "reason").value_or(""));
  return text::contains_any(reason, kPersonPhrases);
}

struct SampledFrames {
  std::vector<std::string> pictures;
  std::vector<double> times;
};

Result<SampledFrames> sample_frames(const fs::path& clip, double duration, double fps, const Env& env) {
  SampledFrames frames;
  const std::string id = server::auth::uuid_v4();
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  const std::vector<double> times = semantic_sample_times(duration, fps);
  for (size_t n = 0; n < times.size(); ++n) {
    const double t = times[n];
    const fs::path frame = temp / fmt::format("sivora_music_semantic_{}_{}.png", id, n);
    auto run = run_command_with_timeout("ffmpeg",
                                        {"-y", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                         "file,pipe", "-ss", fmt::format("{:.4f}", t), "-i", clip.string(),
                                         "-frames:v", "1", "-vf", "scale='min(1024,iw)':-2", frame.string()},
                                        std::chrono::seconds(300), env);
    std::string tool_error;
    if (!run)
      tool_error = run.error().message;
    else if (!run->ok)
      tool_error = run->out + run->err;
    else if (!fs::is_regular_file(frame, ec))
      tool_error = "ffmpeg wrote no frame";
    if (!tool_error.empty())
      return fail(fmt::format("Could not extract the semantic/anatomy QC frame at {:.3f}s: {}", t,
                              text::utf8_prefix_chars(tool_error, 500)));
    auto bytes = read_whole_file(frame);
    fs::remove(frame, ec);
    if (!bytes) return fail("Could not read a semantic-QC frame: " + frame.string() + " could not be read");
    frames.pictures.push_back(std::move(*bytes));
    frames.times.push_back(t);
  }
  return frames;
}

}  // namespace

std::vector<double> semantic_sample_times(double duration, double fps) {
  std::vector<double> times;
  const double last_frame = fps > 0 ? 1.0 / fps : 0.0;
  const double high = std::max(duration - std::max(0.01, last_frame), 0.01);
  for (const double fraction : {0.05, 0.5, 0.92}) times.push_back(std::clamp(fraction * duration, 0.01, high));
  return times;
}

std::string clip_semantics_prompt(std::string_view lyric, std::string_view direction, bool people_allowed) {
  const std::string_view people =
      people_allowed
          ? "People are allowed only when they are explicitly part of the direction."
          : "NO PEOPLE OR HUMAN FIGURES ARE ALLOWED IN THIS SHOT. Any person, body, face, limb, human silhouette, "
            "ghost figure, or person-like shape is an unwanted subject and must make unexpected_person_present=true "
            "and passed=false.";
  std::string prompt(text::trim(gate_resources::clip_semantics_prompt_txt()));
  prompt = text::replace_all(prompt, "{lyric}", lyric);
  prompt = text::replace_all(prompt, "{direction}", direction);
  return text::replace_all(prompt, "{people}", people);
}

std::string clip_semantics_confirmation_prompt(const json& answer, std::string_view direction, std::string_view lyric) {
  return fmt::format(
      "Recheck these same three chronological clip frames. The prior review's explanation was truncated after it "
      "reported visual_match={:.3f}, lyric_match={:.3f}, composition_quality={:.3f}, anatomy_quality={:.3f}, "
      "temporal_stability={:.3f}, required_elements_present=true and unexpected_person_present=false. Required "
      "direction: {}. Lyric context: {}. Return JSON only: {{\"passed\":<true-or-false>,\"reason\":\"one complete "
      "factual sentence about the visible pixels\"}}. Set passed=true only if the visible clip really satisfies the "
      "direction and has no malformed subject, prop or continuity failure.",
      json_score(answer, "visual_match"), json_score(answer, "lyric_match"), json_score(answer, "composition_quality"),
      json_score(answer, "anatomy_quality"), json_score(answer, "temporal_stability"), direction, lyric);
}

bool semantic_confirmation_due(const json& answer, bool people_allowed, bool occupancy_contract_verified) {
  const bool unexpected = vision_person_flag(answer, people_allowed) && !occupancy_contract_verified;
  return !json_true(answer, "passed") && was_repaired(answer) && scores_hold(answer, kFloors) &&
         json_true(answer, "required_elements_present") && !unexpected;
}

Result<json> clip_semantic_verdict(const SemanticEvidence& evidence) {
  const json& answer = evidence.answer;
  const bool required = json_true(answer, "required_elements_present");
  const bool vision_person = vision_person_flag(answer, evidence.people_allowed);
  const bool unexpected = vision_person && !evidence.occupancy_contract_verified;
  bool model_passed = json_true(answer, "passed");
  if (evidence.confirmation.is_object()) model_passed = json_true(evidence.confirmation, "passed");
  const bool strong = scores_hold(answer, kStrong);
  const bool truncated_override = required && was_repaired(answer) && !unexpected && strong;
  const bool effective = model_passed || truncated_override;
  const bool floors = scores_hold(answer, kFloors);
  if (floors && required && effective && !unexpected) {
    json out;
    out["ok"] = true;
    out["engine"] = "native_vlm";
    out["editor_quality"] = evidence.editor_quality;
    out["sample_times"] = evidence.sample_times;
    for (const char* key : kScoreKeys) out[key] = json_score(answer, key);
    out["required_elements_present"] = required;
    out["unexpected_person_present"] = unexpected;
    out["vlm_unexpected_person_present"] = vision_person;
    out["occupancy_contract_verified"] = evidence.occupancy_contract_verified;
    out["model_passed"] = model_passed;
    out["effective_model_passed"] = effective;
    out["truncated_score_override"] = truncated_override;
    out["verdict_confirmation"] = evidence.confirmation;
    out["strong_score_override"] = strong;
    const std::optional<std::string> reason = text_member(answer, "reason");
    out["reason"] = reason ? json(*reason) : json(nullptr);
    return out;
  }
  return fail(fmt::format(
      "Generated clip failed the independent semantic/anatomy gate. visual_match={:.3f}, lyric_match={:.3f}, "
      "composition_quality={:.3f}, anatomy_quality={:.3f}, temporal_stability={:.3f}, "
      "required_elements_present={}, unexpected_person_present={}. {}",
      json_score(answer, "visual_match"), json_score(answer, "lyric_match"), json_score(answer, "composition_quality"),
      json_score(answer, "anatomy_quality"), json_score(answer, "temporal_stability"), required, unexpected,
      text_member(answer, "reason").value_or("The frame did not meet the requested visual.")));
}

boost::asio::awaitable<Result<json>> review_clip_semantics(const VisionLane& lane, ClipSemanticsInputs inputs,
                                                           std::shared_ptr<CancelToken> cancel, const Env& env) {
  auto editor = co_await run_off_io(
      lane, [&] { return run_video_editor_gate(inputs.clip, inputs.performer_required, cancel, env); });
  if (!editor) co_return std::unexpected(editor.error());
  auto probe = co_await run_off_io(lane, [&] { return probe_media_with_ffprobe(inputs.clip, env); });
  if (!probe) co_return std::unexpected(probe.error());
  auto frames = co_await run_off_io(lane, [&] { return sample_frames(inputs.clip, probe->duration_seconds, probe->fps, env); });
  if (!frames) co_return std::unexpected(frames.error());
  const std::optional<uint16_t> port =
      co_await run_off_io(lane, [&]() -> std::optional<uint16_t> { return lane.ensure ? lane.ensure() : std::nullopt; });
  if (!port)
    co_return fail(
        "The independent lyric-relevance gate needs Sivo' local vision model, but the vision lane is unavailable.");
  const bool people_allowed = scene_shows_people(inputs.direction);
  const VisionReply reply =
      co_await ask_vision_lane(lane, *port, clip_semantics_prompt(inputs.lyric, inputs.direction, people_allowed),
                               frames->pictures, 768);
  if (reply.outcome == VisionReply::Outcome::transport_failed)
    co_return fail("Lyric-relevance vision request failed: " + reply.error);
  if (reply.outcome == VisionReply::Outcome::invalid_reply)
    co_return fail("Lyric-relevance vision response was invalid: " + reply.error);
  auto answer = extract_vision_answer(reply.content, repair_closing(kRepairReason), kAnswerFields);
  if (!answer)
    co_return fail("Lyric-relevance gate returned incomplete JSON: " + text::utf8_prefix_chars(reply.content, 300));

  SemanticEvidence evidence{std::move(answer->answer), people_allowed, inputs.occupancy_contract_verified,
                            std::move(*editor), frames->times, json(nullptr)};
  if (semantic_confirmation_due(evidence.answer, people_allowed, inputs.occupancy_contract_verified)) {
    const VisionReply confirmation = co_await ask_vision_lane(
        lane, *port, clip_semantics_confirmation_prompt(evidence.answer, inputs.direction, inputs.lyric),
        frames->pictures, 256);
    if (confirmation.outcome == VisionReply::Outcome::answered)
      if (auto object = braced_json_object(confirmation.content)) evidence.confirmation = std::move(*object);
  }
  co_return clip_semantic_verdict(evidence);
}

}  // namespace sivo::media::music
