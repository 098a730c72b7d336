// Compaction record: message ids and keys, the left-out list, marker deduplication and replay.
#include "context/compaction_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::context {
namespace {

using nlohmann::json;

json msg(const char* role, const char* content) { return json{{"role", role}, {"content", content}}; }

TEST(CompactionRecordTest, RecordKeys) {
  const json plain = msg("user", "hello");
  struct Case {
    const char* label;
    json message;
    std::string key;
  };
  const Case cases[] = {
      {"padded sivo_mid", {{"role", "user"}, {"sivo_mid", "  42  "}}, "ev-id-42"},
      {"empty sivo_mid falls to a numeric id", {{"role", "user"}, {"sivo_mid", ""}, {"id", 7}}, "ev-id-7"},
      {"sivo_mid before id", {{"role", "user"}, {"sivo_mid", 3}, {"id", "x"}}, "ev-id-3"},
      {"other types give no id",
       {{"role", "user"}, {"id", json::array()}, {"content", "hello"}},
       "ev-" + message_fingerprint(json{{"role", "user"}, {"id", json::array()}, {"content", "hello"}}) +
           "-2"},
      {"no id at all", plain, "ev-" + message_fingerprint(plain) + "-2"},
  };
  for (const auto& c : cases) {
    const MessageList m{msg("system", "s"), msg("user", "u"), c.message};
    EXPECT_EQ(record_key_of(message_key(m, 2)), c.key) << c.label;
  }
}

TEST(CompactionRecordTest, LeftOutEntriesAndMarkersAreNotDuplicated) {
  const std::string long_text = "first   line\n\n" + std::string(200, 'x');
  const MessageList m{json{{"role", "assistant"}, {"content", long_text}}};
  CompactionRecord record;
  const MessageKey key = message_key(m, 0);
  const std::string first = record_left_out_message(record, m[0], key, true);
  EXPECT_EQ(record_left_out_message(record, m[0], key, false), first);
  ASSERT_EQ(record.left_out.size(), 1u);
  const LeftOutMessage& entry = record.left_out[0];
  EXPECT_EQ(entry.role, "assistant");
  EXPECT_EQ(entry.text_chars, long_text.size());
  EXPECT_TRUE(entry.dropped);
  EXPECT_EQ(entry.preview, "first line " + std::string(149, 'x') + "...");

  add_compaction_marker(record, DroppedMarker{key});
  add_compaction_marker(record, SummarizedMarker{key, "short"});  // same key: not added
  add_compaction_marker(record, FoldedMarker{{key}, "s"});
  add_compaction_marker(record, FoldedMarker{{key}, "s"});  // folds always append
  EXPECT_EQ(record.markers.size(), 3u);
}

TEST(CompactionRecordTest, ReplaySummarizedSkipsNonTextContentWithoutAMiss) {
  MessageList m{msg("user", "long question"), msg("assistant", "long answer")};
  const MessageKey answer = message_key(m, 1);
  const MessageKey question = message_key(m, 0);
  m[0]["content"] = json::array({"now parts"});  // changes the fingerprint: a miss
  m[1] = json{{"role", "assistant"}, {"content", "long answer"}};
  MessageList later = m;
  auto out =
      replay_compaction_markers(later, {SummarizedMarker{answer, "digest"}, SummarizedMarker{question, "q"}});
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(out.misses, 1u);
  EXPECT_EQ(later[1]["content"], "digest");

  // Found by id but holding an array now: skipped, no miss.
  MessageList with_id{json{{"role", "user"}, {"id", "m1"}, {"content", json::array({"x"})}}};
  const MessageKey by_id{"0000000000000000", "m1", 0};
  out = replay_compaction_markers(with_id, {SummarizedMarker{by_id, "digest"}});
  EXPECT_FALSE(out.applied);
  EXPECT_EQ(out.misses, 0u);
}

TEST(CompactionRecordTest, ReplayFoldWithAMissingKey) {
  MessageList m{msg("system", "sys"), msg("user", "a"), msg("assistant", "b"), msg("user", "c"),
                msg("user", "live")};
  const std::vector<MessageKey> keys{message_key(m, 1), message_key(m, 2),
                                     MessageKey{"ffffffffffffffff", {}, 3}};
  const auto out = replay_compaction_markers(m, {FoldedMarker{keys, "SUMMARY"}});
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(out.misses, 1u);
  const MessageList expected{msg("system", "sys"), msg("system", "SUMMARY"), msg("user", "c"),
                             msg("user", "live")};
  EXPECT_EQ(m, expected);
}

TEST(CompactionRecordTest, ReplayDroppedFindsTheNearestAtOrBeforeItsIndex) {
  MessageList m;
  for (int i = 0; i < 8; ++i)
    m.push_back(i == 2 || i == 4 || i == 6 ? msg("user", "same")
                                           : json{{"role", "user"}, {"content", std::to_string(i)}});
  const MessageKey key{message_fingerprint(msg("user", "same")), {}, 5};
  auto out = replay_compaction_markers(m, {DroppedMarker{key}});
  EXPECT_TRUE(out.applied);
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[4], json({{"role", "user"}, {"content", "5"}}));  // position 4 went
  EXPECT_EQ(m[5], msg("user", "same"));                         // 6 stayed

