// Token estimates: the heuristic's ratios and families, the measured-block cache, and the message
// accessors.
#include "context/token_estimate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/context_budget.h"

namespace sivo::context {
namespace {

using nlohmann::json;

std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

class TokenEstimateTest : public ::testing::Test {
 protected:
  MeasuredBlockCache blocks_;
};

struct TextCase {
  const char* label;
  std::string model;
  std::string text;
  uint32_t tokens;
};

TEST_F(TokenEstimateTest, TextEstimatesFollowRatioAndFamily) {
  const std::string words = repeat("abcd ", 80);                      // 400 chars, 20% white space: 3.9
  const std::string wide = repeat("a", 70) + repeat("\xC3\xA9", 30);  // 30 of 100 above U+007F: 1.7
  const TextCase cases[] = {
      {"empty", "m", "", 0},
      {"single space", "m", " ", 1},
      {"hello world", "m", "hello world", 3},
      {"hello world qwen", "qwen3:8b", "hello world", 3},
      {"wide text", "m", wide, 59},
      {"wide text qwen", "qwen3.5:9b", wide, 53},
      {"prose", "m", words, 103},
      {"prose, ollama qwen", "ollama/Qwen3:8b", words, 98},
      {"prose, mistral", "llama-server/mistral-7b", words, 106},
      {"prose, llama", "Llama-3.2-3b", words, 106},
      {"first segment kept, qwen tested first", "myqwen/llama", words, 98},
      {"no white space", "m", repeat("a", 100), 34},
      {"code characters above 2%", "m", repeat("a", 97) + "_()", 36},
      {"three :: pairs are code", "m", repeat("a", 92) + "::a::a::", 36},
      {"pairs do not overlap", "m", repeat("a", 93) + ":::a:::", 34},
      {"symbols above 14%", "m", repeat("a b ", 20) + repeat("!", 20), 36},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_text_tokens(c.model, c.text), c.tokens) << c.label;
  }
}

TEST_F(TokenEstimateTest, MeasuredBlocksCountExactly) {
  blocks_.record("  SYSTEM PROMPT BLOCK\n", 50);
  EXPECT_EQ(estimate_text_tokens("m", "SYSTEM PROMPT BLOCK", &blocks_), 50u);
  EXPECT_EQ(estimate_text_tokens("m", "\n  SYSTEM PROMPT BLOCK", &blocks_), 50u);
  // The rest after the block is estimated by the heuristic and added.
  EXPECT_EQ(estimate_text_tokens("m", "SYSTEM PROMPT BLOCK hello world", &blocks_),
            50u + estimate_text_tokens("m", " hello world", &blocks_));
  // The rest may itself start with another measured block.
  blocks_.record("SECOND", 7);
  EXPECT_EQ(estimate_text_tokens("m", "SYSTEM PROMPT BLOCK SECOND", &blocks_), 57u);
  // Nothing is recorded for 0 tokens or a blank text.
  blocks_.record("   ", 9);
  blocks_.record("zero", 0);
  EXPECT_EQ(blocks_.entries().size(), 2u);
}

TEST_F(TokenEstimateTest, BlockEndingInsideACharacterDoesNotMatch) {
  blocks_.record("a\xE2\x82", 40);  // the first bytes of "a€"
  EXPECT_FALSE(blocks_.lookup_prefix("a\xE2\x82\xAC b").has_value());
  blocks_.record("a\xE2\x82\xAC", 40);
  const auto hit = blocks_.lookup_prefix("  a\xE2\x82\xAC b");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->first, 6u);  // two lead bytes and the 4-byte block
  EXPECT_EQ(hit->second, 40u);
}

TEST_F(TokenEstimateTest, CacheKeepsNewestEightWithoutDuplicates) {
  for (int i = 0; i < 8; ++i) blocks_.record("block " + std::to_string(i), 10 + i);
  blocks_.record("block 0", 10);  // moves to the newest position
  auto entries = blocks_.entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.back().tokens, 10u);
  EXPECT_EQ(entries.front().tokens, 11u);
  blocks_.record("block 8", 18);  // a ninth distinct block pushes out the oldest ("block 1")
  entries = blocks_.entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.front().tokens, 12u);
  EXPECT_FALSE(blocks_.lookup_prefix("block 1").has_value());
  EXPECT_TRUE(blocks_.lookup_prefix("block 0").has_value());
}

