#include "operator/kernel/first_request.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_::kernel {
namespace {

TEST(FirstRequest, RetrospectiveQuestionsGetTheSteer) {
  const testing::Row<const char*, bool> cases[] = {
      {"what did you build earlier?", true},
      {"Did you finish the page", true},
      {"build a page that explains what you built", false},
      {"what colour is the sky?", false},
      {"## Operator request\nhave you made the form already", true},
  };
  testing::expect_rows(cases, [](const char* goal) { return asks_about_earlier_work(goal); });
  EXPECT_NE(first_request({.model_goal = "what did you build earlier?"})
                .system_text.find("IMPORTANT: The user is asking"),
            std::string::npos);
}

TEST(FirstRequest, TheGoalMessageCarriesTheTargetState) {
  const FirstRequest fresh =
      first_request({.model_goal = "build a counter page", .primary_artifact = "/w/index.html"});
  EXPECT_TRUE(fresh.goal_message.starts_with(
      "Goal:\nbuild a counter page\n\nBegin. Take the single best next action with a tool."));
  EXPECT_NE(fresh.goal_message.find("TARGET STATE — FRESH CREATE: index.html is known not to exist."),
            std::string::npos);
  EXPECT_NE(fresh.system_text.find("self-contained"), std::string::npos);
  EXPECT_TRUE(fresh.system_text.starts_with("You are a capable agent that accomplishes a goal"));
  EXPECT_NE(fresh.system_text.find("index.html is the ENTRY file."), std::string::npos);
  EXPECT_NE(fresh.system_text.find("\n\nLARGE FILES:"), std::string::npos);
  EXPECT_EQ(fresh.goal_message.find("FIRST, plan briefly"), std::string::npos);

  const FirstRequest edit = first_request(
      {.model_goal = "x", .primary_artifact = "/w/index.html", .artifact_exists = true, .small_model = true});
  EXPECT_NE(edit.goal_message.find("TARGET STATE — EXISTING EDIT: index.html exists."), std::string::npos);
  // A small model is sent its short kit instead of the whole set of rules: the page as one file,
  // with one worked example of a call.
  EXPECT_EQ(edit.goal_message.find("FIRST, plan briefly"), std::string::npos);
  EXPECT_TRUE(edit.system_text.starts_with("You finish a task on this computer with tools.")) << edit.system_text;
  EXPECT_NE(edit.system_text.find("Make index.html as ONE complete HTML file"), std::string::npos);
  EXPECT_NE(edit.system_text.find("{\"args\":{\"content\":\"<!doctype html>"), std::string::npos)
      << edit.system_text;
  EXPECT_EQ(edit.system_text.find("LARGE FILES"), std::string::npos);
  const FirstRequest desktop = first_request({.model_goal = "open the calculator",
                                              .small_model = true,
                                              .read = RequestRead{.makes = "drive_this_computer"}});
  EXPECT_NE(desktop.system_text.find("THIS IS A DESKTOP TASK"), std::string::npos);
  EXPECT_NE(first_request({.model_goal = "fix the broken menu", .primary_artifact = "/w/index.html"})
                .goal_message.find("TARGET STATE — DISCOVERY"),
            std::string::npos);
  EXPECT_EQ(first_request({.model_goal = "answer"}).goal_message.find("TARGET STATE"), std::string::npos);
}

// The files made for the page beforehand follow the goal at once, before the opening instruction;
// the system text, which is read for the request's shape, does not carry them.
TEST(FirstRequest, TheFilesMadeBeforehandFollowTheGoal) {
  const std::string block =
      "\n\nGenerated local image assets are available.\n- role: hero; path: images/hero.png\n";
  const FirstRequest first = first_request(
      {.model_goal = "make a landing page", .asset_block = block, .primary_artifact = "/w/index.html"});
  EXPECT_TRUE(first.goal_message.starts_with("Goal:\nmake a landing page" + block +
                                             "\n\nBegin. Take the single best next action with a tool."))
      << first.goal_message;
  EXPECT_EQ(first.system_text.find("images/hero.png"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::kernel
