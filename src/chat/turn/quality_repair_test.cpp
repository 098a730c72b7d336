// The repair request of an answer that failed the quality check: what it carries and how much of
// the conversation.
#include "chat/turn/quality_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::chat {
namespace {

using nlohmann::json;

std::vector<json> repair_history(size_t exchanges_messages) {
  std::vector<json> request = {json{{"role", "system"}, {"content", "sys"}}};
  for (size_t i = 0; i < exchanges_messages; ++i)
    request.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
  return request;
}

TEST(QualityRepair, AtMostTwelveHistoryMessagesThenTheAnswerAndTheInstruction) {
  struct Case {
    size_t history;
    size_t kept;
    std::string first_kept;
  };
  for (const Case& c : std::vector<Case>{{12, 12, "m0"}, {13, 12, "m1"}, {3, 3, "m0"}}) {
    SCOPED_TRACE(c.history);
    const json messages =
        quality_repair_messages("You are Sivo.", repair_history(c.history), "bad", "empty reply");
    ASSERT_EQ(messages.size(), c.kept + 3);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_TRUE(
        messages[0]["content"].get<std::string>().starts_with("You are Sivo.\n\nQuality repair contract: "));
    EXPECT_EQ(messages[1]["content"], c.first_kept);
    EXPECT_EQ(messages[messages.size() - 2], json({{"role", "assistant"}, {"content", "bad"}}));
    const std::string instruction = messages.back()["content"];
    EXPECT_TRUE(instruction.starts_with(
        "Rewrite your last answer because it failed this quality check: empty reply."));
    // The person's latest message is quoted at the end.
    const std::string latest = "m" + std::to_string(c.history % 2 == 0 ? c.history - 2 : c.history - 1);
    EXPECT_TRUE(instruction.ends_with("in the language of THIS text:\n" + latest)) << instruction;
  }
  EXPECT_TRUE(quality_repair_contract().ends_with("that says nothing about which language to answer in."));
  EXPECT_NE(quality_repair_contract().find("Be warm, useful, and direct.\n\nLANGUAGE: "),
            std::string_view::npos);
}

}  // namespace
}  // namespace sivo::chat
