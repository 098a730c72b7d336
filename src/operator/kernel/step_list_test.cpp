// The step list: ticking from a reply, the goal pin, the run-state reminder, the steps an
// interrupted run's notes leave and the goal with its expected features.
#include "operator/kernel/step_list.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/run/run_notes.h"

namespace sivo::operator_::kernel {
namespace {

std::vector<Step> steps(std::initializer_list<std::pair<const char*, bool>> items) {
  std::vector<Step> out;
  for (const auto& [text, done] : items) out.push_back({text, done});
  return out;
}

TEST(StepList, AReplyTicksTheFirstOpenStepItWritesBackChecked) {
  struct Case {
    const char* reply;
    std::vector<bool> done_after;
  };
  const Case cases[] = {
      {"- [x] write the page", {true, false, false}},
      {"[X] button", {false, true, false}},                      // contained in the longer step, any case
      {"* [x] Style it with CSS please", {false, false, true}},  // the step is contained in the line
      {"* [X] button", {false, false, false}},                   // that prefix is not a checked mark
      {"- [ ] write the page", {false, false, false}},
      {"[x] ", {false, false, false}},
      {"I did:\n  - [x] write the page\n[x] add the counting button", {true, true, false}},
  };
  for (const auto& c : cases) {
    auto list = steps({{"Write the page", false}, {"add the counting button", false}, {"style it", false}});
    const bool ticked = tick_steps_from_reply(list, c.reply);
    std::vector<bool> got;
    for (const auto& s : list) got.push_back(s.done);
    EXPECT_EQ(got, c.done_after) << c.reply;
    EXPECT_EQ(ticked, count_done_steps(list) > 0) << c.reply;
  }
}

TEST(StepList, OneLineTicksOneStepAndADoneStepIsNotTickedAgain) {
  auto list = steps({{"page", true}, {"page header", false}, {"page footer", false}});
  EXPECT_TRUE(tick_steps_from_reply(list, "- [x] page"));
  EXPECT_TRUE(list[1].done);
  EXPECT_FALSE(list[2].done);
  EXPECT_EQ(count_done_steps(list), 2u);
}

TEST(StepList, TheGoalPinNamesTheOpenStepsUntilAllAreDone) {
  auto list = steps({{"write", true}, {" build ", false}});
  EXPECT_EQ(open_steps_text(list), "build");
  EXPECT_EQ(goal_pin(list, "make a page"), "Still to do: build.\n\nThe full request: make a page");
  list[1].done = true;
  EXPECT_EQ(goal_pin(list, "make a page"), "make a page");
  EXPECT_EQ(goal_pin({}, "make a page"), "make a page");
}

TEST(StepList, TheRunStateReminderCarriesTheStreakTheEconomicsAndTheOpenSteps) {
  RunStateFacts facts{.iteration = 5,
                      .last_progress_iteration = 2,
                      .last_tool = "read_file",
                      .same_tool_streak = 2,
                      .files_changed = 1,
                      .last_turn_secs = 75,
                      .elapsed_minutes = 3};
  const std::string text = run_state_message(facts, steps({{"write", true}, {"build", false}}));
  EXPECT_TRUE(
      text.starts_with("[YOUR RUN STATE] turn 5; verified progress 3 turn(s) ago; last tool: "
                       "read_file (repeated 2x); files changed so far: 1."))
      << text;
  EXPECT_NE(text.find(" Run economics: 3m elapsed total, your last turn alone took 75s. Repeating"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("REFUSED"), std::string::npos);
  EXPECT_NE(text.find(" [YOUR STEP LIST] 1 of 2 done. Still to do: [2] build. Do not call task_complete"),
            std::string::npos)
      << text;

  // A quick turn, no streak, no open step: neither economics nor a step list; progress never
  // reads as negative.
  const std::string quiet = run_state_message({.iteration = 1, .last_progress_iteration = 4}, {});
  EXPECT_NE(quiet.find("verified progress 0 turn(s) ago; last tool: <none>; files"), std::string::npos);
  EXPECT_EQ(quiet.find("Run economics"), std::string::npos);
  EXPECT_EQ(quiet.find("STEP LIST"), std::string::npos);

  facts.last_turn_secs = 3;
  facts.refused_rewrites = 2;
  EXPECT_NE(
      run_state_message(facts, {}).find("took 3s, and 2 full-rewrite attempt(s) were REFUSED unverified."),
      std::string::npos);
}

TEST(StepList, AnInterruptedRunsNotesGiveItsPlanWithTheDoneStepsTicked) {
  sivo::testing::TempDir dir;
  const auto notes = dir.path() / "notes.jsonl";
  ASSERT_TRUE(append_run_note(notes, "goal", "make a page"));
  ASSERT_TRUE(append_run_note(notes, "plan", "- write the page"));
  ASSERT_TRUE(append_run_note(notes, "plan", "add the button"));
  ASSERT_TRUE(append_run_note(notes, "done", "write the page: index.html is on disk"));
  const auto list = steps_from_run_notes(notes);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].content, "write the page");
  EXPECT_TRUE(list[0].done);
  EXPECT_FALSE(list[1].done);

