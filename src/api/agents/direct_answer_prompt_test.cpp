#include "api/agents/direct_answer_prompt.h"

#include <gtest/gtest.h>

#include "chat/reply/directive_injection.h"
#include "operator/door/texts.h"

namespace sivo::api::agents_routes {
namespace {

TEST(DirectAnswerPrompt, SystemTextFromTheAgentsFields) {
  const struct {
    const char* instructions;
    const char* role;
    const char* description;
    const char* text;
  } cases[] = {
      {"", "writer", "", "You are w, the writer agent. Complete the assigned task directly and clearly, in the "
                         "user's language."},
      {"  ", " critic ", " Reads drafts. ",
       "You are w, the critic agent. Reads drafts. Complete the assigned task directly and clearly, in the user's "
       "language."},
      {"", "", "", "You are w. Complete the assigned task directly and clearly, in the user's language."},
      {" Be brief. ", "writer", "x", " Be brief. "},
  };
  for (const auto& c : cases) {
    db::Agent agent;
    agent.id = "w";
    agent.instructions = c.instructions;
    agent.role = c.role;
    agent.description = c.description;
    EXPECT_EQ(direct_system_text(agent), c.text) << c.role;
  }
}

// The system message holds the text, the working rules and the contract's appendix, an empty line
// between each; a task asking for exact text carries the exact-output directive, another does not.
TEST(DirectAnswerPrompt, MessagesCarryTheRulesTheAppendixAndTheExactOutputDirective) {
  const nlohmann::json plain = direct_answer_messages("You are w.", "Name one colour.");
  ASSERT_EQ(plain.size(), 2u);
  const std::string system = plain[0]["content"];
  EXPECT_EQ(plain[0]["role"], "system");
  EXPECT_TRUE(system.starts_with("You are w.\n\nHow you work:\n- Evidence or it did not happen.")) << system;
  EXPECT_TRUE(system.ends_with("- Report in the language you were asked in.\n\n" +
                               operator_::text::behaviour_contract_prompt_appendix()))
      << system;
  EXPECT_EQ(plain[1], (nlohmann::json{{"role", "user"}, {"content", "Name one colour."}}));

  const nlohmann::json exact = direct_answer_messages("You are w.", "Reply with exactly the word PONG.");
  const std::string asked = exact[1]["content"];
  EXPECT_TRUE(asked.starts_with("Reply with exactly the word PONG.")) << asked;
  EXPECT_NE(asked.find(chat::kExactOutputDirective), std::string::npos) << asked;
}

}  // namespace
}  // namespace sivo::api::agents_routes
