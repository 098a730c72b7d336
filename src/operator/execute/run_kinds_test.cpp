// The execute phase's readings of its request: the shell refusal, the screen-only look, the
// screen words ("ui" as a word), the size class, the limits from the environment, the test
// runner a request names (only inside the workspace) and the pass/fail lines of a test run.
#include "operator/execute/run_kinds.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/execute/execute_phase_loop.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_::execute {
namespace {

namespace fs = std::filesystem;

TEST(RunKinds, RequestWordsAreReadAsTheirPhrases) {
  struct Case {
    const char* request;
    bool forbids_bash;
    bool look_only;
    bool visual;
  };
  const Case cases[] = {
      {"Fix calc.py, but don't use bash for it", true, false, false},
      {"Fix the parser; no bashing around", true, false, false},  // plain substring: "no bash" inside
      {"take a screenshot of the screen", false, true, true},
      {"take a screenshot and click the OK button", false, false, true},
      {"take a screenshot and save it as shot.png", false, false, true},
      // A token keeps "_", ".", "/" and "-" at its ends and loses every other mark.
      {"take a screenshot for *report.md*", false, false, true},
      {"take a screenshot, then see notes.md.", false, true, true},
      {"write a guide for the build in docs/guide.md", false, false, false},  // "ui" inside words
      {"fix the UI of the settings dialog", false, false, true},
      {"the ui/theme.css colours are wrong", false, false, true},
      {"tests/test_calc.py fails; fix calc.py", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_forbids_bash(c.request), c.forbids_bash) << c.request;
    EXPECT_EQ(request_is_screen_look_only(c.request), c.look_only) << c.request;
    EXPECT_EQ(request_has_visual_words(c.request), c.visual) << c.request;
  }
}

TEST(RunKinds, ACodeRequestIsACodeTaskAndItsSizeClassFollowsTheRead) {
  RequestRead read;
  const std::string request = "tests/test_calc.py fails; fix calc.py";
  const RunKinds kinds = classify_run(request, request, read);
  EXPECT_TRUE(kinds.code_task);
  EXPECT_FALSE(kinds.desktop_task);
  EXPECT_EQ(kinds.size_class, 2u);
  read.how_much = "small";
  EXPECT_EQ(task_size_class(read, false), 1u);
  EXPECT_EQ(task_size_class(read, true), 4u);
  read.how_much = "whole_project";
  EXPECT_EQ(task_size_class(read, true), 5u);
  read.how_much = "feature";
  EXPECT_EQ(task_size_class(read, false), 4u);
}

TEST(RunKinds, AChangeToThisProgramsOwnSourceNeedsNoScreenOrBrowser) {
  RequestRead read;
  const std::string request = "fix the layout of the settings screen so the save button shows";
  EXPECT_TRUE(classify_run(request, request, read).visual_words);
  read.changes_its_own_program = Tristate::yes;
  EXPECT_FALSE(classify_run(request, request, read).visual_words);
  read.makes = "drive_this_computer";
  EXPECT_FALSE(classify_run(request, request, read).visual_words)
      << "own source, even when read as a desktop task";
}

TEST(RunKinds, ADesktopTaskNamingItsToolWithABlockerPlanIsInBlockerMode) {
  RequestRead read;
  read.makes = "drive_this_computer";
  const std::string request = "open Blender and add a cube";
  EXPECT_TRUE(
      classify_run(request, request, read, "Gather read-only evidence, then report.").named_tool_blocker);
  EXPECT_TRUE(classify_run(request, request, read, "Write a blocker report.").named_tool_blocker);
  EXPECT_FALSE(
      classify_run(request, request, read, "Report the blocker, then install the app.").named_tool_blocker);
  EXPECT_FALSE(
      classify_run("open the file", "open the file", read, "Write a blocker report.").named_tool_blocker);
  read.makes = "program";
  EXPECT_FALSE(classify_run(request, request, read, "Write a blocker report.").named_tool_blocker)
      << "no desktop task";
}

TEST(RunKinds, LimitsTakeTheirFloorsAndDefaults) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    uint32_t size_class;
    ExecuteLimits expected;
  };
  const Case cases[] = {
      {{}, 2, {100000, 25, 20, 2592000, 3}},
      {{{"OPERATOR_MAX_ITERATIONS", "500"}}, 2, {100000, 25, 20, 2592000, 3}},
      {{{"OPERATOR_MAX_ITERATIONS", " 2000 "}}, 2, {2000, 25, 20, 2592000, 3}},
      // The first name, once set, hides the second even when its value is refused.
      {{{"OPERATOR_MAX_ITERATIONS", "x"}, {"SIVO_OPERATOR_MAX_ITER", "3000"}},
       2,
       {100000, 25, 20, 2592000, 3}},
      {{{"SIVO_OPERATOR_MAX_ITER", "3000"}}, 2, {3000, 25, 20, 2592000, 3}},
      {{{"SIVO_OPERATOR_STALL_BUDGET", "4"}}, 4, {100000, 45, 20, 2592000, 3}},
      {{{"SIVO_OPERATOR_STALL_BUDGET", "6"}}, 5, {100000, 6, 6, 2592000, 3}},
      {{}, 5, {100000, 60, 20, 2592000, 3}},
      {{{"SIVO_OPERATOR_MAX_WALL_SECS", "600"}}, 2, {100000, 25, 20, 2592000, 3}},
      {{{"OPERATOR_MAX_WALL_SECS", "7200"}}, 2, {100000, 25, 20, 7200, 3}},
      // A test's lower floor lets a short wall limit stand; one outside 1..60 is no floor at all.
      {{{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}, {"SIVO_OPERATOR_MAX_WALL_SECS", "3"}},
       2,
       {100000, 25, 20, 3, 3}},
      {{{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "5"}, {"SIVO_OPERATOR_MAX_WALL_SECS", "3"}},
       2,
       {100000, 25, 20, 2592000, 3}},
      {{{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "0"}, {"SIVO_OPERATOR_MAX_WALL_SECS", "600"}},
       2,
       {100000, 25, 20, 2592000, 3}},
      {{{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "61"}, {"SIVO_OPERATOR_MAX_WALL_SECS", "600"}},
       2,
       {100000, 25, 20, 2592000, 3}},
      {{{"SIVO_CODE_TASK_VERIFIED_IDLE_MAX", "0"}}, 2, {100000, 25, 20, 2592000, 1}},
      {{{"SIVO_CODE_TASK_VERIFIED_IDLE_MAX", "99"}}, 2, {100000, 25, 20, 2592000, 20}},
  };
  for (const auto& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    const ExecuteLimits got = read_execute_limits(env, c.size_class);
    const std::string label =
        c.vars.empty() ? "defaults" : c.vars.front().first + "=" + c.vars.front().second;
    EXPECT_EQ(got.max_iterations, c.expected.max_iterations) << label;
    EXPECT_EQ(got.stall_limit, c.expected.stall_limit) << label;
    EXPECT_EQ(got.blocked_call_limit, c.expected.blocked_call_limit) << label;
    EXPECT_EQ(got.wall_secs, c.expected.wall_secs) << label;
    EXPECT_EQ(got.verified_idle_max, c.expected.verified_idle_max) << label;
  }
}

