#include "operator/execute/prompt_variants.h"

#include <gtest/gtest.h>

#include "operator/pipeline_steps/prompt_blocks.h"

namespace sivo::operator_::execute {
namespace {

TEST(PromptVariants, ACodeTaskKeepsTheCodeAgentPromptASmallChangeOfOneFileTheSingleFileOneAndAnyOtherRunTheFullOne) {
  const struct {
    bool code_task, small_change;
    PromptVariant variant;
  } cases[] = {{true, true, PromptVariant::code_agent},
               {true, false, PromptVariant::code_agent},
               {false, true, PromptVariant::single_file},
               {false, false, PromptVariant::full}};
  for (const auto& c : cases)
    EXPECT_EQ(choose_prompt_variant(c.code_task, c.small_change), c.variant) << c.code_task << c.small_change;
}

// The shared contract and the engineering rules lead, then the catalogue and the routine; the
// shell is offered only where the request allows it.
TEST(PromptVariants, TheSingleFilePromptCarriesTheContractTheFileToolsAndTheRoutine) {
  const std::string with_shell = single_file_prompt(false, true);
  EXPECT_TRUE(with_shell.starts_with(std::string(pipeline_steps::operator_identity_block()) + "\n\n" +
                                     std::string(pipeline_steps::engineering_rules_block()) + "\n\n"));
  const size_t tools = with_shell.find("\nTools:\n- read_file(");
  const size_t role =
      with_shell.find("You are Sivo Operator (EXECUTE phase). Make exactly the requested change");
  const size_t rule = with_shell.find(pipeline_steps::tool_choice_rule());
  const size_t steps = with_shell.find("\nSteps: (1) read_file the target ONCE");
  ASSERT_NE(tools, std::string::npos) << with_shell;
  ASSERT_NE(role, std::string::npos);
  ASSERT_NE(rule, std::string::npos);
  ASSERT_NE(steps, std::string::npos);
  EXPECT_LT(tools, role);
  EXPECT_LT(role, rule);
  EXPECT_LT(rule, steps);
  EXPECT_NE(with_shell.find("- bash(command: string)"), std::string::npos);
  EXPECT_NE(with_shell.find("<tool_call>{\"name\":\"...\",\"args\":{...}}</tool_call> blocks."),
            std::string::npos);
  const std::string without_shell = single_file_prompt(true, true);
  EXPECT_EQ(without_shell.find("- bash("), std::string::npos);
  EXPECT_NE(without_shell.find("- search_content(pattern: string"), std::string::npos);
}

TEST(PromptVariants, ThePlanMessageKeepsItsHeadingsAndAddsTheGitContextOnlyWhenThereIsOne) {
  EXPECT_EQ(plan_user_message("Rename the title", "", "", ""),
            "Task: Rename the title\n\nResearch findings:\n\n\nPlan:\n\n\nExecute the plan now. Start with "
            "step 1.");
  EXPECT_EQ(git_context_block("  \n", "\n"), "");
  const std::string git = git_context_block("## main\n M README\n", "abc123 first\n");
  EXPECT_EQ(git,
            "\n\n--- Git context at execute start ---\ngit status:\n## main\n M README\nRecent "
            "commits:\nabc123 first---");
  EXPECT_EQ(plan_user_message("t", "f", "1. step", git),
            "Task: t\n\nResearch findings:\nf\n\nPlan:\n1. step" + git +
                "\n\nExecute the plan now. Start with step 1.");
}

}  // namespace
}  // namespace sivo::operator_::execute
