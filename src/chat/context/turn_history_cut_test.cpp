// The history cut's arithmetic (the window raise, the count caps, the count cap's threshold), the
// first pass on real message lists, the light-turn rule and list, and the refusal of a request
// that cannot fit.
#include "chat/context/turn_history_cut.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "context/context_fit.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

json cut_message(const std::string& role, const std::string& content) {
  return json{{"role", role}, {"content", content}};
}

context::MessageList cut_history(size_t messages, size_t chars_each) {
  context::MessageList list{cut_message("system", "You are a test assistant.")};
  for (size_t i = 0; i < messages; ++i)
    list.push_back(
        cut_message(i % 2 == 0 ? "user" : "assistant",
                    std::to_string(i) + " " + std::string(chars_each, 'a' + static_cast<char>(i % 26))));
  return list;
}

TEST(TurnHistoryCutTest, WindowIsHeldToItsRangeAndRaisedForALargeHistory) {
  struct Case {
    uint32_t lane;
    uint32_t used;
    uint32_t window;
  };
  const Case cases[] = {
      {8192, 3000, 14192},                           // raised before the gate is tested
      {8192, 100, 8392},           {1024, 0, 8192},  // 2 x 0 + 8192 passes the floor of 2048
      {32768, 1000, 32768},        {2'000'000, 10, 1'048'576},
      {8192, 200'000, 262'144},     // the raise stops at 262,144
      {524'288, 200'000, 524'288},  // a larger window is never lowered by the raise
  };
  for (const Case& c : cases)
    EXPECT_EQ(history_cut_window(c.lane, c.used), c.window) << c.lane << "/" << c.used;
}

TEST(TurnHistoryCutTest, CountCapsByWindow) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {2048, 24},   {8191, 24},    {8192, 40},    {32767, 40},   {32768, 64},   {65535, 64},   {65536, 96},
      {131071, 96}, {131072, 160}, {262143, 160}, {262144, 320}, {524287, 320}, {524288, 640}, {1048576, 640},
  };
  for (const auto& [window, cap] : cases) EXPECT_EQ(history_count_cap(window), cap) << window;
}

