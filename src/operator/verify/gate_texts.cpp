#include "operator/verify/gate_texts.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "operator/text/small_text.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::verify {

namespace {

}  // namespace

std::optional<std::string> render_probe_failure_text(const RenderProbeOutcome& outcome) {
  if (outcome.probe_error) return "render could not be verified (" + *outcome.probe_error + ")";
  return outcome.failure;
}

bool is_advisory_gameplay_failure(std::string_view failure) {
  static constexpr std::array<std::string_view, 7> kHard{
      "canvas_blank", "runtime_js_error", "input_probe_failed", "truncated",
      "missing",      "no previewable",   "game_boots_terminal"};
  static constexpr std::array<std::string_view, 3> kAdvisory{
      "input_liveness_unverified", "game_not_sustained_playable", "instant_terminal"};
  const std::string lower = text::ascii_lower(failure);
  if (std::ranges::any_of(kHard, [&](std::string_view m) { return contains(lower, m); })) return false;
  return std::ranges::any_of(kAdvisory, [&](std::string_view m) { return contains(lower, m); });
}

std::vector<std::string> builtin_verifier_warnings(const nlohmann::json& report) {
  constexpr size_t kLimit = 4000;
  std::vector<std::string> out;
  if (!report.is_object()) return out;
  if (const auto w = report.find("warnings"); w != report.end() && w->is_array())
    for (const auto& item : *w)
      if (item.is_string() && !text::trim(item.get_ref<const std::string&>()).empty())
        out.push_back(providers::truncate_feedback_middle(item.get<std::string>(), kLimit));
  if (const auto d = report.find("detail"); d != report.end() && d->is_string()) {
    const std::string_view detail = text::trim(d->get_ref<const std::string&>());
    if (contains(detail, "severity=soft") && !contains(detail, "severity=hard"))
      out.push_back(providers::truncate_feedback_middle(detail, kLimit));
  }
  sort_unique(out);
  return out;
}

GameplayStepOutcome merge_gate_warnings(GameplayStepOutcome outcome, const std::vector<std::string>& more) {
  outcome.warnings.insert(outcome.warnings.end(), more.begin(), more.end());
  sort_unique(outcome.warnings);
  return outcome;
}

std::string gate_summary_text(const GameplayStepOutcome& outcome) {
  if (outcome.warnings.empty()) return outcome.summary;
  std::string joined;
  for (const auto& w : outcome.warnings) joined += (joined.empty() ? "" : " | ") + w;
  return outcome.summary + "; warnings: " + joined;
}

}  // namespace sivo::operator_::verify
