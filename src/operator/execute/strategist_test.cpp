#include "operator/execute/strategist.h"

#include <gtest/gtest.h>

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

std::string prompt_of(const json& body) { return body["messages"][1]["content"].get<std::string>(); }

TEST(Strategist, ThePromptListsTheNewestSixNotesNewestFirst) {
  const json two = strategist_request("m", "fix the bug", {"first note", "second note"});
  EXPECT_NE(prompt_of(two).find("attempts:\n- second note\n- first note\n\nReflect"), std::string::npos)
      << prompt_of(two);
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back("note " + std::to_string(i));
  const std::string listed = prompt_of(strategist_request("m", "fix the bug", ten));
  EXPECT_NE(listed.find("- note 10\n- note 9\n- note 8\n- note 7\n- note 6\n- note 5\n\n"), std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("note 4"), std::string::npos);
  // The body: the strategist's own system message, one short answer, not streamed.
  EXPECT_EQ(two["model"], "m");
  EXPECT_EQ(two["messages"][0]["role"], "system");
  EXPECT_EQ(two["stream"], false);
  EXPECT_EQ(two["options"]["num_predict"], 256);
  EXPECT_DOUBLE_EQ(two["options"]["temperature"].get<double>(), 0.4);
}

TEST(Strategist, ALongRequestIsCutTo400Characters) {
  const std::string request(600, 'x');
  const std::string prompt = prompt_of(strategist_request("m", request, {}));
  EXPECT_NE(prompt.find("Task:\n" + std::string(400, 'x') + "...\n\n"), std::string::npos);
  EXPECT_EQ(prompt.find(std::string(401, 'x')), std::string::npos);
}

TEST(Strategist, OnlyANonEmptyAnswerIsAReflection) {
  EXPECT_EQ(
      reflection_note(json{{"message", {{"content", "  Read the test first.  "}}}}),
      "SIVO reflection (you are stuck — act on this, do NOT repeat prior attempts): Read the test first.");
  EXPECT_FALSE(reflection_note(json{{"message", {{"content", " \n\t "}}}}));
  EXPECT_FALSE(reflection_note(json{{"message", {{"role", "assistant"}}}}));
  EXPECT_FALSE(reflection_note(json{{"error", "down"}}));
  EXPECT_FALSE(reflection_note(json("text")));
}

TEST(Strategist, ARunWithRequiredOutputsMayReplanFourTimes) {
  EXPECT_EQ(replan_limit(true), 4u);
  EXPECT_EQ(replan_limit(false), 2u);
}

}  // namespace
}  // namespace sivo::operator_::execute