TEST_F(TokenEstimateTest, MessageAndContentEstimates) {
  const json calls = json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "ls"}}}}});
  const json tool_only = {{"role", "assistant"}, {"tool_calls", calls}};
  EXPECT_EQ(estimate_message_tokens("m", tool_only), estimate_text_tokens("m", calls.dump()));

  const json parts =
      json::array({{{"type", "text"}, {"text", "hello"}}, {{"type", "text"}, {"text", "world"}}});
  EXPECT_EQ(estimate_content_tokens("m", parts),
            estimate_text_tokens("m", parts[0].dump()) + estimate_text_tokens("m", parts[1].dump()));
  EXPECT_EQ(estimate_content_tokens("m", nullptr), 0u);
  EXPECT_EQ(estimate_content_tokens("m", json("hello world")), estimate_text_tokens("m", "hello world"));
  EXPECT_EQ(estimate_content_tokens("m", json{{"k", 1}}), estimate_text_tokens("m", R"({"k":1})"));
  // The parts' JSON text, quotes and keys included, costs more than their bare words.
  EXPECT_GT(estimate_content_tokens("m", json::array({parts[0]})), estimate_text_tokens("m", "hello"));
  EXPECT_EQ(estimate_value_tokens("m", 12345), estimate_text_tokens("m", "12345"));

  const json full = {{"role", "tool"}, {"content", "hello world"}, {"name", "grep"}, {"tool_call_id", "c1"}};
  EXPECT_EQ(estimate_message_tokens("m", full), 3u + 2u + 1u);
  const MessageList list{full, tool_only};
  EXPECT_EQ(estimate_prompt_tokens("m", list),
            estimate_message_tokens("m", full) + estimate_message_tokens("m", tool_only));
  EXPECT_EQ(sum_turn_tokens("m", list, {1}), estimate_message_tokens("m", tool_only));
  EXPECT_EQ(saturating_add(kTokenMax - 1, 5), kTokenMax);
}

TEST_F(TokenEstimateTest, MessageAccessors) {
  EXPECT_EQ(message_role(json{{"role", 3}}), "unknown");
  EXPECT_EQ(message_role(json{{"content", "x"}}), "unknown");
  EXPECT_EQ(message_role(json{{"role", "user"}}), "user");
  EXPECT_TRUE(message_has_text_content(json{{"content", ""}}));
  EXPECT_FALSE(message_has_text_content(json{{"content", json::array()}}));
  EXPECT_EQ(message_content_text(json{{"content", json::array()}}), "");

  const json mixed = {{"role", "user"},
                      {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                                               "plain words",
                                               {{"type", "text"}, {"text", "caption"}},
                                               42,
                                               {{"no_type", true}}})}};
  EXPECT_EQ(message_plain_text(mixed), "[image_url]\nplain words\ncaption");
  EXPECT_EQ(message_plain_text(json{{"content", 5}}), "");

  const json a = {{"role", "user"}, {"content", "hi"}};
  const json b = {{"role", "user"}, {"content", "hi"}, {"name", "x"}};
  EXPECT_EQ(message_fingerprint(a).size(), 16u);
  EXPECT_EQ(message_fingerprint(a), message_fingerprint(json{{"content", "hi"}, {"role", "user"}}));
  EXPECT_NE(message_fingerprint(a), message_fingerprint(b));
  // A string value is taken verbatim, any other value as compact JSON (so "5" and 5 agree).
  EXPECT_EQ(message_fingerprint(json{{"role", "user"}, {"content", "5"}}),
            message_fingerprint(json{{"role", "user"}, {"content", 5}}));
  EXPECT_NE(message_fingerprint(json{{"role", "user"}, {"content", "x"}}),
            message_fingerprint(json{{"role", "user"}, {"content", json::array({"x"})}}));
}

TEST(ContextBudgetTest, ReplyReserveAndUsableTokens) {
  const std::pair<uint32_t, uint32_t> reserves[] = {
      {2048, 512},   {400, 128},    {1000, 250},    {8192, 512},    {8193, 2048},
      {16384, 2048}, {32768, 4096}, {131071, 4096}, {131072, 8192}, {1048576, 8192}};
  for (const auto& [window, reserve] : reserves) EXPECT_EQ(reply_reserve_tokens(window), reserve) << window;

  ContextBudget b = new_context_budget(32768);
  EXPECT_FLOAT_EQ(b.safety_fraction, 0.15f);
  EXPECT_EQ(usable_tokens(b), 32768u - 4096u - 4915u);
  resize_context_budget(b, 1000);
  EXPECT_EQ(b.window, 2048u);
  EXPECT_EQ(b.reply_room, 512u);
  resize_context_budget(b, 65536);
  EXPECT_FLOAT_EQ(b.safety_fraction, 0.12f);

  ContextBudget none{100, 50, 200, 0.1f};
  EXPECT_EQ(usable_tokens(none), 0u);
  EXPECT_FLOAT_EQ(context_usage_ratio(none), 1.0f);
  ContextBudget half{1000, 400, 200, 0.0f};
  EXPECT_FLOAT_EQ(context_usage_ratio(half), 0.5f);
}

}  // namespace
}  // namespace sivo::context
