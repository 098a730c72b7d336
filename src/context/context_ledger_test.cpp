// Context ledger and semantic compaction: budget classes on the named boundaries, totals and the
// stable prefix hash, protected positions, tool partners leaving together, and folding.
#include "context/context_ledger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/testing/context_messages.h"
#include "core/hash.h"

namespace sivo::context {
namespace {

using nlohmann::json;
using namespace testing;

ContextSection section(size_t i, SectionKind kind, std::string text, uint8_t priority, bool stable = false,
                       bool cacheable = false) {
  return ContextSection{
      fmt::format("message:{}:x", i), std::move(text), stable, cacheable, kind, priority, 10};
}

// A classification by role, standing in for the provider layer's.
std::vector<ContextSection> by_role(const MessageList& messages) {
  std::vector<ContextSection> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!message_has_text_content(messages[i])) continue;
    const std::string role = message_role(messages[i]);
    ContextSection s{fmt::format("message:{}:{}", i, role),
                     message_content_text(messages[i]),
                     false,
                     false,
                     SectionKind::ChatHistory,
                     50,
                     50};
    if (role == "system") s.kind = SectionKind::SystemInstruction, s.priority = 100;
    if (role == "user") s.kind = SectionKind::UserInstruction, s.priority = 80;
    if (role == "assistant") s.kind = SectionKind::Generated, s.priority = 46, s.importance = 45;
    if (role == "tool") s.kind = SectionKind::ToolOutput, s.priority = 30, s.importance = 30;
    out.push_back(std::move(s));
  }
  return out;
}

class ContextLedgerTest : public ::testing::Test {};

TEST_F(ContextLedgerTest, ClassesUnderPressure) {
  const std::vector<ContextSection> sections{
      section(0, SectionKind::SystemInstruction, tok(1000), 100),
      section(1, SectionKind::Generated, tok(80), 60),      // below 96 tokens: dropped
      section(2, SectionKind::Generated, tok(400), 50),     // summarised, a fifth retained
      section(3, SectionKind::ChatHistory, tok(3000), 45),  // summarised, retained capped at 512
      section(4, SectionKind::Other, tok(100), 39),         // priority below 40: dropped
  };
  const ContextLedger l = plan_context_sections("m", usable_budget(1000), sections);
  ASSERT_EQ(l.chunks.size(), 5u);
  const std::pair<BudgetClass, uint32_t> expected[] = {{BudgetClass::include, 1000},
                                                       {BudgetClass::drop, 0},
                                                       {BudgetClass::summarize, 80},
                                                       {BudgetClass::summarize, 512},
                                                       {BudgetClass::drop, 0}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(l.chunks[i].budget_class, expected[i].first) << i;
    EXPECT_EQ(l.chunks[i].retained_tokens, expected[i].second) << i;
    EXPECT_EQ(l.chunks[i].index, i);
  }
  EXPECT_EQ(l.chunks[0].reason, "protected high-priority context");
  EXPECT_EQ(l.chunks[1].reason, "low-priority volatile context under pressure");
  EXPECT_EQ(l.chunks[2].reason, "summarize to preserve signal under pressure");
  EXPECT_EQ(l.total_tokens, 4580u);
  EXPECT_EQ(l.dropped_tokens, 180u);
  EXPECT_EQ(l.summarized_tokens, 3400u);
  EXPECT_EQ(l.retained_tokens, 1592u);
  EXPECT_TRUE(l.over_budget);
  EXPECT_TRUE(l.warnings.empty());  // essential 1000 is not above 1000
  EXPECT_EQ(l.chunks[1].chunk_id, hash::fnv1a64_hex("Generated\nmessage:1:x\n" + tok(80)));
}

TEST_F(ContextLedgerTest, RemainingBudgetWarningsAndPrefixHash) {
  const std::vector<ContextSection> sections{
      section(0, SectionKind::SystemInstruction, tok(300), 100, true, true),
      section(1, SectionKind::Memory, tok(200), 60, true, true),
      section(2, SectionKind::Generated, tok(200), 60, false, true),
      section(3, SectionKind::Generated, tok(200), 60),
  };
  const ContextLedger l = plan_context_sections("m", usable_budget(700), sections);
  // 900 > 560: pressure. Essential 300 leaves 400: chunk 1 fits, chunk 2 fits, chunk 3 does not.
  EXPECT_EQ(l.chunks[1].reason, "fits remaining budget");
  EXPECT_EQ(l.chunks[2].reason, "fits remaining budget");
  EXPECT_EQ(l.chunks[3].budget_class, BudgetClass::summarize);
  EXPECT_EQ(l.stable_tokens, 500u);
  EXPECT_EQ(l.volatile_tokens, 400u);
  EXPECT_EQ(l.cacheable_tokens, 700u);
  EXPECT_EQ(l.stable_prefix_hash,
            hash::fnv1a64_hex(l.chunks[0].chunk_id + "\n" + l.chunks[1].chunk_id + "\n"));

  const ContextLedger tight = plan_context_sections("m", usable_budget(200), {sections[0]});
  ASSERT_EQ(tight.warnings.size(), 1u);
  EXPECT_EQ(tight.warnings[0],
            "Essential context alone is estimated at 300 tokens, above the effective budget of 200.");

  const ContextLedger calm = plan_context_sections("m", usable_budget(100000), {sections[3]});
  EXPECT_EQ(calm.chunks[0].reason, "within budget");
  EXPECT_FALSE(calm.stable_prefix_hash.has_value());

  const ContextLedger empty = plan_context_sections("m", usable_budget(1000), {});
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.total_tokens, 0u);
  EXPECT_FALSE(empty.over_budget);
  const json report = context_ledger_report(l);
  EXPECT_EQ(report["chunk_count"], 4);
  EXPECT_EQ(report["include_count"], 3);
  EXPECT_EQ(report["summarize_count"], 1);
  EXPECT_EQ(report.size(), 13u);
}

