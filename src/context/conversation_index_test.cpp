// The conversation index: terms and anchors by their word rules, segments with their running
// token totals, identifiers and summaries, the term index, the stable prefix hash; the anchors of
// a long pasted document; the context size steps.
#include "context/conversation_index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::context {
namespace {

using nlohmann::json;

json index_message(const std::string& role, const std::string& content) { return json{{"role", role}, {"content", content}}; }

TEST(ConversationIndexWords, TermsAndAnchors) {
  for (const char* rejected : {"Has", "THE", "2024", "(a)", "sivo"}) EXPECT_FALSE(normalize_context_term(rejected)) << rejected;
  EXPECT_EQ(normalize_context_term("20245"), "20245");
  EXPECT_EQ(normalize_context_term("`API/v1`."), "api/v1");
  EXPECT_EQ(conversation_terms("Has THE 2024 budget, see api/v1 and 20245; the Budget!"),
            (std::set<std::string>{"20245", "api/v1", "budget", "see"}));

  const std::vector<std::pair<std::string, std::optional<std::string>>> words = {
      {"(SKU-19A),", "SKU-19A"},  {"hello-world", std::nullopt}, {"10.0.0.12", "10.0.0.12"},
      {"1.2.3", std::nullopt},    {"MAX_RETRY", "MAX_RETRY"},    {"HTTPS://Example.com/x", "HTTPS://Example.com/x"},
      {"ab-1", std::nullopt},     {"host=192.168.1.300", std::nullopt}, {"at:10.1.2.3:80", "at:10.1.2.3:80"}};
  for (const auto& [word, anchor] : words) EXPECT_EQ(message_anchor(word), anchor) << word;
}

TEST(ConversationIndexBuild, SegmentsTokensAnchorsAndTheTermIndex) {
  std::string many;
  for (int i = 0; i < 30; ++i) many += "ORD-" + std::to_string(1000 + i) + " ";
  const std::vector<json> messages = {
      index_message("system", "You are Sivo."),
      index_message("user", "   "),
      index_message("user", "Order INV-2024-117 failed on 10.0.0.12; see main.cpp and MAX_RETRY, max_retry"),
      index_message("assistant", many),
  };
  const ConversationIndex index = build_conversation_index(messages, "tiny.gguf");
  ASSERT_EQ(index.segment_count, 3u);
  const ConversationSegment& order = index.segments[1];
  EXPECT_EQ(order.message_id, "message:2:user");
  EXPECT_EQ(order.position, 1u);
  EXPECT_EQ(order.anchors, (std::vector<std::string>{"main.cpp", "INV-2024-117", "10.0.0.12", "MAX_RETRY"}));
  EXPECT_EQ(order.tokens_before, index.segments[0].tokens_after);
  EXPECT_EQ(order.tokens_after, order.tokens_before + order.tokens);
  EXPECT_EQ(index.total_tokens, index.segments[2].tokens_after);
  EXPECT_EQ(index.addressable_tokens, index.total_tokens);
  EXPECT_EQ(index.segments[2].anchors.size(), 24u);
  EXPECT_EQ(index.segments[2].anchors.front(), "ORD-1000");
  // Longest terms first.
  EXPECT_EQ(order.top_terms.front(), "inv-2024-117");
  EXPECT_EQ(order.summary, "Order INV-2024-117 failed on 10.0.0.12; see main.cpp and MAX_RETRY, max_retry");
  ASSERT_TRUE(index.term_index.contains("inv-2024-117"));
  EXPECT_EQ(index.term_index.at("inv-2024-117"), (std::vector<size_t>{1}));
  EXPECT_EQ(index.term_index.at("max_retry"), (std::vector<size_t>{1}));
  EXPECT_EQ(index.indexed_terms, index.term_index.size());

  // Segment identifiers depend on positions and message identifiers only.
  std::vector<json> other = messages;
  other[2]["content"] = "something else entirely";
  const ConversationIndex again = build_conversation_index(other, "tiny.gguf");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again.segments[i].segment_id, index.segments[i].segment_id);
  EXPECT_EQ(index.segments[0].segment_id.size(), 16u);
}

TEST(ConversationIndexBuild, SummariesAndTheStablePrefix) {
  std::string lines;
  for (int i = 1; i <= 8; ++i) lines += "step " + std::to_string(i) + " edits file" + std::to_string(i) + ".py\n";
  const ConversationIndex index =
      build_conversation_index({index_message("system", "Rules."), index_message("user", lines)}, "m");
  EXPECT_EQ(index.segments[1].summary,
            "step 1 edits file1.py | step 2 edits file2.py | step 3 edits file3.py | step 4 edits file4.py | step 5 "
            "edits file5.py | step 6 edits file6.py");
  ASSERT_TRUE(index.stable_prefix_hash);
  // A change after the leading run leaves the hash as it was; a change inside it does not.
  const ConversationIndex later =
      build_conversation_index({index_message("system", "Rules."), index_message("user", "other")}, "m");
  EXPECT_EQ(later.stable_prefix_hash, index.stable_prefix_hash);
  const ConversationIndex changed =
      build_conversation_index({index_message("system", "Other rules."), index_message("user", lines)}, "m");
  EXPECT_NE(changed.stable_prefix_hash, index.stable_prefix_hash);
  EXPECT_FALSE(build_conversation_index({index_message("user", "hi there")}, "m").stable_prefix_hash);
  EXPECT_EQ(build_conversation_index({index_message("user", "plain words only")}, "m").segments[0].summary,
            "plain words only");
}

TEST(ConversationIndexDocuments, LongDocumentAnchors) {
  const std::string body = "Invoice line PART-77A ships with ORD_2024X and part-77a again\n" + std::string(1201, 'x') +
                           " SKU-99Z\nlater PART-77A once more\n";
  EXPECT_TRUE(long_document_anchors(body).empty());  // short and unmarked
  const auto facts = long_document_anchors("=== DOCUMENT START ===\n" + body + "=== DOCUMENT END ===");
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].key, "longctx_marker_part-77a");
  EXPECT_EQ(facts[0].text, "Indexed document anchor PART-77A: Invoice line PART-77A ships with ORD_2024X and part-77a again");
  EXPECT_EQ(facts[1].key, "longctx_marker_ord_2024x");
  std::string unmarked(15000, 'y');
  EXPECT_TRUE(long_document_anchors(unmarked + "\nA-1234B line\n").empty());
  EXPECT_EQ(long_document_anchors(std::string(20001, 'y') + "\nA-1234B line\n").size(), 1u);
}

}  // namespace
}  // namespace sivo::context
