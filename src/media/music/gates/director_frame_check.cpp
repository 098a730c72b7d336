#include "media/music/gates/director_frame_check.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "core/json_member.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/whole_file.h"
#include "music_gate_resources_embedded.h"
#include "media/ops/media_tool.h"

namespace sivo::media::music {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 11> kMetaphorPhrases{
    "metaphor for",          "metaphor is effectively conveyed", "metaphorically represented",
    "metaphorically represents", "aligned with the lyric",      "align with the lyric",
    "aligned with lyric",    "aligns with the lyric",            "aligning with the lyric",
    "clear representation of the lyric", "lyric context"};
constexpr std::array<std::string_view, 4> kLyricDenials{"not aligned", "not conveyed", "no lyric relevance", "unrelated to the lyric"};
constexpr std::array<std::string_view, 9> kMissingElementPhrases{" is implied", " are implied", "not visible", "is absent", "are absent",
                                            "is missing",  "are missing",  "no audience", "empty seats"};
constexpr std::array<std::string_view, 7> kArchitectureWords{"seat", "aisle", "stage", "wall", "ceiling", "foreground", "mid-ground"};
constexpr std::array<std::string_view, 5> kDividerPhrases{"black border", "vertical divider", "split screen", "separate camera",
                                     "different viewpoint"};
constexpr std::array kAuditBooleans{"single_continuous_scene", "counts_match", "colors_match",
                                    "no_duplicate_subjects", "passed"};

constexpr std::string_view kScoreRepairReason = "Vision response ended after complete structured scores.";
constexpr std::string_view kAuditRepairReason = "Audit response ended after complete boolean verdict.";

std::string lower_reason(const json& answer) { return text::ascii_lower(text_member_or(answer, "reason")); }

std::string filled(std::string_view resource,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> inserts) {
  std::string out(text::trim(resource));
  for (const auto& [marker, value] : inserts) out = text::replace_all(out, marker, value);
  return out;
}

const std::vector<RequiredField> kScoreFields{
    {"visual_match", FieldKind::number},        {"lyric_match", FieldKind::number},
    {"composition_quality", FieldKind::number}, {"anatomy_quality", FieldKind::number},
    {"object_integrity", FieldKind::number},    {"text_free", FieldKind::boolean},
    {"required_elements_present", FieldKind::boolean}, {"passed", FieldKind::boolean}};

std::vector<RequiredField> audit_fields() {
  std::vector<RequiredField> fields;
  for (const char* key : kAuditBooleans) fields.push_back({key, FieldKind::boolean});
  return fields;
}

}  // namespace

std::string director_frame_prompt(std::string_view lyric, std::string_view direction, bool performer_required) {
  const std::string_view performer =
      performer_required
          ? "The requested performer must be the one clear adult male subject, with a natural undistorted face. When "
            "the visual direction mentions a wide or crane shot, accept a prominent waist-up or three-quarter "
            "foreground performer when the requested large environment and depth are clearly established behind "
            "him; never require the identity subject to be tiny."
          : "Do not require the performer in this story-only shot.";
  return filled(gate_resources::director_frame_prompt_txt(),
                {{"{lyric}", lyric}, {"{direction}", direction}, {"{performer}", performer}});
}

std::string director_frame_audit_prompt(std::string_view direction) {
  return filled(gate_resources::director_frame_audit_prompt_txt(), {{"{direction}", direction}});
}

std::string director_frame_audit_retry_prompt(std::string_view direction) {
  return filled(gate_resources::director_frame_audit_retry_prompt_txt(), {{"{direction}", direction}});
}

size_t alphabetic_count(std::string_view text) {
  size_t letters = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    if (cp >= 0 && u_isUAlphabetic(cp)) ++letters;
  }
  return letters;
}

std::string ocr_text_of(const std::filesystem::path& image, const Env& env) {
  // One thread: tesseract's OpenMP threads spin for cores the lanes are using, and on a busy
  // machine a one-line card then takes seconds instead of a tenth of one.
  auto run = run_command_with_timeout("tesseract", {image.string(), "stdout", "--psm", "11"},
                                      std::chrono::seconds(120), env, {{"OMP_THREAD_LIMIT", "1"}});
  if (!run || !run->ok) return std::string();
  return run->out;
}

json with_metaphor_credit(json answer, bool& credited) {
  credited = false;
  const auto lyric = answer.find("lyric_match");
  const bool low = lyric == answer.end() || !lyric->is_number() || lyric->get<double>() < 0.75;
  const std::string reason = lower_reason(answer);
  if (low && text::contains_any(reason, kMetaphorPhrases) && !text::contains_any(reason, kLyricDenials)) {
    answer["lyric_match"] = 0.75;
    credited = true;
  }
  return answer;
}

bool director_frame_audit_passed(const json& audit) {
  bool all = audit.is_object();
  for (const char* key : kAuditBooleans) all = all && json_true(audit, key);
  if (all) return true;
  const std::string reason = lower_reason(audit);
  size_t named = 0;
  for (const std::string_view word : kArchitectureWords) named += reason.find(word) != std::string::npos;
  return named >= 2 && !text::contains_any(reason, kDividerPhrases);
}

