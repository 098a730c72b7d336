#include "chat/turn/document_ingest.h"

#include <gtest/gtest.h>

#include <string>

#include "chat/turn/testing/turn_fixtures.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

using testing::TurnDb;

// A document of `anchors` lines that each name one anchor word ("PART-<n>A"), filled with plain
// words up to `chars` characters.
std::string document(int anchors, size_t chars, bool marked) {
  std::string doc = marked ? "=== DOCUMENT START ===\n" : "";
  for (int i = 0; i < anchors; ++i) doc += "Clause PART-" + std::to_string(100 + i) + "A sets the terms.\n";
  while (doc.size() < chars) doc += "plain words that name nothing in particular\n";
  if (marked) doc += "=== DOCUMENT END ===\n";
  return doc;
}

int64_t entries_of(TurnDb& t, const RequestContext& ctx) {
  return t.count("SELECT COUNT(*) FROM memory WHERE agent_id = 'sivo' AND type = 'facts' AND user_id = " +
                 std::to_string(ctx.account_id));
}

TEST(DocumentIngest, ALongOrMarkedDocumentIsIndexedIntoTheSendersMemoryOnly) {
  const struct {
    int anchors;
    size_t chars;
    bool marked;
    bool indexed;
  } cases[] = {
      {3, 25000, false, true},   // long enough without markers
      {3, 15000, false, false},  // an ordinary long message
      {2, 400, true, true},      // short, but marked as a document
      {0, 25000, false, false},  // long, but nothing to anchor
  };
  for (const auto& c : cases) {
    TurnDb t;
    const db::MemoryAccess memory{.db = *t.db, .ctx = &t.other};
    const auto ingest = ingest_long_document(memory, "", document(c.anchors, c.chars, c.marked));
    EXPECT_EQ(ingest.has_value(), c.indexed) << c.chars;
    EXPECT_EQ(entries_of(t, t.other), c.indexed ? c.anchors : 0) << c.chars;
    EXPECT_EQ(entries_of(t, t.owner), 0) << "another account's memory is never written";
  }
}

TEST(DocumentIngest, TheReplyCountsSavedAnchorsAndTheMarkerListsTheFirstTwelve) {
  TurnDb t;
  const db::MemoryAccess memory{.db = *t.db, .ctx = &t.owner};
  const auto twenty = ingest_long_document(memory, "", document(20, 21000, false));
  ASSERT_TRUE(twenty);
  EXPECT_EQ(entries_of(t, t.owner), 20);
  EXPECT_EQ(twenty->reply, "I indexed this long document and saved 20 recall anchors for fast lookup.");
  const auto lines = text::split_lines(twenty->marker);
  ASSERT_EQ(lines.size(), 13u) << twenty->marker;
  EXPECT_TRUE(lines[0].starts_with("[Long document ingested: approx ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" tokens, 20 anchors indexed.]")) << lines[0];
  EXPECT_EQ(lines[1], "- Indexed document anchor PART-100A: Clause PART-100A sets the terms.");
  EXPECT_EQ(lines[12], "- Indexed document anchor PART-111A: Clause PART-111A sets the terms.");

  EXPECT_EQ(document_ingest_reply(1),
            "I indexed this long document and saved 1 recall anchor for fast lookup.");
  EXPECT_EQ(document_ingest_reply(0),
            "I indexed this long document and saved 0 recall anchors for fast lookup.");
}

// An anchor word so long that its key is refused is not counted as saved.
TEST(DocumentIngest, AnAnchorWhoseWriteFailsIsNotCounted) {
  TurnDb t;
  const db::MemoryAccess memory{.db = *t.db, .ctx = &t.owner};
  const std::string too_long = "LONG-" + std::string(300, 'x') + "9";
  const std::string doc =
      "=== DOCUMENT START ===\nSee PART-7A and " + too_long + " here.\n=== DOCUMENT END ===";
  const auto ingest = ingest_long_document(memory, "", doc);
  ASSERT_TRUE(ingest);
  EXPECT_EQ(ingest->found, 2u);
  ASSERT_EQ(ingest->saved.size(), 1u);
  EXPECT_EQ(entries_of(t, t.owner), 1);
  EXPECT_EQ(ingest->reply, "I indexed this long document and saved 1 recall anchor for fast lookup.");
  EXPECT_NE(ingest->marker.find(", 1 anchors indexed.]"), std::string::npos) << ingest->marker;
}

}  // namespace
}  // namespace sivo::chat
