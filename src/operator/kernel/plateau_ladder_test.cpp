// The failure-signature ladder and the ship gate's re-brief ladder: signatures that ignore
// volatile details, the rungs climbed while one failure stays, a changed or shrinking failure
// starting over, untouched repeats held back, and the five re-brief stages with their limits.
#include "operator/kernel/plateau_ladder.h"

#include <gtest/gtest.h>

#include "operator/kernel/rebrief_ladder.h"

namespace sivo::operator_::kernel {
namespace plateau_tests {

TEST(PlateauSignature, NormalisesVolatileDetails) {
  struct Case {
    std::string_view text;
    size_t limit;
    std::string_view want;
  };
  const Case cases[] = {
      {"TypeError: btn is NULL (line 42)", 100, "typeerror btn is null line #"},
      {"  x==y  at 12:30 ", 100, "x y at # #"},
      {"abc def", 4, "abc d"},
      {"", 10, ""},
      {"under_score.dot-dash", 100, "under_score.dot-dash"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_signature_text(c.text, c.limit), c.want) << c.text;
  EXPECT_EQ(failure_class_text("Error at https://x.test/a.js:3 (`foo`) @2"), "error at foo");
}

TEST(PlateauSignature, AssertionsFromHardChecksAndSelfTests) {
  const auto got = extract_failing_assertions(
      "score: severity=hard; observed=0; expected=1\nnoise\nself_test_failed: jump",
      "score: severity=hard; "
      "observed=0; expected=1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "score|got=#|want=#");
  EXPECT_EQ(got[1], "self_test_failed jump");
  // Without a named assertion the failure text itself is the one entry.
  EXPECT_EQ(extract_failing_assertions("ReferenceError: x at 3", ""),
            std::vector<std::string>{"referenceerror x at #"});
  // The same failure at another line has the same signature.
  EXPECT_EQ(observe_plateau_failure({}, {}, "", "TypeError at line 3").signature,
            observe_plateau_failure({}, {}, "", "TypeError at line 97").signature);
}

// The region a failure implicates names what it holds, and the signature carries it: the same
// failure in another function is another failure.
TEST(PlateauSignature, TheImplicatedRegionsSubsystemJoinsTheSignature) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"  function drawBoard() {\n  ctx.fill();\n}", "L:function drawboard"},
      {"x = 1;\nwindow.__sivoSelfTest = () => ({ok: true});", "L:__sivoSelfTest"},
      {"btn.addEventListener('click', go);", "L:event-handler"},
      {"let speed = 3;", "L:let speed"},
      {"<p>plain</p>", "L"},
  };
  for (const auto& c : cases) EXPECT_EQ(region_subsystem(c.text, 0, "L"), c.want) << c.text;

