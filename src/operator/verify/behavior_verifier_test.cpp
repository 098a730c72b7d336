// How the behaviour verifier's printed report becomes its outcome: a failure, a pass, a soft
// finding kept as a warning, or a verifier that could not judge.
#include "operator/verify/behavior_verifier.h"

#include <gtest/gtest.h>

namespace sivo::operator_::verify {
namespace {

ProcessOutcome printed(std::string last_line) {
  ProcessOutcome ran;
  ran.exit_code = 0;
  ran.out = "some log line\n" + std::move(last_line) + "\n";
  return ran;
}

TEST(BehaviorOutcomes, TheReportDecidesFailurePassOrNotJudged) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> failure;
    bool unavailable;
    size_t warnings;
  };
  const std::string hard = "visible_control_no_effect: severity=hard; probe=x";
  const std::string soft = "visible_control_no_effect: severity=soft; confidence=low; probe=x";
  const std::vector<Case> cases = {
      {"a hard failure", R"({"ok":false,"detail":")" + hard + R"("})", hard, false, 0},
      {"a pass with warnings", R"({"ok":true,"detail":"fine","warnings":["b","a","b"," "]})", std::nullopt,
       false, 2},
      {"a soft-only failure", R"({"ok":false,"detail":")" + soft + R"("})", std::nullopt, false, 1},
      {"ok missing", R"({"detail":"fine"})", std::nullopt, false, 0},
      {"a script error", R"({"ok":false,"detail":"verifier_error: boom","verifier_error":true})",
       "verifier_error: boom", false, 0},
      {"no playwright",
       R"({"ok":false,"detail":"behavior verifier unavailable: playwright import failed","infra_error":true})",
       std::nullopt, true, 0},
      {"no detail", R"({"ok":false})", "the behavior contract failed", false, 0},
      {"not JSON", "Traceback: nothing", std::nullopt, true, 0},
  };
  const MapEnv env;
  for (const auto& c : cases) {
    const BehaviorOutcome out = behavior_outcome_from_output(printed(c.line), env);
    EXPECT_EQ(out.failure, c.failure) << c.name;
    EXPECT_EQ(out.unavailable, c.unavailable) << c.name;
    EXPECT_EQ(out.warnings.size(), c.warnings) << c.name;
  }
  ProcessOutcome timed_out;
  timed_out.timed_out = true;
  EXPECT_TRUE(behavior_outcome_from_output(timed_out, env).unavailable);
}

TEST(BehaviorOutcomes, TheSemanticPolicyFailsAPageWithoutTheContractObject) {
  MapEnv env{{"SIVO_REQUIRE_SEMANTIC_CONTRACT", " Yes "}};
  const BehaviorOutcome out =
      behavior_outcome_from_output(printed(R"({"ok":true,"detail":"behavior contract verified"})"), env);
  EXPECT_EQ(out.failure,
            "semantic contract missing: window.__sivoContract is required by the active semantic "
            "verification policy");
  const BehaviorOutcome with =
      behavior_outcome_from_output(printed(R"({"ok":true,"detail":"ok","contractPresent":true})"), env);
  EXPECT_FALSE(with.failure);
}

// The outcome as the gates read it: a page without the contract hooks was driven by real input,
// and the warnings of a pass reach the gate's summary.
TEST(BehaviorOutcomes, TheVerdictKeepsWarningsAndNamesABlackBoxPass) {
  struct Case {
    const char* name;
    BehaviorOutcome outcome;
    Verdict::Outcome verdict;
    std::string detail;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"a pass with the contract", {.text = "contract ok", .warnings = {"a", "b"}}, Verdict::Outcome::passed,
       "contract ok", {"a", "b"}},
      {"a pass by real input",
       {.text = "clicked 3 controls", .warnings = {"w"}, .contract_missing = true},
       Verdict::Outcome::passed, "black-box interaction verified", {"w"}},
      {"a failure", {.text = "t", .warnings = {"w"}, .failure = "dead: severity=hard"}, Verdict::Outcome::failed,
       "dead: severity=hard", {}},
      {"no verifier", {.text = "behavior verifier unavailable", .unavailable = true},
       Verdict::Outcome::not_judged, "behavior verifier unavailable", {}},
  };
  for (const auto& c : cases) {
    const Verdict v = behavior_verdict(c.outcome);
    EXPECT_EQ(v.outcome, c.verdict) << c.name;
    EXPECT_EQ(v.detail, c.detail) << c.name;
    EXPECT_EQ(v.warnings, c.warnings) << c.name;
  }
}

}  // namespace
}  // namespace sivo::operator_::verify
