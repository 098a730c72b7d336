// Cascade compression: each stage on the boundaries it names, and the emergency streak, which
// stands back after three trims only while the pressure stays high.
#include "context/cascade_compress.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/testing/context_messages.h"
#include "core/log.h"

namespace sivo::context {
namespace {

using nlohmann::json;
using namespace testing;

// Thirteen messages of 100 tokens: far above any window of 50 usable tokens.
MessageList far_over() {
  MessageList m{msg("system", tok(100))};
  for (int i = 0; i < 12; ++i) m.push_back(msg(i % 2 == 0 ? "user" : "assistant", tok(100)));
  return m;
}

class CascadeCompressTest : public ::testing::Test {
 protected:
  CascadeState state_;
};

TEST_F(CascadeCompressTest, ClearsOnlyToolOutputsBeyondTheTenNewest) {
  for (size_t count : {10u, 11u}) {
    MessageList m;
    for (size_t i = 0; i < count; ++i) m.push_back(msg("tool", std::string(101, 'x')));
    clear_old_tool_outputs(m);
    EXPECT_EQ(m[0]["content"], count == 11 ? "[content cleared]" : std::string(101, 'x')) << count;
    EXPECT_EQ(m[1]["content"], std::string(101, 'x')) << count;
  }
  MessageList short_oldest;
  short_oldest.push_back(msg("tool", std::string(100, 'x')));
  for (int i = 0; i < 10; ++i) short_oldest.push_back(msg("tool", std::string(200, 'x')));
  clear_old_tool_outputs(short_oldest);
  EXPECT_EQ(short_oldest[0]["content"], std::string(100, 'x'));
}

TEST_F(CascadeCompressTest, TruncatesLongRepliesOutsideTheLastEight) {
  const std::string six_hundred = std::string(200, 'b') + std::string(200, 'c') + std::string(200, 'd');
  for (size_t tail : {7u, 8u}) {
    MessageList m{msg("assistant", six_hundred)};
    for (size_t i = 0; i < tail; ++i) m.push_back(msg("user", "q"));
    truncate_old_replies(m);
    if (tail == 7) {
      EXPECT_EQ(m[0]["content"], six_hundred);  // among the last eight
    } else {
      EXPECT_EQ(m[0]["content"], six_hundred.substr(0, 500) + "... [truncated from 600 chars]");
    }
  }
  // The cut keeps 500 characters; the note gives the former length in bytes.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  MessageList m{msg("tool", wide)};
  for (int i = 0; i < 8; ++i) m.push_back(msg("user", "q"));
  truncate_old_replies(m);
  EXPECT_EQ(m[0]["content"], wide.substr(0, 1000) + "... [truncated from 1200 chars]");
}

TEST_F(CascadeCompressTest, MergesRunsOfOneRole) {
  MessageList m{msg("system", "s"),    msg("user", "x"), msg("user", "y"),      msg("user", "z"),
                msg("assistant", "a"), msg("user", "b"), msg("assistant", "c"), msg("user", "d")};
  merge_neighbours(m);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[1]["content"], "x\n---\ny\n---\nz");

  // Tool-call fields and non-text contents are never merged; the first message never is.
  MessageList calls{msg("user", "first"),
                    msg("user", "u"),
                    json{{"role", "user"}, {"content", "v"}, {"name", "n"}, {"tool_call_id", "t"}},
                    msg("user", "w"),
                    msg("user", "p"),
                    msg("user", "q"),
                    msg("user", "r"),
                    msg("user", "s")};
  merge_neighbours(calls);
  EXPECT_EQ(calls[0]["content"], "first");
  EXPECT_EQ(calls[1]["content"], "u");
}

TEST_F(CascadeCompressTest, FoldInsertsTheSummaryAfterTheSystemMessage) {
  for (bool with_system : {false, true}) {
    MessageList m;
    if (with_system) m.push_back(msg("system", "rules"));
    for (int i = 0; i < 10; ++i)
      m.push_back(msg(i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i)));
    const size_t before = m.size();
    log::Capture capture;
    fold_old_turns(m);
    const size_t at = with_system ? 1 : 0;
    ASSERT_GT(m.size(), at);
    EXPECT_EQ(m[at]["role"], "system");
    EXPECT_TRUE(m[at]["content"].get<std::string>().starts_with(
        "[Earlier conversation compressed]\nSTRUCTURED HANDOFF"));
    EXPECT_EQ(m.size(), before - 4 + 1) << with_system;  // positions 0..K-7 that are not system folded
    EXPECT_TRUE(
        capture.contains(fmt::format("[CascadeCompress] Autocompact: {} -> {} messages", before, m.size())));
  }
}