  const std::string page =
      "<script>\nfunction updateScore() {\n  total += points;\n}\nfunction drawBoard() {\n  grid.draw();\n}\n"
      "</script>";
  const PlateauObservation score =
      observe_plateau_failure("index.html", page, "", "ReferenceError: points is not defined");
  ASSERT_TRUE(score.region);
  EXPECT_EQ(score.region->path, "index.html");
  EXPECT_EQ(score.signature.find("unknown-subsystem"), std::string::npos) << score.signature;
  EXPECT_NE(score.signature.find("function updatescore"), std::string::npos) << score.signature;
  const PlateauObservation board =
      observe_plateau_failure("index.html", page, "", "TypeError: drawBoard is not a function");
  EXPECT_NE(board.signature.find("function drawboard"), std::string::npos) << board.signature;
  // Without the page the subsystem is not known.
  EXPECT_NE(observe_plateau_failure({}, {}, "", "x").signature.find("unknown-subsystem"), std::string::npos);
}

TEST(PlateauLadder, OneStableFailureClimbsEveryRungThenIsExhausted) {
  PlateauLadderState state;
  const auto obs = [] { return observe_plateau_failure({}, {}, "", "clicking Add does not add a row"); };
  PlateauStep step = step_plateau_ladder(state, obs(), true);
  EXPECT_EQ(step.outcome, PlateauStep::Outcome::activated);
  ASSERT_TRUE(step.brief);
  EXPECT_TRUE(step.brief->starts_with("PLATEAU_V2 TargetedEdit:")) << *step.brief;
  EXPECT_NE(step.brief->find("the implicated failure region"), std::string::npos);
  const std::string_view want[] = {"PLATEAU_V2 FormulaLookup/domain-oracle:", "PLATEAU_V2 RewriteSubsystem:",
                                   "PLATEAU_V2 fresh best-of-N:"};
  for (uint8_t rung = 1; rung <= 3; ++rung) {
    step = step_plateau_ladder(state, obs(), true);
    EXPECT_EQ(step.outcome, PlateauStep::Outcome::advanced);
    EXPECT_EQ(step.rung, rung);
    ASSERT_TRUE(step.brief);
    EXPECT_TRUE(step.brief->starts_with(want[rung - 1])) << *step.brief;
  }
  EXPECT_EQ(plateau_rung_name(state.rung), "fresh best-of-N");
  EXPECT_EQ(step_plateau_ladder(state, obs(), true).outcome, PlateauStep::Outcome::exhausted);
  EXPECT_EQ(state.rung, 3) << "exhaustion leaves the state";
  reset_plateau_state(state);
  EXPECT_FALSE(state.signature);
  EXPECT_EQ(state.rung, kPlateauInactive);
}

TEST(PlateauLadder, UntouchedRepeatsWaitTwiceThenAdvance) {
  PlateauLadderState state;
  const auto obs = [] { return observe_plateau_failure({}, {}, "", "the timer never starts"); };
  step_plateau_ladder(state, obs(), false);
  for (int i = 0; i < 2; ++i) {
    const PlateauStep step = step_plateau_ladder(state, obs(), false);
    EXPECT_EQ(step.outcome, PlateauStep::Outcome::waiting);
    ASSERT_TRUE(step.brief);
    EXPECT_TRUE(step.brief->starts_with("PLATEAU_V2 is waiting on a genuine TargetedEdit repair"))
        << *step.brief;
  }
  EXPECT_EQ(step_plateau_ladder(state, obs(), false).outcome, PlateauStep::Outcome::advanced);
  EXPECT_EQ(state.rung, 1);
}

TEST(PlateauLadder, AChangedOrShrinkingFailureStartsOverAtTheFirstRung) {
  PlateauLadderState state;
  const std::string two =
      "a: severity=hard; observed=1; expected=2\nb: severity=hard; observed=1; expected=2";
  step_plateau_ladder(state, observe_plateau_failure({}, {}, "", two), true);
  step_plateau_ladder(state, observe_plateau_failure({}, {}, "", two), true);
  ASSERT_EQ(state.rung, 1);
  // One of the two assertions is gone: progress, so the ladder starts over.
  PlateauStep step = step_plateau_ladder(
      state, observe_plateau_failure({}, {}, "", "a: severity=hard; observed=1; expected=2"), true);
  EXPECT_EQ(step.outcome, PlateauStep::Outcome::activated);
  EXPECT_EQ(state.rung, 0);
  step = step_plateau_ladder(state, observe_plateau_failure({}, {}, "", "something else entirely"), true);
  EXPECT_EQ(step.outcome, PlateauStep::Outcome::activated);
}

TEST(PlateauLadder, RegionTouchedByTheChangedSpan) {
  PlateauLadderState state;
  EXPECT_FALSE(plateau_region_touched(std::string("abc"), std::string("abc"), state));
  EXPECT_TRUE(plateau_region_touched(std::nullopt, std::string("abc"), state));
  EXPECT_FALSE(plateau_region_touched(std::nullopt, std::nullopt, state));
  EXPECT_TRUE(plateau_region_touched(std::string("abc"), std::string("abd"), state))
      << "no region: any change";
  state.region =
      FailureRegion{.path = "p", .label = "l", .subsystem = "s", .start_byte = 500, .end_byte = 600};
  const std::string before(1000, 'x');
  std::string near = before, far = before;
  near[450] = 'y';  // within the 64 bytes of slack
  far[10] = 'y';
  EXPECT_TRUE(plateau_region_touched(before, near, state));
  EXPECT_FALSE(plateau_region_touched(before, far, state));
  EXPECT_EQ(describe_failure_region(state.region), "p lines 0-0 (s)");
}

TEST(RebriefLadder, OneUnchangingFaultWalksEveryStageThenShips) {
  RebriefLadderState state;
  std::vector<std::string> stages;
  std::optional<std::string> brief;
  int goes = 0;
  while ((brief = next_completion_rebrief(std::string("  the score stays 0  "), state))) {
    ++goes;
    stages.emplace_back(rebrief_stage_name(state.stage));
    if (goes == 4) {
      EXPECT_TRUE(brief->starts_with("STILL NOT DONE - the score stays 0\n\n")) << *brief;
      EXPECT_NE(brief->find("has now failed 1 times"), std::string::npos) << *brief;
    }
    ASSERT_LT(goes, 40) << "the ladder must end";
  }
  EXPECT_EQ(goes, 13) << "the fourteenth go ships";
  const std::vector<std::string> want = {"Name",           "Name",           "Name",        "ChangeApproach",
                                         "ChangeApproach", "ChangeApproach", "LookFirst",   "LookFirst",
                                         "NarrowToOne",    "NarrowToOne",    "NarrowToOne", "StartOver",
                                         "StartOver"};
  EXPECT_EQ(stages, want);
}

TEST(RebriefLadder, BlankFaultsShipAndAlternatingFaultsLeaveNameOnTheSeventhGo) {
  RebriefLadderState state;
  EXPECT_FALSE(next_completion_rebrief(std::string("   "), state));
  EXPECT_FALSE(next_completion_rebrief(std::nullopt, state));
  EXPECT_EQ(state.total_goes, 0u) << "no state change";
  for (int i = 0; i < 6; ++i) {
    auto brief = next_completion_rebrief(std::string(i % 2 ? "fault a" : "fault b"), state);
    ASSERT_TRUE(brief);
    EXPECT_TRUE(brief->starts_with("NOT DONE YET - ")) << *brief;
    EXPECT_EQ(state.same_fault_count, 1u);
  }
  ASSERT_TRUE(next_completion_rebrief(std::string("fault c"), state));
  EXPECT_EQ(state.stage, RebriefStage::change_approach);
}

// Each stage's brief, word for word, for a fault that has just arrived in that stage.
TEST(RebriefLadder, EachStageGivesItsOwnBrief) {
  const struct {
    RebriefStage stage;
    std::string brief;
  } rows[] = {
      {RebriefStage::name,
       "NOT DONE YET - F\n\nThat is what I found looking at what is on disk right now, not a guess. Fix it "
       "with write_file/str_replace and then call task_complete again."},
      {RebriefStage::change_approach,
       "STILL NOT DONE - F\n\nThis is the same fault as last time and the same fix has now failed 1 times. "
       "Repeating it is the one thing already known not to work, so do not make that edit again. Work out "
       "WHY the last fix did not take, say it in one line, and then do something different."},
      {RebriefStage::look_first,
       "STILL NOT DONE - F\n\nBefore you change anything: read the file as it is on disk right now. Several "
       "edits in, what is there is often not what you remember writing, and a fix aimed at remembered "
       "content lands nowhere. Read it, say in one line what is actually there, and only then fix it."},
      {RebriefStage::narrow_to_one,
       "STILL NOT DONE - F\n\nStop trying to fix all of it at once. Take the FIRST fault only, ignore every "
       "other one completely, and get that single thing gone. Change nothing else until it is."},
      {RebriefStage::start_over,
       "STILL NOT DONE - F\n\nThis has been patched enough times that the patches are now the problem. "
       "Write it again from nothing - a clean version that does the job - instead of editing what is there. "
       "Keep only the parts you have actually seen working."},
  };
  for (const auto& row : rows) {
    RebriefLadderState state{.stage = row.stage};
    EXPECT_EQ(next_completion_rebrief(std::string(" F "), state), row.brief) << rebrief_stage_name(row.stage);
  }
}

}  // namespace plateau_tests
}  // namespace sivo::operator_::kernel
