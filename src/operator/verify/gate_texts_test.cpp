#include "operator/verify/gate_texts.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_::verify {
namespace {

using nlohmann::json;

TEST(GateTexts, AProbeThatDidNotRunFailsWithItsReason) {
  RenderProbeOutcome clean;
  EXPECT_EQ(render_probe_failure_text(clean), std::nullopt);
  RenderProbeOutcome failed;
  failed.failure = "canvas renders blank";
  EXPECT_EQ(render_probe_failure_text(failed), "canvas renders blank");
  RenderProbeOutcome not_run;
  not_run.probe_error = "chromium missing";
  not_run.failure = "ignored";
  EXPECT_EQ(render_probe_failure_text(not_run), "render could not be verified (chromium missing)");
}

TEST(GateTexts, OnlyALivenessDoubtWithoutAHardMarkerIsAdvisory) {
  const testing::Row<const char*, bool> cases[] = {
      {"INPUT_LIVENESS_UNVERIFIED: keys changed nothing", true},
      {"game_not_sustained_playable after 2 s", true},
      {"instant_terminal and canvas_blank", false},
      {"input_liveness_unverified; runtime_js_error: x is not defined", false},
      {"instant_terminal: the page is missing its canvas", false},
      {"game_boots_terminal with instant_terminal", false},
      {"the heading is wrong", false},
  };
  testing::expect_rows(cases, [](const char* text) { return is_advisory_gameplay_failure(text); });
}

TEST(GateTexts, SoftFindingsBecomeSortedWarnings) {
  const json report = {{"warnings", json::array({"b warn", "  ", 3, "a warn", "b warn"})},
                       {"detail", "  semantic_contract_unrecognized_archetype: severity=soft; probe=x  "}};
  EXPECT_EQ(builtin_verifier_warnings(report),
            (std::vector<std::string>{"a warn", "b warn",
                                      "semantic_contract_unrecognized_archetype: severity=soft; probe=x"}));
  const json mixed = {{"detail", "x: severity=soft ; y: severity=hard"}};
  EXPECT_TRUE(builtin_verifier_warnings(mixed).empty());
  const json long_one = {{"warnings", json::array({std::string(9000, 'w')})}};
  EXPECT_LE(builtin_verifier_warnings(long_one).front().size(), 4100u);
  EXPECT_TRUE(builtin_verifier_warnings(json::array()).empty());
}

TEST(GateTexts, TheSummaryJoinsMergedWarnings) {
  GameplayStepOutcome step{"interaction verified", {"z judge"}};
  EXPECT_EQ(gate_summary_text({"interaction verified", {}}), "interaction verified");
  const GameplayStepOutcome merged = merge_gate_warnings(step, {"a play", "z judge"});
  EXPECT_EQ(merged.warnings, (std::vector<std::string>{"a play", "z judge"}));
  EXPECT_EQ(gate_summary_text(merged), "interaction verified; warnings: a play | z judge");
}

}  // namespace
}  // namespace sivo::operator_::verify