  // A list shorter than the index is searched from its last message.
  MessageList short_list{msg("user", "same"), msg("user", "x")};
  const MessageKey far{message_fingerprint(msg("user", "same")), {}, 50};
  EXPECT_EQ(locate_marked_message(short_list, far), 0u);
  EXPECT_FALSE(locate_marked_message({}, far).has_value());

  // Positions are located afresh after each marker.
  MessageList twice{msg("user", "same"), msg("user", "same")};
  out = replay_compaction_markers(twice, {DroppedMarker{MessageKey{key.fingerprint, {}, 1}},
                                          DroppedMarker{MessageKey{key.fingerprint, {}, 1}}});
  EXPECT_TRUE(twice.empty());
  EXPECT_EQ(out.misses, 0u);
}

// A stored record reads back as it was written, every marker kind included; a document of the
// wrong shape anywhere is refused whole.
TEST(CompactionRecordTest, TheStoredFormReadsBackAndAWrongShapeIsRefused) {
  CompactionRecord record;
  record.replay_misses = 2;
  const MessageKey with_id{"fp-a", std::string("41"), 3};
  const MessageKey plain{"fp-b", std::nullopt, 5};
  record.markers.push_back(SummarizedMarker{with_id, "the user asked about tomatoes"});
  record.markers.push_back(DroppedMarker{plain});
  record.markers.push_back(FoldedMarker{{with_id, plain}, "two early turns"});
  record.left_out.push_back(LeftOutMessage{"ev-fp-b-5", "assistant", plain, "the tomatoes grew", 1200, true});

  const json stored = compaction_record_json(record);
  const auto back = compaction_record_from_json(json::parse(stored.dump()));
  ASSERT_TRUE(back.has_value()) << stored.dump();
  EXPECT_EQ(compaction_record_json(*back), stored);
  EXPECT_EQ(back->replay_misses, 2u);
  ASSERT_EQ(back->markers.size(), 3u);
  EXPECT_EQ(std::get<SummarizedMarker>(back->markers[0]).key, with_id);
  EXPECT_EQ(std::get<DroppedMarker>(back->markers[1]).key, plain);
  EXPECT_EQ(std::get<FoldedMarker>(back->markers[2]).keys, (std::vector<MessageKey>{with_id, plain}));
  ASSERT_EQ(back->left_out.size(), 1u);
  EXPECT_EQ(back->left_out[0].text_chars, 1200u);
  EXPECT_TRUE(back->left_out[0].dropped);
  EXPECT_FALSE(compaction_record_empty(*back));
  EXPECT_TRUE(compaction_record_empty(CompactionRecord{}));

  const auto changed = [&](const char* pointer, json value) {
    json copy = stored;
    copy[json::json_pointer(pointer)] = std::move(value);
    return copy;
  };
  const struct {
    const char* label;
    json document;
  } refused[] = {
      {"not an object", json::array()},
      {"no markers", json{{"left_out", json::array()}, {"replay_misses", 0}}},
      {"an unknown marker kind", changed("/markers/1/kind", "moved")},
      {"a key without its index", changed("/markers/1/key", json{{"fingerprint", "fp-b"}})},
      {"an id that is a number", changed("/markers/0/key/id", 41)},
      {"a fold without its summary", changed("/markers/2/summary", nullptr)},
      {"a negative count", changed("/left_out/0/text_chars", -1)},
      {"misses as text", changed("/replay_misses", "2")},
  };
  for (const auto& c : refused) EXPECT_FALSE(compaction_record_from_json(c.document).has_value()) << c.label;
}

}  // namespace
}  // namespace sivo::context
