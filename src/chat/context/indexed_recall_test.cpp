// The recall block over a stored conversation: when the index is too small to use, how segments
// are scored and explained, the excerpts around matched words, the exact scan of the person's own
// messages, and the block's bounds.
#include "chat/context/indexed_recall.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/text.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

constexpr std::string_view kModel = "tiny-llama.gguf";

json stored_message(const std::string& role, const std::string& content) {
  return json{{"role", role}, {"content", content}};
}

// A conversation of `pairs` user/assistant exchanges about gardening, with `extra` put in place
// of the user message at `at` (when `at` is in range).
std::vector<json> gardening(size_t pairs, size_t at = SIZE_MAX, const std::string& extra = {}) {
  std::vector<json> out;
  for (size_t i = 0; i < pairs; ++i) {
    const std::string user =
        i == at ? extra : "How often should I water the tomatoes in week " + std::to_string(i) + "?";
    out.push_back(stored_message("user", user));
    out.push_back(
        stored_message("assistant", "Water them deeply twice a week during week " + std::to_string(i) + "."));
  }
  return out;
}

std::vector<std::string> block_lines(const std::string& block) {
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(block)) lines.emplace_back(line);
  return lines;
}

TEST(IndexedRecallTest, SmallConversationsGetNoBlock) {
  struct Case {
    const char* name;
    std::vector<json> stored;
    bool block;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"three exchanges", gardening(3), false},  // 6 segments, few tokens
      {"four exchanges", gardening(4), true},    // 8 segments
      {"one huge message", {stored_message("user", std::string(40000, 'x') + " ORDER-7731X")}, true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> block =
        build_indexed_recall_block(c.stored, "what about ORDER-7731X tomatoes", kModel);
    EXPECT_EQ(block.has_value(), c.block) << c.name;
    if (block) {
      EXPECT_TRUE(block->starts_with("[Indexed context recall]\nAddressable context map: ")) << c.name;
    }
  }
}

TEST(IndexedRecallTest, AnchorMatchLeadsAndCarriesItsExcerpt) {
  const std::vector<json> stored =
      gardening(10, 3, "My parcel ORDER-7731X never arrived; the courier said it left the depot on Monday.");
  const std::optional<std::string> block =
      build_indexed_recall_block(stored, "Any news on ORDER-7731X?", kModel);
  ASSERT_TRUE(block);
  const std::vector<std::string> lines = block_lines(*block);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("Addressable context map: 20 segments, ~")) << lines[1];
  EXPECT_TRUE(
      lines[1].ends_with(" indexed terms. These are high-signal pointers into the full memory; retrieve "
                         "exact source text when exact "
                         "wording matters."))
      << lines[1];
  // The segment of the stored message at position 6 (the fourth user message) comes first.
  EXPECT_TRUE(lines[2].starts_with("- message:6:user user score=")) << lines[2];
  EXPECT_NE(lines[2].find("reason=matched 1 indexed term(s), anchor match, protected high-priority context "
                          "anchors=ORDER-7731X"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[2].find(" match=\"My parcel ORDER-7731X never arrived"), std::string::npos) << lines[2];
}

