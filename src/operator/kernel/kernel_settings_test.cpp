#include "operator/kernel/kernel_settings.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

TEST(KernelSettings, LimitsFollowTheirParseRules) {
  struct Case {
    const char* name;
    MapEnv env;
    bool game;
    const char* artifact;
    uint32_t max_iterations;
    bool plateau;
    uint32_t best_of_n;
    uint64_t no_progress;
    bool test_first;
  };
  const Case cases[] = {
      {"defaults", {}, false, "", 64, true, 3, 900, false},
      {"page default budget", {}, false, "/x/Index.HTM", 64, true, 3, 1080, false},
      {"a game beats the page", {}, true, "/x/index.html", 64, true, 3, 1200, false},
      {"zero turns become one", {{"SIVO_CLEAN_BUILD_MAX_ITERS", "0"}}, false, "", 1, true, 3, 900, false},
      {"blanks around a number",
       {{"SIVO_CLEAN_BUILD_MAX_ITERS", " 12 "}},
       false,
       "",
       12,
       true,
       3,
       900,
       false},
      {"a word is the default", {{"SIVO_CLEAN_BUILD_MAX_ITERS", "many"}}, false, "", 64, true, 3, 900, false},
      {"plateau disabled in any case",
       {{"SIVO_PLATEAU_V2", " Disabled "}},
       false,
       "",
       64,
       false,
       3,
       900,
       false},
      {"plateau unknown word stays on", {{"SIVO_PLATEAU_V2", "maybe"}}, false, "", 64, true, 3, 900, false},
      {"best of zero is one", {{"SIVO_BUILD_BEST_OF_N", "0"}}, false, "", 64, true, 1, 900, false},
      {"best of nine is six", {{"SIVO_BUILD_BEST_OF_N", "9"}}, false, "", 64, true, 6, 900, false},
      {"negative best of is the default",
       {{"SIVO_BUILD_BEST_OF_N", "-2"}},
       false,
       "",
       64,
       true,
       3,
       900,
       false},
      {"budget floor", {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "5"}}, false, "", 64, true, 3, 60, false},
      {"budget ceiling",
       {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "999999"}},
       false,
       "",
       64,
       true,
       3,
       86400,
       false},
      {"test first exactly 1", {{"SIVO_TEST_FIRST", "1"}}, false, "", 64, true, 3, 900, true},
      {"test first with a blank is off", {{"SIVO_TEST_FIRST", " 1"}}, false, "", 64, true, 3, 900, false},
  };
  for (const auto& c : cases) {
    const KernelLimits l = read_kernel_limits(c.env, c.game, c.artifact);
    EXPECT_EQ(l.max_iterations, c.max_iterations) << c.name;
    EXPECT_EQ(l.plateau_v2, c.plateau) << c.name;
    EXPECT_EQ(l.best_of_n, c.best_of_n) << c.name;
    EXPECT_EQ(l.no_progress_budget_secs, c.no_progress) << c.name;
    EXPECT_EQ(l.test_first, c.test_first) << c.name;
  }
  // A small model's run stops 270 s after its last progress and after its start, so its verdict
  // comes within five minutes of asking, unless the settings say otherwise.
  EXPECT_EQ(read_kernel_limits(MapEnv{}, false, "/w/index.html", true).no_progress_budget_secs, 270u);
  EXPECT_EQ(read_kernel_limits(MapEnv{}, false, "/w/index.html", true).wall_clock_budget_secs, 270u);
  EXPECT_EQ(read_kernel_limits(MapEnv{{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "700"}}, false, "", true)
                .wall_clock_budget_secs,
            700u);
  EXPECT_EQ(read_kernel_limits(MapEnv{{"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "900"}}, false, "", true)
                .wall_clock_budget_secs,
            900u);
  EXPECT_EQ(read_kernel_limits(MapEnv{}, true, "/w/index.html", false).no_progress_budget_secs, 1200u);
  EXPECT_EQ(read_kernel_limits(MapEnv{{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "700"}}, false, "", true)
                .no_progress_budget_secs,
            700u);
  // Without the setting a run still has a total limit.
  EXPECT_EQ(read_kernel_limits(MapEnv{}, false, "").wall_clock_budget_secs, kDefaultWallClockBudgetSecs);
  EXPECT_EQ(read_kernel_limits(MapEnv{{"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "10"}}, false, "")
                .wall_clock_budget_secs,
            60u);
}

// A test's lower floor lets both budgets be set to seconds; a floor outside 1..60 is no floor of a
// test's, so a budget never reaches zero and never gets a higher floor than its own.
TEST(KernelSettings, TheBudgetFloorIsATestsToLower) {
  struct Case {
    const char* name;
    MapEnv env;
    uint64_t no_progress;
    uint64_t wall;
  };
  const Case cases[] = {
      {"floor lowered",
       {{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"},
        {"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "5"},
        {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "2"}},
       5,
       2},
      {"below the lowered floor",
       {{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "3"},
        {"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "1"},
        {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "0"}},
       3,
       3},
      {"a floor of zero is none",
       {{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "0"},
        {"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "0"},
        {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "0"}},
       60,
       60},
      {"a floor above 60 is none",
       {{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "600"},
        {"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "100"},
        {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "30"}},
       100,
       60},
      {"an unreadable budget keeps its default",
       {{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}, {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "soon"}},
       900,
       kDefaultWallClockBudgetSecs},
  };
  for (const Case& c : cases) {
    const KernelLimits l = read_kernel_limits(c.env, false, "");
    EXPECT_EQ(l.no_progress_budget_secs, c.no_progress) << c.name;
    EXPECT_EQ(l.wall_clock_budget_secs, c.wall) << c.name;
  }
}

TEST(KernelSettings, SwitchesAndPerUseNumbers) {
  EXPECT_EQ(kernel_tool_deadline(MapEnv{{"SIVO_KERNEL_TOOL_DEADLINE_SECS", "5"}}).count(), 30);
  EXPECT_EQ(kernel_tool_deadline(MapEnv{{"SIVO_KERNEL_TOOL_DEADLINE_SECS", "99999"}}).count(), 3600);
  EXPECT_EQ(kernel_tool_deadline(MapEnv{{"SIVO_KERNEL_TOOL_DEADLINE_SECS", "abc"}}).count(), 300);
  EXPECT_EQ(nonweb_ship_plateau_turns(MapEnv{{"SIVO_KERNEL_NONWEB_SHIP_PLATEAU", "0"}}), 2u);
  EXPECT_EQ(nonweb_ship_plateau_turns(MapEnv{{"SIVO_KERNEL_NONWEB_SHIP_PLATEAU", "50"}}), 20u);
  EXPECT_FALSE(kernel_reasoning_enabled(MapEnv{{"SIVO_REASONING", " Off "}}));
  EXPECT_TRUE(kernel_reasoning_enabled(MapEnv{{"SIVO_REASONING", "yes"}}));
  EXPECT_TRUE(kernel_reasoning_enabled(MapEnv{}));
  EXPECT_FALSE(contract_ledger_v2_enabled(MapEnv{{"SIVO_CONTRACT_LEDGER_V2", "FALSE"}}));
  EXPECT_TRUE(contract_ledger_v2_enabled(MapEnv{}));
  EXPECT_TRUE(agentic_steer_enabled(MapEnv{{"SIVO_AGENTIC_STEER", "FALSE"}}));
  EXPECT_FALSE(agentic_steer_enabled(MapEnv{{"SIVO_AGENTIC_STEER", "false"}}));
  EXPECT_TRUE(agentic_kernel_steer_enabled(MapEnv{{"SIVO_AGENTIC_KERNEL_STEER", "on"}}));
  EXPECT_FALSE(agentic_kernel_steer_enabled(MapEnv{{"SIVO_AGENTIC_KERNEL_STEER", "yes"}}));
  EXPECT_TRUE(tool_grammar_enabled(MapEnv{{"SIVO_TOOL_GRAMMAR", "1"}}));
  EXPECT_FALSE(tool_grammar_enabled(MapEnv{{"SIVO_TOOL_GRAMMAR", "true"}}));
  EXPECT_TRUE(strict_artifact_gate(MapEnv{{"SIVO_STRICT_ARTIFACT_GATE", "TRUE"}}));
  EXPECT_FALSE(mutate_tools_by_file_state(MapEnv{{"SIVO_KERNEL_MUTATE_TOOLS_BY_FILE_STATE", "true"}}));
  EXPECT_EQ(turn_output_tokens(MapEnv{{"SIVO_OPERATOR_TURN_OUTPUT_TOKENS", "x"}}), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_::kernel
