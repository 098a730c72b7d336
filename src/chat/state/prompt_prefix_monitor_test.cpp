// The prompt-prefix monitor's log lines and table limits, and the measured reuse table.
#include "chat/state/prompt_prefix_monitor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

context::MessageList conversation(size_t n) {
  context::MessageList m{json{{"role", "system"}, {"content", "SYSTEM\nBLOCK"}}};
  for (size_t i = 1; i < n; ++i)
    m.push_back(json{{"role", i % 2 ? "user" : "assistant"}, {"content", "message " + std::to_string(i)}});
  return m;
}

size_t count(const log::Capture& cap, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : cap.lines()) n += l.text.find(needle) != std::string::npos;
  return n;
}

TEST(Fingerprint, RoleZeroByteContent) {
  const auto a = fingerprint_message(json{{"role", "user"}, {"content", "hi"}});
  EXPECT_EQ(a.content_bytes, 2u);
  EXPECT_NE(a, fingerprint_message(json{{"role", "use"}, {"content", "rhi"}}));  // the zero byte separates
  // An array content hashes as empty; a missing role as "?".
  EXPECT_EQ(fingerprint_message(json{{"role", "user"}, {"content", json::array({"x"})}}),
            fingerprint_message(json{{"role", "user"}}));
  EXPECT_EQ(fingerprint_message(json{{"content", "x"}}),
            fingerprint_message(json{{"role", "?"}, {"content", "x"}}));
  // The documented start value: role "?" alone.
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : std::string("?", 1) + std::string(1, '\0')) h = (h ^ c) * 0x100000001b3ull;
  EXPECT_EQ(fingerprint_message(json::object()).hash, h);
}

TEST(PromptPrefix, BreaksAndTruncations) {
  PromptPrefixTable table;
  {
    log::Capture cap;
    table.check("c1", conversation(4));
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(
        cap.lines()[0].text,
        "[PromptHead] conversation=c1 msg#0 12 chars, head: \"SYSTEM\\nBLOCK\", ends: SYSTEM \u23ce BLOCK");
  }
  {
    log::Capture cap;
    table.check("c1", conversation(4));  // the same list
    table.check("c1", conversation(6));  // appended at the end
    EXPECT_EQ(count(cap, "[PrefixBreak]"), 0u);
  }
  {
    auto edited = conversation(6);
    edited[0]["content"] = "NEW SYSTEM";
    log::Capture cap;
    table.check("c1", edited);
    EXPECT_TRUE(
        cap.contains("[PrefixBreak] conversation=c1 message #0 (system) was REWRITTEN (was 12 chars, now 10 "
                     "chars). Everything from here is reprocessed: ~10 chars of prompt"));
    EXPECT_TRUE(cap.contains("[PrefixBreak]   ...ends with: NEW SYSTEM"));
  }
  {
    // Ten messages, then the same without the two oldest.
    auto ten = conversation(10);
    table.check("c2", ten);
    context::MessageList eight(ten.begin() + 2, ten.end());
    log::Capture cap;
    table.check("c2", eight);
    EXPECT_TRUE(
        cap.contains("[PrefixBreak] conversation=c2 history was FRONT-TRUNCATED (10 messages -> 8)."));
    EXPECT_TRUE(cap.contains("message #0 (assistant) was REWRITTEN"));
  }
}

TEST(PromptPrefix, SixtyFifthKeyEvictsAnother) {
  PromptPrefixTable table;
  log::Capture quiet;
  for (int i = 0; i < 64; ++i) table.check("k" + std::to_string(i), conversation(2));
  EXPECT_EQ(table.size(), 64u);
  table.check("new", conversation(2));
  EXPECT_EQ(table.size(), 64u);
  EXPECT_TRUE(table.contains("new"));
}

TEST(MeasuredReuse, RecordsItemsAndEmptiesWhenFull) {
  MeasuredReuseTable table;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  table.record(0, 10, 5, t0);
  table.record(-3, 10, 5, t0);
  EXPECT_EQ(table.size(), 0u);
  table.record(7, 1000, 300, t0);
  const auto item = measured_reuse_item(7, *table.find(7), t0 + std::chrono::milliseconds(250));
  EXPECT_EQ(
      item.dump(),
      R"({"conversation_id":7,"packed_tokens":1000,"engine_reprocessed_tokens":300,"reused_tokens":700,"age_ms":250})");
  EXPECT_EQ(measured_reuse_item(7, MeasuredReuse{t0, 100, 400}, t0)["reused_tokens"], 0);
  const auto unknown = measured_reuse_item(7, MeasuredReuse{t0, 100, std::nullopt}, t0);
  EXPECT_TRUE(unknown["engine_reprocessed_tokens"].is_null());
  EXPECT_TRUE(unknown["reused_tokens"].is_null());

  for (int64_t id = 1; id <= 65; ++id) table.record(id, 1, 1, t0);
  EXPECT_EQ(table.size(), 65u);
  table.record(100, 1, 1, t0);  // the 66th empties the table first
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.find(100).has_value());
}

TEST(MeasuredReuse, YoungestComeFirst) {
  MeasuredReuseTable table;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int64_t id = 1; id <= 5; ++id) table.record(id, 10, 1, t0 + std::chrono::seconds((id * 3) % 5));
  const auto two = table.youngest(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, 3);  // recorded at +4 s
  EXPECT_EQ(two[1].first, 1);  // recorded at +3 s
  EXPECT_EQ(table.youngest(10).size(), 5u);
}

}  // namespace
}  // namespace sivo::chat
