#include "chat/turn/plan_mode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// A scripted model (its replies in order, then the last again) and a tool runner that records
// what it ran.
struct ScriptedPlan {
  std::vector<Result<json>> replies;
  std::vector<json> bodies;
  std::vector<std::string> ran;

  PlanModeServices services() {
    PlanModeServices s;
    s.call_model = [this](json body) -> asio::awaitable<Result<json>> {
      bodies.push_back(body);
      co_return replies[std::min(bodies.size(), replies.size()) - 1];
    };
    s.run_tool = [this](std::string name, json args) -> asio::awaitable<std::string> {
      ran.push_back(name);
      co_return "contents of " + args.value("path", std::string("?"));
    };
    return s;
  }
};

Result<json> says(const std::string& content) {
  return json{{"message", {{"role", "assistant"}, {"content", content}}}};
}

TEST(PlanMode, OnlyASlashPlanWithItsBlankStartsIt) {
  EXPECT_EQ(plan_mode_task("/plan tidy the parser"), "tidy the parser");
  EXPECT_EQ(plan_mode_task("/plan"), std::nullopt);
  EXPECT_EQ(plan_mode_task("/Plan tidy"), std::nullopt);
  EXPECT_EQ(plan_mode_task("please /plan tidy"), std::nullopt);
  for (const char* tool : {"read_file", "list_files", "search_content", "web_search", "web_fetch"})
    EXPECT_TRUE(is_plan_mode_tool(tool)) << tool;
  for (const char* tool : {"write_file", "edit_file", "bash", "delete_file", "python"})
    EXPECT_FALSE(is_plan_mode_tool(tool)) << tool;
}

TEST(PlanMode, ReadsRunWritesAreBlockedAndBothResultsGoBackInOneMessage) {
  ScriptedPlan plan;
  plan.replies = {says("Looking first. <tool_call>{\"name\": \"write_file\", \"args\": {\"path\": \"a.txt\", "
                       "\"content\": \"x\"}}</tool_call>\n<tool_call>{\"name\": \"read_file\", \"args\": "
                       "{\"path\": \"a.txt\"}}</tool_call>"),
                  says("1. Change a.txt\nComplexity: low")};
  const std::string final_text = sivo::testing::run_awaitable(run_plan_mode(plan.services(), "fix a.txt"));
  EXPECT_EQ(final_text, "1. Change a.txt\nComplexity: low");
  EXPECT_EQ(plan.ran, std::vector<std::string>{"read_file"});
  ASSERT_EQ(plan.bodies.size(), 2u);
  const json& first = plan.bodies[0];
  EXPECT_EQ(first["stream"], false);
  EXPECT_EQ(first["options"]["temperature"], 0.3);
  EXPECT_EQ(first["options"]["num_predict"], 4096);
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().starts_with(
      "You are Sivo Planner in READ-ONLY plan mode.\n"));
  EXPECT_EQ(first["messages"][1]["content"],
            "Plan this task (read-only, do not modify anything):\nfix a.txt");
  const json& messages = plan.bodies[1]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[3]["content"],
            "Tool results:\n[write_file] BLOCKED: plan mode is read-only. No write/edit/bash allowed.\n---\n"
            "[read_file] contents of a.txt\n\n[Plan mode: 1/10 iterations. Output your structured plan when "
            "ready.]");
}

TEST(PlanMode, EndsOnAModelErrorOrAfterTenIterations) {
  ScriptedPlan failing;
  failing.replies = {Result<json>(fail("the lane is down"))};
  EXPECT_EQ(sivo::testing::run_awaitable(run_plan_mode(failing.services(), "x")),
            "Plan mode model error: the lane is down");
  EXPECT_EQ(failing.bodies.size(), 1u);

  ScriptedPlan endless;
  endless.replies = {says("<tool_call>{\"name\": \"list_files\", \"args\": {\"path\": \".\"}}</tool_call>")};
  EXPECT_EQ(sivo::testing::run_awaitable(run_plan_mode(endless.services(), "x")),
            "Plan mode reached maximum iterations without completing.");
  EXPECT_EQ(endless.bodies.size(), 10u);
  EXPECT_EQ(endless.ran.size(), 10u);
}

}  // namespace
}  // namespace sivo::chat
