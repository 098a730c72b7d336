#include "providers/msg_sanitize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

TEST(RemoveThinkBlocks, Cases) {
  EXPECT_EQ(remove_think_blocks("<think>all of it</think>"), "");
  EXPECT_EQ(remove_think_blocks("a<think>x<think>y</think>b</think>c"), "ab</think>c");
  EXPECT_EQ(remove_think_blocks("keep <think>cut the rest"), "keep ");
  EXPECT_EQ(remove_think_blocks("no tags"), "no tags");
}

TEST(CleanChannelTokens, FunctionCallsBecomeToolCallBlocks) {
  EXPECT_EQ(clean_channel_tokens("plain"), "plain");
  const std::string reply =
      "<|channel|>analysis<|message|>thinking<|end|><|start|>assistant "
      "to=functions.read_file<|channel|>commentary "
      "<|message|>{\"path\":\"a.txt\"}<|call|>";
  const std::string cleaned = clean_channel_tokens(reply);
  EXPECT_TRUE(
      cleaned.ends_with("\n<tool_call>{\"args\":{\"path\":\"a.txt\"},\"name\":\"read_file\"}</tool_call>"))
      << cleaned;
  EXPECT_EQ(cleaned.find("<|"), std::string::npos);
  const std::string raw = clean_channel_tokens("to=functions.bash<|message|>ls -la<|call|>");
  EXPECT_NE(raw.find("{\"args\":{\"raw_arguments\":\"ls -la\"},\"name\":\"bash\"}"), std::string::npos)
      << raw;
}

TEST(NormalizeToolResultBlocks, RepairsAndLogs) {
  log::Capture capture;
  auto block = [](const char* id, const char* content) {
    return json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  };
  const auto repair = normalize_tool_result_blocks(
      {"A", "B", "A"}, {block("B", "first"), block("C", "c"), block("B", "second")});
  ASSERT_EQ(repair.results.size(), 2u);
  EXPECT_EQ(repair.results[0]["tool_use_id"], "A");
  EXPECT_EQ(repair.results[0]["is_error"], true);
  EXPECT_EQ(repair.results[0]["content"], std::string(kMissingToolResultText));
  EXPECT_EQ(repair.results[1]["content"], "first");
  EXPECT_EQ(repair.missing_tool_result_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(repair.duplicate_tool_use_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(repair.orphan_tool_result_ids, std::vector<std::string>{"C"});
  EXPECT_EQ(repair.raw_tool_result_blocks.size(), 3u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].stream, log::Stream::err);
  EXPECT_EQ(
      lines[0].text,
      "[agent_kernel][WARN] tool_result bijection repaired: 3 tool_uses -> 2 results; stubbed 1 missing "
      "[\"A\"]; dropped 1 orphan [\"C\"]; deduped 1 duplicate [\"A\"]");
  EXPECT_EQ(kMissingToolResultText.size(), 187u);
}

TEST(NormalizeToolResultBlocks, MatchingPairsAreQuiet) {
  log::Capture capture;
  const auto repair = normalize_tool_result_blocks(
      {"x", "y"},
      {json{{"tool_use_id", "y"}, {"content", "2"}}, json{{"tool_use_id", "x"}, {"content", "1"}}});
  ASSERT_EQ(repair.results.size(), 2u);
  EXPECT_EQ(repair.results[0]["content"], "1");
  EXPECT_TRUE(repair.raw_tool_result_blocks.empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(TruncateFeedbackMiddle, Budgets) {
  const std::string text(10000, 'x');
  const std::string cut = truncate_feedback_middle(text, 6000);
  EXPECT_NE(
      cut.find("[feedback truncated: showing first 4000 chars and last 1840 chars of 10000 chars; 4160 chars "
               "omitted]"),
      std::string::npos);
  EXPECT_EQ(truncate_feedback_middle(std::string(6000, 'y'), 6000), std::string(6000, 'y'));
  const std::string small = truncate_feedback_middle(std::string(1000, 'z'), 480);
  EXPECT_TRUE(small.ends_with("chars omitted]\n\n")) << small.substr(small.size() - 40);
  // A cut inside a two-byte character moves to its start (head) or past its end (tail).
  std::string multi;
  for (int i = 0; i < 500; ++i) multi += "\xc3\xa9";           // 1000 bytes
  const std::string m = truncate_feedback_middle(multi, 500);  // head budget 333, tail budget 7
  EXPECT_NE(m.find("showing first 332 chars and last 6 chars of 1000 chars; 662 chars omitted"),
            std::string::npos)
      << m;
  EXPECT_TRUE(m.starts_with(multi.substr(0, 332)));
  EXPECT_TRUE(m.ends_with(multi.substr(994)));
  EXPECT_EQ(floor_char_boundary("\xc3\xa9", 1), 0u);
  EXPECT_EQ(floor_char_boundary("ab", 9), 2u);
  EXPECT_EQ(ceil_char_boundary("\xc3\xa9z", 1), 2u);
}

TEST(MakeToolResultBlock, ErrorFlagOnlyWhenSet) {
  const json ok = make_tool_result_block("t1", "fine", false);
  EXPECT_FALSE(ok.contains("is_error"));
  EXPECT_EQ(ok["type"], "tool_result");
  const json bad = make_tool_result_block("t1", std::string(7000, 'e'), true);
  EXPECT_EQ(bad["is_error"], true);
  EXPECT_LT(bad["content"].get<std::string>().size(), 7000u);
}

}  // namespace
}  // namespace sivo::providers