TEST_F(CascadeCompressTest, EmergencyTrimKeepsTheSystemMessageAndLastFour) {
  struct Case {
    bool system_first;
    size_t left;
    size_t removed;
  };
  for (const Case c : {Case{true, 6, 15}, Case{false, 5, 16}}) {
    MessageList m;
    for (int i = 0; i < 20; ++i)
      m.push_back(msg(i == 0 && c.system_first ? "system" : "user", std::to_string(i)));
    log::Capture capture;
    emergency_trim(m);
    ASSERT_EQ(m.size(), c.left);
    EXPECT_EQ(m[c.left - 5]["content"],
              fmt::format("[Emergency context trim: {} earlier messages removed to stay within token budget]",
                          c.removed));
    EXPECT_EQ(m.back()["content"], "19");
    EXPECT_TRUE(capture.contains(fmt::format("[CascadeCompress] Emergency trim: 20 -> {} messages", c.left)));
  }
  MessageList five(5, msg("user", "x"));
  emergency_trim(five);
  EXPECT_EQ(five.size(), 5u);
}

// The middle fold under a caller's policy: the head it names stays, the tail is the last ones kept
// but never opens on a result (it moves past results, and back over them to their call when only
// results follow), the note gets the span it replaces, and nothing is folded when the head reaches
// the tail. A fold_middle stage of a policy runs the policy's fold.
TEST_F(CascadeCompressTest, TheMiddleFoldKeepsItsHeadAndATailThatNeverOpensOnAResult) {
  const auto list_of = [](std::string_view roles) {
    MessageList m;
    for (size_t i = 0; i < roles.size(); ++i)
      m.push_back(msg(roles[i] == 's' ? "system" : roles[i] == 'r' ? "tool" : "user", std::to_string(i)));
    return m;
  };
  struct Case {
    const char* name;
    std::string_view roles;  // s: system, r: a result, u: anything else
    size_t head;
    bool folded;
    size_t note_from, note_to;
  } cases[] = {
      {"plain", "suuuuuuuuu", 2, true, 2, 7},
      {"tail moves past results", "suuuuuurru", 1, true, 1, 9},
      {"tail moves back over results", "suuuuuuurrr", 1, true, 1, 7},
      {"head reaches the tail", "suuu", 2, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageList m = list_of(c.roles);
    const MessageList before = m;
    std::pair<size_t, size_t> span{0, 0};
    const MiddleFold fold{.head = [&](const MessageList&) { return c.head; },
                          .keep_last = 3,
                          .answers_a_call = [](const json& x) { return message_role(x) == "tool"; },
                          .note = [&](const MessageList&, size_t from, size_t to) {
                            span = {from, to};
                            return msg("user", "note");
                          }};
    ASSERT_EQ(fold_middle(m, fold), c.folded);
    if (!c.folded) {
      EXPECT_EQ(m, before);
      continue;
    }
    EXPECT_EQ(span, std::make_pair(c.note_from, c.note_to));
    ASSERT_EQ(m.size(), c.head + 1 + (before.size() - c.note_to));
    EXPECT_EQ(m[c.head]["content"], "note");
    EXPECT_EQ(m[c.head + 1], before[c.note_to]);
    EXPECT_NE(message_role(m[c.head + 1]), "tool");
  }
  const ShrinkPolicy policy{.stages = {{ShrinkStep::fold_middle, 0.5f}},
                            .reply_cut = {},
                            .middle_fold = {.head = [](const MessageList&) { return size_t{1}; },
                                            .keep_last = 2,
                                            .answers_a_call = {},
                                            .note = [](const MessageList&, size_t, size_t) {
                                              return msg("system", "folded");
                                            }},
                            .remeasure = false};
  for (float ratio : {0.4f, 0.6f}) {
    MessageList m = list_of("suuuuu");
    (void)shrink_messages(m, policy, [ratio] { return ratio; });
    EXPECT_EQ(m.size(), ratio > 0.5f ? 4u : 6u) << ratio;
  }
}

TEST_F(CascadeCompressTest, StagesRunOnlyAboveTheirRatios) {
  MessageList m;
  for (int i = 0; i < 11; ++i) m.push_back(msg("tool", tok(40)));  // 440 tokens
  MessageList low = m;
  compress_conversation("m", low, usable_budget(1000), state_);  // 0.44: nothing
  EXPECT_EQ(low, m);
  compress_conversation("m", m, usable_budget(586), state_);  // 0.75: clearing only
  EXPECT_EQ(m[0]["content"], "[content cleared]");
  EXPECT_EQ(m.size(), 11u);
  EXPECT_EQ(state_.emergency_streak.load(), 0u);
}

// A caller's own policy: only its stages run, each above its own ratio, in its order; measured
// once or after every stage as it asks; the cut of its replies in its own form.
TEST(ShrinkMessages, ACallersPolicyChoosesStagesRatiosAndTheCut) {
  auto runs = [] {
    MessageList m{msg("system", "s"), msg("assistant", std::string(450, 'a')), msg("assistant", "b"),
                  msg("user", "c")};
    for (int i = 0; i < 3; ++i) m.push_back(msg("user", "q" + std::to_string(i)));
    return m;
  };
  const ShrinkPolicy cut_then_merge{
      .stages = {{ShrinkStep::cut_old_replies, 0.5f}, {ShrinkStep::merge_neighbours, 0.6f}},
      .reply_cut = {.keep_last = 3, .above_bytes = 400, .form = ReplyCut::Form::head_and_tail},
      .remeasure = false};
  const struct {
    const char* name;
    std::vector<float> ratios;  // what each measure says, in order
    bool remeasure;
    bool cut, merged;
    size_t measures;
  } cases[] = {
      {"below every stage", {0.5f}, false, false, false, 1},
      {"the first stage only", {0.55f}, false, true, false, 1},
      {"one measure decides both", {0.7f, 0.1f, 0.1f}, false, true, true, 1},
      {"measured again after the cut", {0.7f, 0.1f, 0.1f}, true, true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShrinkPolicy policy = cut_then_merge;
    policy.remeasure = c.remeasure;
    MessageList m = runs();
    size_t measures = 0;
    const float last =
        shrink_messages(m, policy, [&] { return c.ratios[std::min(measures++, c.ratios.size() - 1)]; });
    EXPECT_EQ(measures, c.measures);
    EXPECT_EQ(last, c.ratios[std::min(c.measures, c.ratios.size()) - 1]);
    const std::string first = m[1]["content"];
    EXPECT_EQ(first.find(kTruncatedMarker) != std::string::npos, c.cut) << first;
    EXPECT_EQ(m.size() < runs().size(), c.merged);
  }
  // The cascade's own cut keeps its prefix-and-size form.
  MessageList m = runs();
  const ShrinkPolicy prefix{.stages = {{ShrinkStep::cut_old_replies, 0.0f}},
                            .reply_cut = {.keep_last = 3, .above_bytes = 400}};
  (void)shrink_messages(m, prefix, [] { return 1.0f; });
  EXPECT_EQ(m[1]["content"], std::string(400, 'a') + "... [truncated from 450 chars]");
}

TEST_F(CascadeCompressTest, StreakStandsBackUnderPressureAndRecoversWhenItFalls) {
  for (int i = 0; i < 3; ++i) {
    MessageList m = far_over();
    compress_conversation("m", m, usable_budget(50), state_);
    EXPECT_EQ(m.size(), 6u);
  }
  EXPECT_EQ(state_.emergency_streak.load(), 3u);
  MessageList still_over = far_over();
  const MessageList before = still_over;
  compress_conversation("m", still_over, usable_budget(50), state_);
  EXPECT_EQ(still_over, before);  // stands back while the pressure is above 0.95

  // Pressure fell: the cascade runs again (clearing at 0.75) and the streak resets.
  MessageList tools;
  for (int i = 0; i < 11; ++i) tools.push_back(msg("tool", tok(40)));
  compress_conversation("m", tools, usable_budget(586), state_);
  EXPECT_EQ(tools[0]["content"], "[content cleared]");
  EXPECT_EQ(state_.emergency_streak.load(), 0u);
}

TEST_F(CascadeCompressTest, EachOwnerKeepsItsOwnStreak) {
  for (int i = 0; i < 3; ++i) {
    MessageList m = far_over();
    compress_conversation("m", m, usable_budget(50), state_);
  }
  MessageList first = far_over();
  const MessageList before = first;
  compress_conversation("m", first, usable_budget(50), state_);
  EXPECT_EQ(first, before);  // this owner stands back

  // Another owner has trimmed nothing yet: its cascade still trims the same list.
  CascadeState other;
  MessageList second = far_over();
  compress_conversation("m", second, usable_budget(50), other);
  EXPECT_EQ(second.size(), 6u);
  EXPECT_EQ(other.emergency_streak.load(), 1u);
  EXPECT_EQ(state_.emergency_streak.load(), 3u);
}

}  // namespace
}  // namespace sivo::context