TEST(IndexedRecallTest, ScoresFollowTheRules) {
  // The same anchor said by the person and by the assistant: the assistant's segment scores a
  // quarter, rounded down, before recency and ratings; both are listed, the person's first.
  std::vector<json> stored = gardening(6);
  stored.push_back(stored_message("user", "Remember the gate code GATE-4410B for the allotment."));
  stored.push_back(stored_message("assistant", "Noted: the gate code is GATE-4410B."));
  const std::vector<RecallCandidate> ranked = rank_recall_segments(stored, "what was GATE-4410B for", kModel);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].message, 12u);
  EXPECT_EQ(ranked[1].message, 13u);
  EXPECT_TRUE(ranked[0].anchor_match);
  EXPECT_TRUE(ranked[1].anchor_match);
  EXPECT_GT(ranked[0].score, 2 * ranked[1].score);

  // Nothing matches: the eight most recent segments and the first eight protected ones (the
  // person's messages rate 90 and more) are the fallback; a segment in both lists gains twice.
  const std::vector<RecallCandidate> fallback = rank_recall_segments(gardening(8), "zzzqx", kModel);
  ASSERT_EQ(fallback.size(), 12u);
  for (const RecallCandidate& c : fallback) {
    EXPECT_TRUE(c.message >= 8 || c.message % 2 == 0) << c.message;
    EXPECT_EQ(c.protected_context, c.message % 2 == 0) << c.message;
    EXPECT_EQ(c.matched_terms, 0u);
    EXPECT_FALSE(c.anchor_match);
  }
  for (size_t i = 1; i < fallback.size(); ++i) EXPECT_GE(fallback[i - 1].score, fallback[i].score);
  EXPECT_EQ(fallback.front().message, 14u);  // recent and protected
  const std::optional<std::string> block = build_indexed_recall_block(gardening(8), "zzzqx", kModel);
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("reason=protected high-priority context"), std::string::npos);
  // At most four segments are listed.
  size_t listed = 0;
  for (const std::string& line : block_lines(*block))
    if (line.starts_with("- message:")) ++listed;
  EXPECT_EQ(listed, 4u);
}

TEST(IndexedRecallTest, ExactScanFindsWordsTheIndexLeavesOut) {
  // A message of thirty longer words keeps only its 24 longest terms in the index, so the short
  // word at its end is found by the exact scan of the person's messages, not by the index.
  std::string notes = "Notes:";
  for (int i = 0; i < 30; ++i)
    notes += std::string(" longword") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26);
  notes += " and the greenhouse heater is a Kalorik fan.";
  const std::vector<json> stored = gardening(8, 2, notes);
  const std::optional<std::string> block = build_indexed_recall_block(stored, "kalorik", kModel);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->find("matched"), std::string::npos) << *block;
  EXPECT_NE(block->find("- exact-scan message:4 :: \""), std::string::npos) << *block;
  EXPECT_NE(block->find("greenhouse heater is a Kalorik fan.\""), std::string::npos) << *block;
  // A word of three characters is never scanned for.
  const std::optional<std::string> short_word = build_indexed_recall_block(stored, "fan", kModel);
  ASSERT_TRUE(short_word);
  EXPECT_EQ(short_word->find("exact-scan"), std::string::npos) << *short_word;
}

TEST(IndexedRecallTest, BlockIsBoundedTo1500Characters) {
  std::vector<json> stored;
  for (int i = 0; i < 30; ++i)
    stored.push_back(stored_message("user", "Server SRV-" + std::to_string(1000 + i) + "-EU at 10.0.0." +
                                                std::to_string(i) + " runs build-agent_" + std::to_string(i) +
                                                " " + std::string(300, 'q')));
  const std::optional<std::string> block =
      build_indexed_recall_block(stored, "status of build-agent_1 build-agent_2 and 10.0.0.3 q", kModel);
  ASSERT_TRUE(block);
  EXPECT_EQ(text::char_count(*block), kRecallBlockChars);
}

TEST(IndexedRecallTest, ExcerptsWidenToWholeCharacters) {
  struct Case {
    const char* name;
    std::string content;
    size_t at;
    size_t length;
    std::string want;
  };
  const std::string long_text = std::string(200, 'a') + "TERM" + std::string(200, 'b');
  // "é" is two bytes: a window edge that falls between them moves outward.
  const std::string accented =
      "\xC3\xA9" + std::string(119, 'x') + "TERM" + std::string(159, 'y') + "\xC3\xA9" + "z";
  const Case cases[] = {
      {"short text", "  the TERM here  ", 6, 4, "the TERM here"},
      {"long text", long_text, 200, 4, std::string(120, 'a') + "TERM" + std::string(160, 'b')},
      {"multibyte edges", accented, 121, 4,
       "\xC3\xA9" + std::string(119, 'x') + "TERM" + std::string(159, 'y') + "\xC3\xA9"},
      {"past the end", "abc", 9, 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(recall_excerpt(c.content, c.at, c.length), c.want) << c.name;
}

}  // namespace
}  // namespace sivo::chat