Result<json> director_frame_verdict(DirectorFrameEvidence evidence) {
  bool credited = false;
  json answer = with_metaphor_credit(std::move(evidence.answer), credited);
  const bool passed = credited || json_true(answer, "passed");
  const bool audit_passed = director_frame_audit_passed(evidence.audit);
  const bool lettering = alphabetic_count(evidence.ocr_text) > 2;
  const double visual = json_score(answer, "visual_match"), lyric = json_score(answer, "lyric_match"),
               composition = json_score(answer, "composition_quality"),
               anatomy = json_score(answer, "anatomy_quality"), integrity = json_score(answer, "object_integrity");
  const bool text_free = json_true(answer, "text_free");
  const bool accepted = passed && text_free && json_true(answer, "required_elements_present") &&
                        !text::contains_any(lower_reason(answer), kMissingElementPhrases) && !lettering && audit_passed &&
                        visual >= 0.8 && lyric >= 0.75 && composition >= 0.75 && anatomy >= 0.78 && integrity >= 0.8;
  if (accepted) {
    answer["ocr_text"] = evidence.ocr_text;
    answer["adversarial_audit"] = std::move(evidence.audit);
    return answer;
  }
  std::string why;
  if (audit_passed && lettering)
    why = "Deterministic OCR found unwanted visible lettering.";
  else if (audit_passed)
    why = text_member(answer, "reason").value_or("Visual QC failed.");
  else
    why = text_member(evidence.audit, "reason").value_or("Adversarial count, colour, or scene-continuity audit failed.");
  return fail(fmt::format(
      "Director frame rejected: visual={:.3f}, lyric={:.3f}, composition={:.3f}, anatomy={:.3f}, "
      "object_integrity={:.3f}, text_free={}. {}",
      visual, lyric, composition, anatomy, integrity, text_free, why));
}

boost::asio::awaitable<Result<json>> check_director_frame_visual(const VisionLane& lane, DirectorFrameInputs inputs,
                                                                 const Env& env) {
  std::expected<std::string, std::string> image =
      co_await run_off_io(lane, [&] { return read_file_or_reason(inputs.frame); });
  if (!image) co_return fail("Could not read the director frame for visual QC: " + image.error());
  const std::optional<uint16_t> port =
      co_await run_off_io(lane, [&]() -> std::optional<uint16_t> { return lane.ensure ? lane.ensure() : std::nullopt; });
  if (!port)
    co_return fail("Director-frame QC needs Sivo' local vision model, but the vision lane is unavailable.");
  const std::vector<std::string> pictures{std::move(*image)};

  const std::string prompt = director_frame_prompt(inputs.lyric, inputs.direction, inputs.performer_required);
  const std::string score_closing = repair_closing(kScoreRepairReason);
  std::optional<json> answer;
  std::string last_content;
  for (const uint32_t tokens : {512u, 768u}) {
    const VisionReply reply = co_await ask_vision_lane(lane, *port, prompt, pictures, tokens);
    if (reply.outcome == VisionReply::Outcome::transport_failed)
      co_return fail("Director-frame vision QC failed: " + reply.error);
    if (reply.outcome == VisionReply::Outcome::invalid_reply)
      co_return fail("Director-frame vision QC returned invalid data: " + reply.error);
    last_content = reply.content;
    if (auto found = extract_vision_answer(reply.content, score_closing, kScoreFields)) {
      answer = std::move(found->answer);
      break;
    }
  }
  if (!answer)
    co_return fail("Director-frame QC returned incomplete JSON after retry: " +
                   text::utf8_prefix_chars(last_content, 240));

  const std::string audit_closing = repair_closing(kAuditRepairReason);
  const std::vector<RequiredField> audit_required = audit_fields();
  std::optional<json> audit;
  last_content.clear();
  const std::pair<uint32_t, std::string> audits[] = {{768u, director_frame_audit_prompt(inputs.direction)},
                                                     {2048u, director_frame_audit_retry_prompt(inputs.direction)}};
  for (const auto& [tokens, audit_prompt] : audits) {
    const VisionReply reply = co_await ask_vision_lane(lane, *port, audit_prompt, pictures, tokens);
    if (reply.outcome == VisionReply::Outcome::transport_failed)
      co_return fail("Director-frame adversarial audit failed: " + reply.error);
    if (reply.outcome == VisionReply::Outcome::invalid_reply)
      co_return fail("Director-frame adversarial audit returned invalid data: " + reply.error);
    last_content = reply.content;
    auto found = extract_vision_answer(reply.content, audit_closing, audit_required);
    if (!found) break;
    audit = std::move(found->answer);
    // A repaired audit is kept, but a complete one is asked for while a request is left.
    if (!found->repaired) break;
  }
  if (!audit)
    co_return fail("Director-frame adversarial audit returned incomplete JSON after retry: " +
                   text::utf8_prefix_chars(last_content, 240));

  std::string ocr = co_await run_off_io(lane, [&] { return ocr_text_of(inputs.frame, env); });
  co_return director_frame_verdict({std::move(*answer), std::move(*audit), std::move(ocr)});
}

}  // namespace sivo::media::music