TEST(RunKinds, TheTestRunnerIsTheRequestsScriptInsideTheWorkspaceOnly) {
  sivo::testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / "scripts");
  std::ofstream(work / "scripts" / "run_tests.sh") << "#!/bin/sh\n";
  std::ofstream(work / "run_tests.sh") << "#!/bin/sh\n";
  std::ofstream(dir.path() / "run_tests.sh") << "#!/bin/sh\n";  // outside the workspace
  fs::create_symlink(dir.path() / "run_tests.sh", work / "scripts" / "run_linked_tests.sh");
  const testing::Row<std::string, std::optional<fs::path>> cases[] = {
      {"fix it, then run scripts/run_tests.sh", work / "scripts" / "run_tests.sh"},
      {"run `scripts/run_tests.sh`, then fix it", work / "scripts" / "run_tests.sh"},
      {"fix it, then run run_tests.sh", std::nullopt},  // no folder named
      {"run " + (dir.path() / "run_tests.sh").string() + " to check", std::nullopt},
      {"run ../run_tests.sh to check", std::nullopt},
      {"run scripts/run_linked_tests.sh to check", std::nullopt},  // a link out of the workspace
      {"run scripts/missing_tests.sh", std::nullopt},
      {"run scripts/build.sh", std::nullopt},  // neither "test" nor "run..."
  };
  testing::expect_rows(cases, [&](const std::string& request) { return find_test_runner(request, work); });
  EXPECT_EQ(find_test_runner("run scripts/run_tests.sh", fs::path()), std::nullopt);
}

TEST(RunKinds, TestOutputLinesSortIntoPassedAndFailed) {
  const TestLines lines = classify_test_output(
      "PASSED tests/test_a.py::test_one\n"
      "FAILED tests/test_b.py::test_two - AssertionError: 3 != 4\n"
      "ERROR tests/test_c.py::test_three\n"
      "XPASS tests/test_d.py::test_four\n"
      "SKIPPED tests/test_e.py::test_five\n"
      "FAILED no_node_id\n"
      "collected 0 items\n");
  EXPECT_EQ(lines.passed, (std::set<std::string>{"tests/test_a.py::test_one", "tests/test_d.py::test_four"}));
  EXPECT_EQ(lines.failed,
            (std::set<std::string>{"tests/test_b.py::test_two", "tests/test_c.py::test_three"}));
}


// A game, picture, video or 3D model is a creative artifact, unless the request asks for it as an
// .html page (then it is a page build).
TEST(RunKinds, CreativeArtifactsAreNoPageBuilds) {
  RequestRead game;
  game.makes = "game";
  EXPECT_TRUE(phase_loop::creative_artifact_build("make a snake game", game));
  EXPECT_FALSE(phase_loop::creative_artifact_build("make a snake game in snake.html", game));
  RequestRead page;
  page.makes = "web_page";
  EXPECT_FALSE(phase_loop::creative_artifact_build("make a landing page", page));
  RequestRead words;
  words.makes = "words";
  EXPECT_FALSE(phase_loop::creative_artifact_build("tell me about games", words));
}

}  // namespace
}  // namespace sivo::operator_::execute
