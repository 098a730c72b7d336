#include "swarm/jobs/role_prompt.h"

#include <gtest/gtest.h>

namespace sivo::swarm {
namespace {

TEST(RolePrompt, TheRulesTheRoleLineTheActionRuleAndTheGoalInThatOrder) {
  const std::string prompt = build_swarm_role_prompt("coder", "fix the parser");
  EXPECT_TRUE(
      prompt.starts_with("You are a forked worker agent, not a manager.\nRULES:\n1. Do NOT communicate"));
  EXPECT_NE(
      prompt.find("7. Do not duplicate work the parent agent already did\n\nYou are an expert programmer."),
      std::string::npos);
  EXPECT_NE(prompt.find("Use ASCII-only identifiers.\nIMPORTANT: When you need to perform an action"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Actions, not words.\nGoal: fix the parser"));
  struct Case {
    const char* role;
    const char* line;
  };
  const Case cases[] = {{"planner", "You are a software architect."},
                        {"operator", "You are a system operator."},
                        {"summarizer", "You are a summarizer."},
                        {"Coder", "You are a helpful AI assistant."},
                        {"sivo", "You are a helpful AI assistant."}};
  for (const auto& c : cases)
    EXPECT_NE(build_swarm_role_prompt(c.role, "g").find(std::string("\n\n") + c.line), std::string::npos)
        << c.role;
}

}  // namespace
}  // namespace sivo::swarm
