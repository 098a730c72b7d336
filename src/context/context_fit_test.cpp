// Context fitting: the limit, turns, tool-call partners, whole-turn trimming, constraints put
// back, and the outcomes with their log lines.
#include "context/context_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "context/testing/context_messages.h"
#include "core/log.h"

namespace sivo::context {
namespace {

using nlohmann::json;
using namespace testing;

class ContextFitTest : public ::testing::Test {
 protected:
  MeasuredBlockCache blocks_;

  // A system block, `turns` old turns of a 500-token question and a 500-token answer, and a live
  // question.
  static MessageList history(uint32_t system_tokens, size_t turns, uint32_t live_tokens) {
    MessageList m{msg("system", tok(system_tokens))};
    for (size_t i = 0; i < turns; ++i) {
      m.push_back(msg("user", tok(500)));
      m.push_back(msg("assistant", tok(500)));
    }
    m.push_back(msg("user", tok(live_tokens)));
    return m;
  }
};

TEST_F(ContextFitTest, LimitKeepsMarginOnlyForTheEstimatedPart) {
  const MessageList m{msg("system", "MEASURED SYSTEM PROMPT"), msg("user", tok(1000))};
  ContextBudget b{10000, 0, 2000, 0.1f};
  const uint32_t before = content_token_budget("m", m, b, &blocks_);
  const uint32_t estimate = estimate_prompt_tokens("m", m);
  EXPECT_EQ(before, 10000u - 2000u - static_cast<uint32_t>(std::ceil(static_cast<float>(estimate) * 0.1f)));
  blocks_.record("MEASURED SYSTEM PROMPT", 300);
  EXPECT_EQ(content_token_budget("m", m, b, &blocks_),
            10000u - 2000u - 100u);  // margin on the 1000 estimated tokens
}

TEST_F(ContextFitTest, PromptFarAboveTheWindowKeepsARealLimit) {
  // The margin covers at most what the window can hold, so 30000 estimated tokens do not push
  // the limit of a 4096-token window to 0 (which would let them through untrimmed).
  const MessageList m{msg("system", tok(10)), msg("user", tok(30000))};
  const ContextBudget b = new_context_budget(4096);
  EXPECT_EQ(content_token_budget("m", m, b), 3584u - 538u);
}

TEST_F(ContextFitTest, GroupTurns) {
  struct Case {
    const char* label;
    std::vector<const char*> roles;
    std::vector<std::vector<size_t>> turns;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"no user message", {"system", "assistant"}, {}},
      {"only the live message", {"system", "user"}, {}},
      {"leading reply opens a turn",
       {"system", "assistant", "user", "assistant", "tool", "user"},
       {{1}, {2, 3, 4}}},
      {"system messages inside are skipped", {"user", "system", "assistant", "user"}, {{0, 2}}},
      {"messages after the live one are not turns", {"user", "assistant", "user", "assistant"}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    MessageList m;
    for (const char* r : c.roles) m.push_back(msg(r, "x"));
    EXPECT_EQ(group_turns(m), c.turns) << c.label;
  }
}

TEST_F(ContextFitTest, RelatedToolMessages) {
  const MessageList m{
      msg("user", "q"),
      {{"role", "assistant"}, {"tool_calls", json::array({{{"id", "a"}}, {{"id", "b"}}})}},
      {{"role", "tool"}, {"tool_call_id", "a"}, {"content", "ra"}},
      {{"role", "tool"}, {"tool_call_id", "b"}, {"content", "rb"}},
      {{"role", "tool"}, {"tool_call_id", "z"}, {"content", "rz"}},
      msg("assistant", "plain"),
      {{"role", "tool"}, {"content", "orphan"}},
      {{"role", "assistant"}, {"tool_calls", json::array()}},
      {{"role", "tool"}, {"tool_call_id", "q"}, {"content", "rq"}},
      msg("user", "live"),
  };
  const std::pair<size_t, std::vector<size_t>> cases[] = {
      {1, {1, 2, 3}},  // the caller takes the answers to its ids, not the foreign one
      {3, {1, 2, 3}},  // a result finds its caller across other results
      {4, {4}},        // no caller has its id
      {6, {6}},        // the walk meets a plain message first
      {8, {8}},        // the caller without ids does not list this id
      {7, {7, 8}},     // a caller without ids takes every following result
      {5, {5}},       {0, {0}}, {99, {}},
  };
  for (const auto& [p, expected] : cases) EXPECT_EQ(related_tool_messages(m, p), expected) << p;
}

TEST_F(ContextFitTest, WorkedExampleTrimsBelowTheLimitByTheHeadroom) {
  // Limit 10000, fixed part 3000, history 9000: the target is 10000 - min(3500, 4096) = 6500.
  MessageList m = history(2999, 9, 1);
  ContextBudget b = usable_budget(10000);
  log::Capture capture;
  const FitOutcome out = fit_context("m", m, b);
  const auto* trimmed = std::get_if<TrimmedOutcome>(&out);
  ASSERT_NE(trimmed, nullptr);
  EXPECT_EQ(trimmed->prompt_tokens, 6000u);
  EXPECT_EQ(b.prompt_tokens, 6000u);
  EXPECT_EQ(m.size(), 1u + 3 * 2 + 1);
  EXPECT_EQ(message_role(m.front()), "system");
  EXPECT_EQ(m.back()["content"], tok(1));
  EXPECT_TRUE(capture.contains(
      "[ContextFit] dropped 6 whole turn(s) from the far end; 0 message(s) left out and on record"));
}

TEST_F(ContextFitTest, HeadroomIsCappedAt4096) {
  MessageList m = history(999, 20, 1);  // fixed 1000, history 20000, limit 20000
  ContextBudget b = usable_budget(20000);
  const FitOutcome out = fit_context("m", m, b);
  ASSERT_TRUE(std::holds_alternative<TrimmedOutcome>(out));
  // Target 20000 - 4096 = 15904: turns go until the estimate is at most that (15000).
  EXPECT_EQ(b.prompt_tokens, 15000u);
}

TEST_F(ContextFitTest, FittingPromptIsUntouched) {
  MessageList m = history(100, 2, 10);
  const MessageList before = m;
  ContextBudget b = usable_budget(10000);
  const FitOutcome out = fit_context("m", m, b);
  ASSERT_TRUE(std::holds_alternative<FitsOutcome>(out));
  EXPECT_EQ(std::get<FitsOutcome>(out).prompt_tokens, 2110u);
  EXPECT_EQ(m, before);
  // A window whose reply room takes all of it fits nothing: refused, not passed through.
  ContextBudget zero{100, 0, 100, 0.0f};
  const FitOutcome none = fit_context("m", m, zero);
  ASSERT_TRUE(std::holds_alternative<CannotFitOutcome>(none));
  EXPECT_EQ(std::get<CannotFitOutcome>(none).limit, 0u);
  EXPECT_EQ(m, before);
}

TEST_F(ContextFitTest, CannotFitIsRefusedWithTheListUnchanged) {
  struct Case {
    const char* label;
    MessageList messages;
  };
  const Case cases[] = {
      {"no user message has no turns", {msg("system", tok(5000)), msg("assistant", tok(6000))}},
      {"system block and live message alone", {msg("system", tok(6000)), msg("user", tok(6000))}},
      {"trimming every turn is not enough",
       {msg("system", tok(8000)), msg("user", tok(1000)), msg("assistant", tok(1000)),
        msg("user", tok(3000))}},
  };
  for (const auto& c : cases) {
    MessageList m = c.messages;
    ContextBudget b = usable_budget(10000);
    CompactionRecord record;
    log::Capture capture;
    const FitOutcome out = fit_context("m", m, b, &record);
    const auto* refused = std::get_if<CannotFitOutcome>(&out);
    ASSERT_NE(refused, nullptr) << c.label;
    EXPECT_EQ(refused->limit, 10000u) << c.label;
    EXPECT_GT(refused->prompt_tokens, 10000u) << c.label;
    EXPECT_EQ(m, c.messages) << c.label;  // nothing is cut away behind the caller's back
    EXPECT_TRUE(record.left_out.empty() && record.markers.empty()) << c.label;
    EXPECT_NE(refused->message.find("limit=10000 window=10000 reply_room=0"), std::string::npos) << c.label;
    EXPECT_TRUE(capture.contains(refused->message)) << c.label;
  }
}

TEST_F(ContextFitTest, RecordKeepsEachLeftOutMessageOnce) {
  const MessageList original = history(2999, 9, 1);
  CompactionRecord record;
  MessageList first = original;
  ContextBudget b = usable_budget(10000);
  const auto out1 = fit_context("m", first, b, &record);
  ASSERT_TRUE(std::holds_alternative<TrimmedOutcome>(out1));
  EXPECT_EQ(std::get<TrimmedOutcome>(out1).left_out_count, 12u);
  EXPECT_EQ(record.left_out.size(), 12u);
  EXPECT_EQ(record.markers.size(), 12u);
  EXPECT_TRUE(record.left_out.front().dropped);
  EXPECT_EQ(record.left_out.front().record_key, "ev-" + message_fingerprint(original[12]) + "-12");

  MessageList second = original;
  const auto out2 = fit_context("m", second, b, &record);
  ASSERT_TRUE(std::holds_alternative<TrimmedOutcome>(out2));
  EXPECT_EQ(std::get<TrimmedOutcome>(out2).left_out_count, 0u);
  EXPECT_EQ(record.left_out.size(), 12u);
  EXPECT_EQ(record.markers.size(), 12u);
  EXPECT_EQ(second, first);
}

TEST_F(ContextFitTest, ConstraintsArePutBackOnlyWhenCut) {
  MessageList m = history(2999, 9, 1);
  m[1]["content"] = tok(498) + " keep answers in French";  // an old turn that will be dropped
  m.back()["content"] = "a and stay brief";                // the live message
  const std::vector<TurnConstraint> constraints{{"  keep answers in French ", "user"},
                                                {"stay brief", "user"}};
  ContextBudget b = usable_budget(10000);
  log::Capture capture;
  const auto out = fit_context("m", m, b, nullptr, &constraints);
  ASSERT_TRUE(std::holds_alternative<TrimmedOutcome>(out));
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[1], msg("system", "  keep answers in French "));
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [](const json& x) {
                            return x["content"].get<std::string>().find("stay brief") != std::string::npos;
                          }),
            1);
  EXPECT_TRUE(capture.contains("[ContextFit] 1 turn constraint(s) put back after the cut"));
}

TEST_F(ContextFitTest, NothingFromTheLiveMessageOnIsRemoved) {
  const MessageList m0{
      msg("system", tok(10)),
      msg("user", tok(6000)),
      {{"role", "assistant"}, {"content", tok(10)}, {"tool_calls", json::array({{{"id", "c1"}}})}},
      msg("user", tok(10)),
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", tok(10)}},
  };
  MessageList m = m0;
  EXPECT_EQ(trim_history_to_budget("m", m, 100), 1u);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1], m0[3]);
  EXPECT_EQ(m[2], m0[4]);
}

}  // namespace
}  // namespace sivo::context
