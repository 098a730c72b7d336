// The small shared readings of the verify-only gate: the text a render probe outcome fails with,
// which gameplay failures are advisory (the game is playable but its liveness was not certified)
// and which are hard, the behaviour verifier's soft findings, and a gate's summary with its
// warnings.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/verify/render_probe.h"

namespace sivo::operator_::verify {

// None when the page rendered clean; the probe's failure; or "render could not be verified (...)"
// when the probe itself did not run.
std::optional<std::string> render_probe_failure_text(const RenderProbeOutcome& outcome);

// A gameplay failure that names only a liveness doubt (no blank canvas, script error, failed
// input probe, cut-off or missing page, or a game that boots into its end).
bool is_advisory_gameplay_failure(std::string_view failure);

// The behaviour verifier report's warnings (each cut to 4000 characters) and its detail when that
// is soft only; sorted, without duplicates.
std::vector<std::string> builtin_verifier_warnings(const nlohmann::json& report);

// What a verify-only gate's steps verified, and their warnings (sorted, without duplicates).
struct GameplayStepOutcome {
  std::string summary;
  std::vector<std::string> warnings;
};
GameplayStepOutcome merge_gate_warnings(GameplayStepOutcome outcome, const std::vector<std::string>& more);
// The summary, then "; warnings: " and the warnings joined by " | " when there are any.
std::string gate_summary_text(const GameplayStepOutcome& outcome);

}  // namespace sivo::operator_::verify