TEST_F(ContextLedgerTest, ProtectedPositions) {
  MessageList m;
  const char* roles[] = {"system",    "user", "assistant", "user", "assistant", "system", "user",
                         "assistant", "user", "assistant", "user", "assistant", "tool",   "assistant"};
  for (const char* r : roles) m.push_back(msg(r, "x"));
  EXPECT_EQ(protected_positions(m, 2), (std::vector<size_t>{0, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(protected_positions(m, std::nullopt),
            (std::vector<size_t>{0, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST_F(ContextLedgerTest, CalmPromptOnlyReplays) {
  MessageList m{msg("system", tok(100)), msg("assistant", tok(300)), msg("user", tok(300))};
  const MessageList before = m;
  ContextBudget b = usable_budget(1000);  // 700 of 1000
  CompactionRecord record;
  EXPECT_FALSE(compact_conversation_semantically("m", m, b, &record, by_role));
  EXPECT_EQ(m, before);
  EXPECT_EQ(b.prompt_tokens, 700u);
}

TEST_F(ContextLedgerTest, DroppedCallTakesItsUnprotectedResults) {
  MessageList m{
      msg("system", "rules"),
      msg("user", "look"),
      {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({{{"id", "c1"}}, {{"id", "c2"}}})}},
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "r1"}},
      msg("assistant", "short note")};
  for (int i = 0; i < 4; ++i) {
    m.push_back(msg("user", "q" + std::to_string(i)));
    m.push_back(msg("assistant", "a" + std::to_string(i)));
  }
  // A second result of c2 inside the protected tail would stay.
  const MessageList before = m;
  ContextBudget b = usable_budget(10);
  CompactionRecord record;
  EXPECT_TRUE(compact_conversation_semantically("m", m, b, &record, by_role));
  // The call (2) and its result (3) went; the plain note (4) was dropped too; the tail stayed.
  ASSERT_EQ(m.size(), before.size() - 3);
  EXPECT_EQ(m[1], before[1]);
  EXPECT_EQ(m[2], before[5]);
  EXPECT_EQ(record.left_out.size(), 3u);
  EXPECT_EQ(record.markers.size(), 3u);
  // Replaying the record onto the full history repeats the decisions.
  MessageList again = before;
  EXPECT_TRUE(replay_compaction_markers(again, record.markers).applied);
  EXPECT_EQ(again, m);
}

TEST_F(ContextLedgerTest, FoldingCarriesAnEarlierBlockForward) {
  const std::string old_block =
      "[Earlier conversation semantically compacted]\nCompaction landed...\nNever deploy on Fridays";
  MessageList m{msg("system", "rules"), msg("system", old_block)};
  for (int i = 0; i < 4; ++i) {
    m.push_back(msg("user", "question " + std::to_string(i)));
    m.push_back(msg("assistant", "answer " + std::to_string(i)));
  }
  ContextBudget b = usable_budget(10);
  const MessageList only_block = m;
  EXPECT_FALSE(compact_conversation_semantically("m", m, b, nullptr, by_role));
  EXPECT_EQ(m, only_block);

  // One more foldable message (every section protected, so only the nearly full window acts: the
  // reply is digested, then folded with the earlier block).
  m.insert(m.begin() + 2, msg("assistant", "We decided to use port 8443"));
  const ContextSectionsFn all_protected = [](const MessageList& list) {
    std::vector<ContextSection> out;
    for (size_t i = 0; i < list.size(); ++i) {
      out.push_back(ContextSection{fmt::format("message:{}:x", i), message_content_text(list[i]), false,
                                   false, SectionKind::UserInstruction, 80, 80});
    }
    return out;
  };
  CompactionRecord record;
  EXPECT_TRUE(compact_conversation_semantically("m", m, b, &record, all_protected));
  ASSERT_EQ(m.size(), 10u);  // rules, the new block, the kept tail of eight
  const std::string block = message_content_text(m[1]);
  EXPECT_TRUE(
      block.starts_with("[Earlier conversation semantically compacted]\nCompaction landed at the active "
                        "context ceiling; continue seamlessly from the preserved task state below. The 2 "
                        "messages it replaced are still on record"));
  EXPECT_NE(block.find("- \"Never deploy on Fridays\""), std::string::npos);
  EXPECT_NE(block.find("port 8443"), std::string::npos);
  ASSERT_FALSE(record.markers.empty());
  EXPECT_TRUE(std::holds_alternative<FoldedMarker>(record.markers.back()));
  EXPECT_EQ(std::get<FoldedMarker>(record.markers.back()).keys.size(), 2u);
}

}  // namespace
}  // namespace sivo::context
