// Applying a peer's batch: each table's rules, what a push may not write, the origin kept for a
// device further down the line, and a relayed change applied once however often it comes.
#include "mesh/sync_apply.h"

#include <gtest/gtest.h>

#include "db/memory/memory_forget.h"
#include "db/stores/conversations.h"
#include "db/stores/sync_conversation_map.h"
#include "db/testing/db_fixtures.h"

namespace sivo::mesh {
namespace {

using db::testing::query_int;
using db::testing::query_text;
using nlohmann::json;

struct ApplyFixture {
  db::testing::TwoAccountDb t;
  ManualClock clock;
  SyncApplier owner{*t.db, &t.owner, clock, "dev-here"};
  SyncApplier other{*t.db, &t.other, clock, "dev-here"};
};

TEST(SyncApply, AnEmptyBodyAppliesNothing) {
  ApplyFixture f;
  const PushBatch batch = read_push_body(json::object());
  EXPECT_EQ(batch.source, "remote");
  EXPECT_EQ(apply_sync_changes(f.owner, batch.source, batch.changes).to_json(),
            json({{"ok", true},
                  {"applied", 0},
                  {"received", 0},
                  {"refused", json::array()},
                  {"errors", json::array()}}));
}

TEST(SyncApply, MessagesNeedTheirConversationSyncedFirst) {
  ApplyFixture f;
  const PushBatch shorthand = read_push_body(
      json{{"message", {{"conversation_id", "7"}, {"content", "hi"}}}, {"source_device", {{"id", "dev-a"}}}});
  ASSERT_EQ(shorthand.changes.size(), 1u);
  EXPECT_EQ(shorthand.source, "dev-a");
  auto first = apply_sync_changes(f.owner, shorthand.source, shorthand.changes);
  ASSERT_EQ(first.errors.size(), 1u);
  EXPECT_EQ(first.errors[0]["error"],
            "message for remote conversation 7 that was never synced from this device");

  const json conversation = json::array({{{"table", "conversations"},
                                          {"op", "INSERT"},
                                          {"row_id", 7},
                                          {"data", R"({"title":"Trip","user_id":1})"}}});
  ASSERT_TRUE(apply_sync_changes(f.owner, "dev-a", conversation).ok());
  const auto local = db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-a", 7);
  ASSERT_TRUE(local);
  ASSERT_TRUE(apply_sync_changes(f.owner, shorthand.source, shorthand.changes).ok());
  EXPECT_EQ(
      query_text(*f.t.db, "SELECT content FROM messages WHERE conversation_id = " + std::to_string(*local)),
      "hi");
  // The conversation's re-logged change keeps the origin's id, so a third device maps it alike.
  EXPECT_EQ(query_text(*f.t.db,
                       "SELECT device_id || ' ' || json_extract(data, '$.id') FROM sync_log WHERE "
                       "table_name = 'conversations'"),
            "dev-a 7");
  // Another account holds no mapping of it and gets nothing written into this conversation.
  EXPECT_FALSE(apply_sync_changes(f.other, "dev-a", shorthand.changes).ok());
}

TEST(SyncApply, OnlyPreferenceKeysOfTheAccountAreWritten) {
  ApplyFixture f;
  const json changes = json::array({
      {{"table", "settings"}, {"data", {{"key", "jwt_secret"}, {"value", "x"}}}},
      {{"table", "settings"}, {"data", {{"key", "peer_token_dev-b"}, {"value", "x"}}}},
      {{"table", "settings"}, {"data", {{"key", "username"}, {"value", "x"}}}},
      {{"table", "settings"}, {"data", {{"key", "  "}}}},
      {{"table", "settings"}, {"data", {{"key", "chat_context_mode"}, {"value", "fast"}}}},
  });
  const SyncApplyOutcome outcome = apply_sync_changes(f.owner, "dev-a", changes);
  EXPECT_EQ(outcome.applied, 1);
  ASSERT_EQ(outcome.errors.size(), 4u);
  EXPECT_EQ(outcome.errors[0]["error"], "settings key 'jwt_secret' is protected and cannot be synced");
  EXPECT_EQ(outcome.errors[3]["error"], "settings change missing key");
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM settings WHERE value = 'x'"), 0);
  EXPECT_EQ(query_text(*f.t.db, "SELECT value FROM settings WHERE key = 'chat_context_mode'"), "fast");
}

TEST(SyncApply, AForgottenMemoryIsNotBroughtBackAndAForgetTravelsByItsHash) {
  ApplyFixture f;
  const json save = json::array({{{"table", "memory"},
                                  {"op", "UPSERT"},
                                  {"data", {{"key", "cat"}, {"value", "Tom"}, {"type", "facts"}}}}});
  ASSERT_TRUE(apply_sync_changes(f.owner, "dev-a", save).ok());
  ASSERT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM memory WHERE key = 'cat'"), 1);
  // The forget names the value by its hash alone, as a forget made on the peer does.
  const json forget = json::array({{{"table", "memory"},
                                    {"op", "DELETE"},
                                    {"data",
                                     {{"key", "cat"},
                                      {"value", ""},
                                      {"value_hash", db::hash_trimmed_text_sha256("Tom")},
                                      {"forgotten_at", "2026-05-01 12:00:00"}}}}});
  ASSERT_TRUE(apply_sync_changes(f.owner, "dev-a", forget).ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM memory WHERE key = 'cat'"), 0);
  EXPECT_GE(query_int(*f.t.db, "SELECT COUNT(*) FROM memory_tombstones WHERE key = 'cat'"), 1);
  // A stale copy from a device that was offline is refused, not an error.
  const json stale =
      json::array({{{"table", "memory"},
                    {"op", "UPSERT"},
                    {"data", {{"key", "cat"}, {"value", "Tom"}, {"updated_at", "2026-04-30 09:00:00"}}}}});
  const SyncApplyOutcome outcome = apply_sync_changes(f.owner, "dev-c", stale);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.refused.size(), 1u);
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM memory WHERE key = 'cat'"), 0);
}

TEST(SyncApply, ARelayedChangeIsAppliedOnceAndOurOwnNever) {
  ApplyFixture f;
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 3}, {"data", {{"title", "T"}}}}}))
                  .ok());
  const std::string conv = std::to_string(*db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-a", 3));
  const json relayed = json::array({{{"table", "messages"},
                                     {"origin_device", "dev-a"},
                                     {"origin_seq", 5},
                                     {"data", {{"conv_id", 3}, {"role", "user"}, {"content", "once"}}}}});
  const int64_t logged = query_int(*f.t.db, "SELECT COUNT(*) FROM sync_log");
  for (const char* via : {"dev-b", "dev-c", "dev-b"})
    EXPECT_TRUE(apply_sync_changes(f.owner, via, relayed).ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM messages WHERE conversation_id = " + conv), 1);
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM sync_log"), logged + 1);
  // A change that began on this device and came back through a peer changes nothing.
  const json ours =
      json::array({{{"table", "conversations"}, {"origin_device", "dev-here"}, {"data", {{"title", "X"}}}}});
  EXPECT_TRUE(apply_sync_changes(f.owner, "dev-b", ours).ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM conversations WHERE title = 'X'"), 0);
}

TEST(SyncApply, ADeleteNamesTheConversationWhereItBegan) {
  ApplyFixture f;
  const int64_t mine = *db::insert_conversation_row(*f.t.db, &f.t.owner, "began here");
  // The peer deleted its copy of our conversation: the delete names us and our id.
  const json deleted =
      json::array({{{"table", "conversations"},
                    {"op", "DELETE"},
                    {"row_id", 44},
                    {"data", {{"id", 44}, {"origin_device", "dev-here"}, {"origin_id", mine}}}}});
  EXPECT_TRUE(apply_sync_changes(f.owner, "dev-b", deleted).ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM conversations WHERE id = " + std::to_string(mine)), 0);
  // The same delete for another account's conversation of that id does nothing.
  const int64_t theirs = *db::insert_conversation_row(*f.t.db, &f.t.other, "theirs");
  const json foreign = json::array({{{"table", "conversations"},
                                     {"op", "DELETE"},
                                     {"data", {{"origin_device", "dev-here"}, {"origin_id", theirs}}}}});
  EXPECT_TRUE(apply_sync_changes(f.owner, "dev-b", foreign).ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM conversations WHERE id = " + std::to_string(theirs)), 1);
}

TEST(SyncApply, OperatorRowsGoOnlyIntoAMappedConversation) {
  ApplyFixture f;
  const int64_t someone_elses = *db::insert_conversation_row(*f.t.db, &f.t.other, "theirs");
  const json session = json::array(
      {{{"table", "operator_sessions"}, {"data", {{"id", "run-1"}, {"conversation_id", someone_elses}}}}});
  const SyncApplyOutcome outcome = apply_sync_changes(f.owner, "dev-a", session);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM operator_sessions"), 0);
}

}  // namespace
}  // namespace sivo::mesh