  // Finished notes, notes without a plan and a missing file give no steps.
  ASSERT_TRUE(append_run_note(notes, "finished", "done"));
  EXPECT_TRUE(steps_from_run_notes(notes).empty());
  const auto bare = dir.path() / "bare.jsonl";
  ASSERT_TRUE(append_run_note(bare, "goal", "make a page"));
  ASSERT_TRUE(append_run_note(bare, "next", "write it"));
  EXPECT_TRUE(steps_from_run_notes(bare).empty());
  EXPECT_TRUE(steps_from_run_notes(dir.path() / "missing.jsonl").empty());
}

TEST(StepList, TheExpectedFeaturesJoinTheGoal) {
  EXPECT_EQ(goal_with_expected_features("make a page", {}), "make a page");
  EXPECT_EQ(goal_with_expected_features("make a page", {"a button", "a counter"}),
            "make a page\n\nA person would expect this to have: a button, a counter. Build these unless the "
            "request says otherwise, in one self-contained file with no external libraries unless asked.");
}

TEST(InterruptedNotes, TheBlockCarriesWhatIsOpenDoneBlockedAndNext) {
  sivo::testing::TempDir dir;
  const auto notes = dir.path() / "n.jsonl";
  ASSERT_TRUE(append_run_note(notes, "goal", "make a page"));
  for (const char* p : {"write the page", "add the reset button", "style it"})
    ASSERT_TRUE(append_run_note(notes, "plan", p));
  ASSERT_TRUE(append_run_note(notes, "done", "the page: write finished"));  // every word of the first step
  ASSERT_TRUE(append_run_note(notes, "blocked", "the button is dead"));
  ASSERT_TRUE(append_run_note(notes, "handle", "index.html exists, 120 bytes"));
  ASSERT_TRUE(append_run_note(notes, "next", "iteration 4: add the reset button"));
  const std::string block = interrupted_notes_block(notes);
  EXPECT_EQ(
      block,
      "\n\nEARLIER ATTEMPT AT THIS TASK WAS INTERRUPTED. These are its notes from disk - continue from them, "
      "do not start over.\ngoal: make a page\nstill to do: add the reset button\nstill to do: style "
      "it\ndone: "
      "the page: write finished\nblocked: the button is dead\nchecked: index.html exists, 120 bytes\nnext: "
      "iteration 4: add the reset button");
  // A goal alone, or finished notes, give nothing.
  const auto fresh = dir.path() / "f.jsonl";
  ASSERT_TRUE(append_run_note(fresh, "goal", "make a page"));
  EXPECT_EQ(interrupted_notes_block(fresh), "");
  ASSERT_TRUE(append_run_note(notes, "finished", "done"));
  EXPECT_EQ(interrupted_notes_block(notes), "");
}

TEST(InterruptedNotes, TheLatestOpenStepsFitTheBudgetAndTheRestAreCounted) {
  sivo::testing::TempDir dir;
  const auto notes = dir.path() / "n.jsonl";
  for (int i = 0; i < 30; ++i) {
    std::string step = "step " + std::to_string(100 + i) + " ";
    step += std::string(100 - step.size(), 'x');
    ASSERT_TRUE(append_run_note(notes, "plan", step));
  }
  const std::string block = interrupted_notes_block(notes);
  size_t listed = 0;
  for (size_t at = block.find("\nstill to do: step"); at != std::string::npos;
       at = block.find("\nstill to do: step", at + 1))
    ++listed;
  EXPECT_EQ(listed, 17u);
  EXPECT_NE(block.find("\nstill to do: step 113 "), std::string::npos);
  EXPECT_EQ(block.find("\nstill to do: step 112 "), std::string::npos);
  EXPECT_NE(block.find("\nstill to do: (13 more open step(s) earlier in the plan"), std::string::npos);

  // One open step past the whole budget is still listed.
  const auto long_one = dir.path() / "l.jsonl";
  ASSERT_TRUE(append_run_note(long_one, "plan", std::string(390, 'y')));
  EXPECT_NE(interrupted_notes_block(long_one).find("\nstill to do: yyy"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::kernel