TEST(TurnHistoryCutTest, CountCapNeedsManyTokensWhateverTheWindow) {
  // 0.8 of a 262,144-token window's capacity (262,144 - 8192 - 31,457) is 177,996.
  EXPECT_FALSE(history_count_cap_fires(45, 24, 1000));
  EXPECT_FALSE(history_count_cap_fires(45, 24, 177'996));
  EXPECT_TRUE(history_count_cap_fires(45, 24, 177'997));
  EXPECT_FALSE(history_count_cap_fires(24, 24, 500'000));

  // A 4096-token window with 45 short messages is not cut by count.
  context::MessageList list = cut_history(44, 10);
  const HistoryCutOutcome out = cut_turn_history("tiny.gguf", list, 4096, HistoryShortening::compress);
  EXPECT_FALSE(out.count_capped);
  EXPECT_FALSE(out.compacted);
  EXPECT_EQ(list.size(), 45u);
}

TEST(TurnHistoryCutTest, LongHistoryPastTheThresholdKeepsTheFirstAndTheNewestMessages) {
  // 700 messages of about 300 tokens each in the largest window: the gate stays quiet, the count
  // cap (640) cuts.
  context::MessageList list = cut_history(699, 1200);
  const json newest = list.back();
  const HistoryCutOutcome out = cut_turn_history("tiny.gguf", list, 1'048'576, HistoryShortening::compress);
  ASSERT_TRUE(out.count_capped) << out.used_before;
  EXPECT_FALSE(out.compacted);
  ASSERT_EQ(list.size(), 640u);
  EXPECT_EQ(list.front()["role"], "system");
  EXPECT_EQ(list.back(), newest);
  EXPECT_LT(out.used_after, out.used_before);
  EXPECT_TRUE(out.cut());
}

TEST(TurnHistoryCutTest, CrowdedWindowIsCompactedUnderTheGate) {
  // About 60,000 tokens of history raise an 8192 window to its ceiling only partly: 2 x used +
  // 8192 is above 128k, so the window is the raise and the gate stays quiet...
  context::MessageList roomy = cut_history(40, 6000);
  const HistoryCutOutcome raised = cut_turn_history("tiny.gguf", roomy, 8192, HistoryShortening::compress);
  EXPECT_FALSE(raised.compacted);
  EXPECT_EQ(raised.window, std::min<uint32_t>(2 * raised.used_before + 8192, 262'144));

  // ...but a history too large for the ceiling is compacted until it fits under 0.8 of it.
  context::MessageList crowded = cut_history(120, 8000);
  const HistoryCutOutcome out = cut_turn_history("tiny.gguf", crowded, 8192, HistoryShortening::compress);
  EXPECT_EQ(out.window, 262'144u);
  ASSERT_TRUE(out.compacted) << out.used_before;
  EXPECT_LT(out.used_after, out.used_before);
  context::ContextBudget budget = context::new_context_budget(out.window);
  budget.prompt_tokens = out.used_after;
  EXPECT_LE(context::context_usage_ratio(budget), 0.8f);
  EXPECT_EQ(crowded.front()["role"], "system");
  EXPECT_EQ(crowded.back(), cut_history(120, 8000).back());
  // The compaction by meaning ran first, on each message's kind: the older replies it digested
  // say so (the cascade that follows a compaction that changed nothing only cuts replies).
  size_t digests = 0;
  for (const nlohmann::json& m : crowded)
    if (m.value("content", "").starts_with("[assistant]: ")) ++digests;
  EXPECT_GT(digests, 0u);
}

TEST(TurnHistoryCutTest, TheShorteningCompressesOrOnlyTrimsWhatTheCompactionByMeaningLeft) {
  // Nine messages of 60,000 characters crowd the largest raised window, and the compaction by
  // meaning changes nothing in them: what follows is the shortening's.
  const context::MessageList original = cut_history(9, 60'000);
  context::MessageList compressed = original;
  context::MessageList trimmed = original;
  ASSERT_TRUE(cut_turn_history("tiny.gguf", compressed, 8192, HistoryShortening::compress).compacted);
  ASSERT_TRUE(cut_turn_history("tiny.gguf", trimmed, 8192, HistoryShortening::trim).compacted);

  // Compressing keeps every message and cuts the older replies to their head and tail.
  EXPECT_EQ(compressed.size(), original.size());
  EXPECT_NE(compressed, original);

  // Trimming rewrites nothing: the oldest whole turns go, the system message and the newest stay.
  EXPECT_LT(trimmed.size(), original.size());
  EXPECT_EQ(trimmed.front(), original.front());
  EXPECT_EQ(trimmed.back(), original.back());
  for (const json& m : trimmed)
    EXPECT_NE(std::ranges::find(original, m), original.end()) << m.value("content", "").substr(0, 8);
}

TEST(TurnHistoryCutTest, SmallerLaneWindowCompactsAgainstItsOwnCapacity) {
  // 40 messages of 1000 characters each: about 13,400 estimated tokens.
  struct Case {
    const char* name;
    uint32_t lane;
    uint32_t model;
    uint32_t reply_limit;
    bool compacted;
  };
  const Case cases[] = {
      {"lane as large as the model", 32768, 32768, 1024, false},
      {"lane window unknown", 0, 32768, 1024, false},
      {"lane of 4096 is raised to 8192, still too small", 4096, 32768, 1024, true},
      {"lane of 24576 holds it", 24576, 32768, 1024, false},
      {"raised floor never beyond the model window", 4096, 6144, 1024, true},
  };
  for (const Case& c : cases) {
    context::MessageList list = cut_history(40, 1000);
    const uint32_t before = context::estimate_prompt_tokens("tiny.gguf", list);
    EXPECT_EQ(compact_for_lane_window("tiny.gguf", list, c.lane, c.model, c.reply_limit,
                                      HistoryShortening::compress),
              c.compacted)
        << c.name;
    const uint32_t after = context::estimate_prompt_tokens("tiny.gguf", list);
    if (c.compacted) {
      EXPECT_LT(after, before) << c.name;
      EXPECT_EQ(list.back(), cut_history(40, 1000).back()) << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
    }
  }
}

TEST(TurnHistoryCutTest, LightTurnRule) {
  LightContextInputs small;
  small.history_messages = 5;
  small.message = "thanks!";
  EXPECT_TRUE(light_context_fits(small));

  struct Case {
    const char* why;
    void (*change)(LightContextInputs&);
  };
  const Case cases[] = {
      {"nine history messages", [](LightContextInputs& in) { in.history_messages = 9; }},
      {"routed elsewhere", [](LightContextInputs& in) { in.routed_direct = false; }},
      {"deep think", [](LightContextInputs& in) { in.deep_think = true; }},
      {"research", [](LightContextInputs& in) { in.has_research_context = true; }},
      {"not interactive", [](LightContextInputs& in) { in.interactive = false; }},
      {"23 words",
       [](LightContextInputs& in) { in.message = "a b c d e f g h i j k l m n o p q r s t u v w"; }},
      {"own past", [](LightContextInputs& in) { in.asks_about_own_past = true; }},
      {"correction", [](LightContextInputs& in) { in.corrects_earlier_statement = true; }},
      {"recalled memory in the message", [](LightContextInputs& in) { in.carries_recall = true; }},
      {"guarded without an exact form",
       [](LightContextInputs& in) {
         in.guarded = true;
         in.message = "never mention 'cats'";
       }},
      {"a c:/ path", [](LightContextInputs& in) { in.message = "open c:/work/plan"; }},
      {"needed the full context before", [](LightContextInputs& in) { in.may_be_light = false; }},
  };
  for (const Case& c : cases) {
    LightContextInputs in = small;
    c.change(in);
    EXPECT_FALSE(light_context_fits(in)) << c.why;
  }
  LightContextInputs labelled = small;
  labelled.message = "Turn 12: a b c d e f g h i j k l m n o p q r s t u v";  // 22 words after the label
  EXPECT_TRUE(light_context_fits(labelled));
  LightContextInputs exact = small;
  exact.guarded = true;
  exact.message = "Reply with exactly: ok";
  EXPECT_TRUE(light_context_fits(exact));
}

TEST(TurnHistoryCutTest, LightListIsTheShortSystemTextAndTheLastEightMessages) {
  const context::MessageList list = cut_history(11, 5);
  const context::MessageList light = light_message_list("You are Sivo, for Ada.", list);
  ASSERT_EQ(light.size(), 9u);
  EXPECT_EQ(light[0], cut_message("system", "You are Sivo, for Ada."));
  EXPECT_EQ(light[1], list[4]);
  EXPECT_EQ(light.back(), list.back());
  EXPECT_EQ(light_message_list("s", cut_history(3, 5)).size(), 4u);
}

TEST(TurnHistoryCutTest, AConversationThatOutgrewTheWindowLosesItsOldestTurnsAndIsNotRefused) {
  // Ten long turns of about 1,000 tokens each and a short last message in an 8192 window.
  context::MessageList list = cut_history(20, 4'000);
  list.push_back(cut_message("user", "And one more short question?"));
  const context::MessageList before = list;
  const context::ContextBudget budget = context::new_context_budget(8192);
  ASSERT_GT(context::estimate_prompt_tokens("tiny.gguf", list),
            context::content_token_budget("tiny.gguf", list, budget));

  EXPECT_EQ(refuse_unfit_request("tiny.gguf", list, 8192, 1024), std::nullopt);
  EXPECT_LE(context::estimate_prompt_tokens("tiny.gguf", list),
            context::content_token_budget("tiny.gguf", list, budget));
  ASSERT_LT(list.size(), before.size());
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list.front(), before.front());  // the system text stays
  EXPECT_EQ(list.back(), before.back());    // and so does the message being answered
  // What was dropped is the far end: the kept history is the tail of the old one.
  EXPECT_TRUE(std::equal(list.begin() + 1, list.end(), before.end() - static_cast<long>(list.size() - 1)));
}

TEST(TurnHistoryCutTest, RequestThatCannotFitIsRefusedWithTheRoomAndTheNeed) {
  context::MessageList fits = cut_history(4, 50);
  const context::MessageList untouched = fits;
  EXPECT_EQ(refuse_unfit_request("tiny.gguf", fits, 8192, 1024), std::nullopt);
  EXPECT_EQ(fits, untouched);

  context::MessageList huge = cut_history(1, 80'000);
  const uint32_t need = context::estimate_prompt_tokens("tiny.gguf", huge);
  const uint32_t room = context::content_token_budget("tiny.gguf", huge, context::new_context_budget(8192));
  const std::optional<std::string> refused = refuse_unfit_request("tiny.gguf", huge, 8192, 1024);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(huge.size(), 2u);
  EXPECT_EQ(*refused,
            "This message is too long for the room this model has open: the conversation can hold about " +
                std::to_string(room) + " tokens and this one needs " + std::to_string(need) +
                ". Shorten the message, or start a new conversation and send it there.");
}

}  // namespace
}  // namespace sivo::chat
