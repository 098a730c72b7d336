#include "operator/verify/failure_kinds.h"

#include <gtest/gtest.h>

#include <string>

#include "operator/testing/case_rows.h"

namespace sivo::operator_::verify {
namespace {

constexpr std::string_view kCanvasBlank =
    "built-in deterministic gameplay verifier failed: canvas_blank: the canvas stayed one colour; "
    "profile(idle=none, move=none)";

TEST(FailureKinds, TheGameplayPartIsReadAfterAGatePrefixOrFromTheKindPhrases) {
  const testing::Row<std::string_view, std::optional<std::string>> cases[] = {
      {kCanvasBlank, "canvas_blank: the canvas stayed one colour; profile(idle=none, move=none)"},
      {"final deterministic game gate failed:   no score  ", "no score"},
      {"The page shows No response to input after Start", "The page shows No response to input after Start"},
      {"the heading is missing", std::nullopt},
  };
  testing::expect_rows(cases, [](std::string_view text) { return extract_gameplay_failure(text); });
}

TEST(FailureKinds, ASignatureTagsEachKindAndTheProfileAndTheFocusDropsTheProfile) {
  EXPECT_EQ(gameplay_failure_signature(kCanvasBlank), "canvas-blank|profile(idle=none, move=none)");
  EXPECT_EQ(gameplay_failure_focus(kCanvasBlank), "canvas_blank: the canvas stayed one colour");
  EXPECT_EQ(gameplay_failure_signature("instant_terminal and visible_control_no_effect on Start"),
            "instant-terminal|visible-control-no-effect");
  // A gameplay part that names a kind only through a gate prefix is tagged by its first 18 words.
  EXPECT_EQ(gameplay_failure_signature("final deterministic game gate failed: The Snake Never Moves"),
            "the snake never moves");
  EXPECT_EQ(gameplay_failure_signature("runtime_js_error: ReferenceError: score is not defined at line 42"),
            "js:runtime_js_error: referenceerror: score is not defined:42");
  EXPECT_EQ(gameplay_failure_signature("a plain render failure"), std::nullopt);
}

TEST(FailureKinds, AScriptErrorIsClassifiedWithItsLine) {
  const auto cls = classify_runtime_error(
      "page failed\nReferenceError: score is not defined at line 42 stack: at update (x:1)\nmore");
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->message, "referenceerror: score is not defined");
  EXPECT_EQ(cls->line, 42u);
  const auto no_line = classify_runtime_error("Uncaught TypeError: Cannot read properties of null");
  ASSERT_TRUE(no_line);
  EXPECT_EQ(no_line->line, std::nullopt);
  EXPECT_EQ(no_line->message, "uncaught typeerror: cannot read properties of null");
  EXPECT_EQ(classify_runtime_error("the heading is missing"), std::nullopt);
  EXPECT_EQ(classify_runtime_error("TypeError: " + std::string(400, 'x'))->message.size(), 180u);
}

TEST(FailureKinds, TheTrackerCountsRepeatsOverItsLastEightSignatures) {
  FailureSignatureTracker tracker;
  EXPECT_EQ(tracker.track("   "), std::nullopt);
  EXPECT_EQ(tracker.track(kCanvasBlank)->second, 1);
  EXPECT_EQ(tracker.track(kCanvasBlank)->second, 2);
  const auto third = tracker.track(kCanvasBlank);
  EXPECT_EQ(third->second, 3);
  EXPECT_EQ(third->first, "canvas_blank: the canvas stayed one colour");
  EXPECT_EQ(tracker.track("instant_terminal at load")->second, 1);
  // A failure seen earlier in the history (not only the last) counts as a repeat.
  EXPECT_EQ(tracker.track(kCanvasBlank)->second, 2);

  FailureSignatureTracker window;
  window.track("failure number zero");
  for (int i = 1; i <= 8; ++i) window.track("failure number " + std::string(1, static_cast<char>('a' + i)));
  // Nine distinct signatures: the first fell out of the history and counts as new again.
  EXPECT_EQ(window.track("failure number zero")->second, 1);

  FailureSignatureTracker words;
  const auto focus = words.track("TypeError: x is null at line 3 in the draw loop");
  EXPECT_EQ(focus->first, "typeerror: x is null");
  EXPECT_EQ(words.track("typeerror: X is null at line 9")->second, 2);
}

TEST(FailureKinds, TheEscalationNoteHardensWithTheRepeatCount) {
  EXPECT_EQ(escalation_note("runtime", 0), "");
  EXPECT_EQ(escalation_note("runtime", 1), "");
  const std::string two = escalation_note("targeted repair", 2);
  EXPECT_TRUE(two.starts_with("ESCALATION: the same targeted repair verifier signature just repeated."));
  EXPECT_TRUE(two.ends_with("\n\n"));
  const std::string five = escalation_note("runtime", 5);
  EXPECT_TRUE(five.starts_with("HARD ESCALATION: the same runtime verifier signature has repeated 5 times."));
}

TEST(FailureKinds, ScriptErrorsAreToldFromOtherFailures) {
  for (std::string_view yes :
       {"Uncaught ReferenceError: x", "js errors during play: boom", "SyntaxError: ..."})
    EXPECT_TRUE(is_js_runtime_error(yes)) << yes;
  for (std::string_view no : {"canvas_blank", "the heading is missing", ""})
    EXPECT_FALSE(is_js_runtime_error(no));
}

}  // namespace
}  // namespace sivo::operator_::verify
