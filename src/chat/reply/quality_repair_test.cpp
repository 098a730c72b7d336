// The repair request of an answer that failed the quality check: what it carries and how much of
// the conversation.
#include "chat/reply/quality_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/run_awaitable.h"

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
  // What the node recalled into the person's message is not quoted as their words.
  const json recalled = quality_repair_messages(
      "You are Sivo.",
      {json{{"role", "user"},
            {"content", "Wie heißt meine Schwester?\n\n<system-reminder>\nRelevant memory:\n- Ana\n</system-reminder>"}}},
      "bad", "empty reply");
  EXPECT_TRUE(recalled.back()["content"].get<std::string>().ends_with(
      "in the language of THIS text:\nWie heißt meine Schwester?"))
      << recalled.back()["content"];
  EXPECT_TRUE(quality_repair_contract().ends_with("that says nothing about which language to answer in."));
  EXPECT_NE(quality_repair_contract().find("Be warm, useful, and direct.\n\nLANGUAGE: "),
            std::string_view::npos);
}

// A denial is asked once more with the repair request built on the messages it was asked with
// (their system message kept as the prompt); the rewrite stands when what the road's screen leaves
// of it is something and no denial.
TEST(QualityRepair, ADenialIsRewrittenOnceWithItsRequestAndTheRewriteMustDenyNothing) {
  const std::string denial = "I'm sorry, but as an AI, I don't have access to personal data.";
  const json request = json::array({json{{"role", "system"}, {"content", "You are Sivo."}},
                                    json{{"role", "user"},
                                         {"content", "Where does my sister live?\n\n<system-reminder>\nRelevant memory:\n- "
                                                     "[facts] My sister Ana lives in Lisbon\n</system-reminder>"}}});
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> rewrite;  // what the model says when asked again
    std::optional<std::string> kept;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"a rewrite that answers", denial, "She lives in Lisbon.", "She lives in Lisbon.", 1},
      {"a rewrite that denies again", denial, "I do not have access to your personal information.", std::nullopt, 1},
      {"a rewrite the screen empties", denial, "NODE TEXT", std::nullopt, 1},
      {"no rewrite", denial, std::nullopt, std::nullopt, 1},
      {"a rewrite that gives the question back", denial, "where does my sister live", std::nullopt, 1},
      {"a rewrite that draws on nothing recalled", denial, "Your sister lives in a city or town.", std::nullopt, 1},
      {"a rewrite that names what was recalled", denial, "Her name is Ana.", "Her name is Ana.", 1},
      {"an answer that denies nothing", "She lives in Lisbon.", "unused", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t calls = 0;
    json asked;
    uint32_t limit = 0;
    const RewriteCall call = [&](json messages, uint32_t max_tokens) -> boost::asio::awaitable<std::optional<std::string>> {
      ++calls;
      asked = std::move(messages);
      limit = max_tokens;
      co_return c.rewrite;
    };
    // The road's screen takes "NODE TEXT" out whole.
    const std::optional<std::string> given = testing::run_awaitable(rewrite_context_denial(call, request, c.answer));
    const std::optional<std::string> kept =
        given ? kept_rewrite(*given == "NODE TEXT" ? std::string() : *given, request) : std::nullopt;
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(calls, c.calls);
    if (calls == 0) continue;
    EXPECT_EQ(limit, kRepairMaxTokens);
    // The denial itself is not shown to the model again: a small model would write it once more.
    ASSERT_EQ(asked.size(), 3u) << asked.dump();
    EXPECT_TRUE(asked[0]["content"].get<std::string>().starts_with("You are Sivo.\n\nQuality repair contract: "));
    EXPECT_EQ(asked[1], request[1]);
    EXPECT_TRUE(asked[2]["content"].get<std::string>().starts_with(
        "Rewrite your last answer because it failed this quality check: answer refused to use the active chat "
        "context."));
  }
  // Without a call nothing is asked.
  EXPECT_EQ(testing::run_awaitable(rewrite_context_denial({}, request, denial)), std::nullopt);
}

}  // namespace
}  // namespace sivo::chat
