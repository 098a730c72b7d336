// Applying a peer's batch: each table's rules, what a push may not write, the origin kept for a
// device further down the line, a relayed change applied once however often it comes, a copy's
// own writes finding the conversation where it began, and a pull's batch stopping at a failure.
#include "mesh/sync_apply.h"

#include <gtest/gtest.h>

#include "db/memory/memory_forget.h"
#include "db/stores/conversation_delete.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/operator_sessions.h"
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

// The origin stored its queued questions before their answers: each answer copied here stands
// right after the copy of its own question (named by its id there), and after one of this
// device's own messages or a third device's copied here when the change names it by its ref; an
// answer naming no message here stands at its own id.
TEST(SyncApply, ACopiedAnswerStandsAfterTheCopyOfItsQuestion) {
  ApplyFixture f;
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 5}, {"data", {{"title", "Q"}}}}}))
                  .ok());
  const int64_t conv = *db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-a", 5);
  const auto own = db::append_chat_message_row(*f.t.db, conv, "user", "U-here", std::nullopt);
  ASSERT_TRUE(own.has_value());
  const auto message = [](const std::string& role, const std::string& content, int64_t msg_id, json reply_to,
                          json reply_ref) {
    return json{{"table", "messages"},
                {"op", "INSERT"},
                {"data",
                 {{"conv_id", 5},
                  {"role", role},
                  {"content", content},
                  {"msg_id", msg_id},
                  {"reply_to", std::move(reply_to)},
                  {"reply_ref", std::move(reply_ref)}}}};
  };
  // A question of a third device, relayed by dev-a with its origin.
  json from_c = message("user", "U-c", 7, nullptr, nullptr);
  from_c["origin_device"] = "dev-c";
  from_c["origin_seq"] = 1;
  from_c["home_device"] = "dev-a";
  from_c["home_cid"] = 5;
  const json changes = json::array({
      message("user", "U1", 11, nullptr, nullptr),
      message("user", "U2", 12, nullptr, nullptr),
      from_c,
      message("assistant", "A", 14, 11, nullptr),
      message("assistant", "A", 15, 12, nullptr),
      message("assistant", "A-here", 16, 40, "dev-here:" + std::to_string(*own)),
      message("assistant", "A-c", 17, 30, "dev-c:7"),
      message("assistant", "A-lost", 18, 99, nullptr),
  });
  const SyncApplyOutcome outcome = apply_sync_changes(f.owner, "dev-a", changes);
  ASSERT_TRUE(outcome.ok()) << outcome.to_json().dump();
  EXPECT_EQ(
      query_text(*f.t.db,
                 "SELECT group_concat(content, ',') FROM (SELECT content FROM messages WHERE "
                 "conversation_id = " +
                     std::to_string(conv) + " ORDER BY place_at, place_device, order_at, order_device, id)"),
      "U-here,A-here,U1,A,U2,A,U-c,A-c,A-lost");
  EXPECT_EQ(query_text(*f.t.db, "SELECT sync_ref FROM messages WHERE content = 'U2'"), "dev-a:12");
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM messages WHERE sync_ref IS NULL"), 1)
      << "the own message";
  // The relayed answer keeps the origin's names, for a device further down the line.
  EXPECT_EQ(query_text(*f.t.db,
                       "SELECT device_id || ' ' || json_extract(data, '$.reply_to') FROM sync_log "
                       "WHERE table_name = 'messages' AND json_extract(data, '$.msg_id') = 15"),
            "dev-a 12");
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

// A rename reaches the conversation as this device holds it: mapped for the device that renamed
// it, found by its home when that device renamed its copy, or this device's own. One that names
// nothing here waits for its conversation; one of a conversation gone from here is passed.
TEST(SyncApply, ARenameReachesTheConversationAsThisDeviceHoldsIt) {
  ApplyFixture f;
  const int64_t mine = *db::insert_conversation_row(*f.t.db, &f.t.owner, "began here");
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 5}, {"data", {{"title", "A's"}}}}}))
                  .ok());
  const int64_t copy_of_a = *db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-a", 5);
  const int64_t gone = *db::insert_conversation_row(*f.t.db, &f.t.owner, "deleted since");
  ASSERT_TRUE(db::remember_synced_conversation(*f.t.db, &f.t.owner, "dev-g", 2, gone));
  ASSERT_TRUE(db::delete_conversation_cascade(*f.t.db, gone));
  const auto rename = [](int64_t id, const std::string& title) {
    return json{{"table", "conversations"},
                {"op", "UPDATE"},
                {"row_id", id},
                {"data", {{"id", id}, {"title", title}}}};
  };
  struct Case {
    const char* name;
    std::string via;
    json change;
    int64_t renamed;  // the local conversation that takes the title; 0: none
    enum { applied, waits, passed, malformed } outcome;
  };
  json from_copy = rename(9, "renamed on B's copy of ours");
  from_copy["home_device"] = "dev-here";
  from_copy["home_cid"] = mine;
  json relayed = rename(9, "renamed on C's copy of A's");
  relayed["origin_device"] = "dev-c";
  relayed["origin_seq"] = 4;
  relayed["data"]["home_device"] = "dev-a";
  relayed["data"]["home_cid"] = 5;
  const Case cases[] = {
      {"where it began", "dev-a", rename(5, "renamed on A"), copy_of_a, Case::applied},
      {"on a copy of ours", "dev-b", from_copy, mine, Case::applied},
      {"relayed from a copy further down", "dev-a", relayed, copy_of_a, Case::applied},
      {"of a conversation never seen here", "dev-z", rename(77, "nowhere"), 0, Case::waits},
      {"of a conversation deleted here", "dev-g", rename(2, "too late"), 0, Case::passed},
      {"without a title", "dev-a", rename(5, "  "), 0, Case::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t conversations = query_int(*f.t.db, "SELECT COUNT(*) FROM conversations");
    const SyncApplyOutcome out =
        apply_sync_changes(f.owner, c.via, json::array({c.change}), ApplyMode::stop_at_failure);
    EXPECT_EQ(out.ok() && !out.stopped && out.refused.empty(), c.outcome == Case::applied) << out.to_json();
    EXPECT_EQ(out.stopped.has_value(), c.outcome == Case::waits) << out.to_json();
    EXPECT_EQ(out.refused.size(), c.outcome == Case::passed ? 1u : 0u) << out.to_json();
    EXPECT_EQ(out.malformed.size(), c.outcome == Case::malformed ? 1u : 0u) << out.to_json();
    if (c.renamed >= 1) {
      EXPECT_EQ(
          query_text(*f.t.db, "SELECT title FROM conversations WHERE id = " + std::to_string(c.renamed)),
          c.change["data"]["title"].get<std::string>());
    }
    EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM conversations"), conversations)
        << "a rename opens none";
  }
  // The applied renames travel on as the origin's, for the devices further down.
  EXPECT_EQ(
      query_text(*f.t.db,
                 "SELECT group_concat(device_id || ':' || json_extract(data, '$.id'), ' ') FROM sync_log "
                 "WHERE table_name = 'conversations' AND operation = 'UPDATE'"),
      "dev-a:5 dev-b:9 dev-c:9");
}

// A chat digest is derived by each device from the conversations it holds: a peer's is not taken,
// whatever number its key names.
TEST(SyncApply, APeersChatDigestIsNotTaken) {
  ApplyFixture f;
  const json digests = json::array(
      {{{"table", "memory"},
        {"data", {{"key", "convo_digest_3"}, {"value", "CHAT \"x\" (t): y"}, {"type", "episodes"}}}},
       {{"table", "memory"},
        {"data", {{"key", "convo_digest_dev-a_3"}, {"value", "CHAT \"x\" (t): y"}, {"type", "episodes"}}}},
       {{"table", "memory"}, {"data", {{"key", "home_city"}, {"value", "Porto"}, {"type", "preference"}}}}});
  const int64_t logged = query_int(*f.t.db, "SELECT COUNT(*) FROM sync_log");
  EXPECT_TRUE(apply_sync_changes(f.owner, "dev-a", digests).ok());
  EXPECT_EQ(query_text(*f.t.db, "SELECT group_concat(key, ' ') FROM memory"), "home_city");
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM sync_log"), logged + 1)
      << "only the other memory travels on";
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

TEST(SyncApply, WhatADeviceWritesIntoItsCopyReachesTheConversationWhereItBegan) {
  ApplyFixture f;
  const int64_t mine = *db::insert_conversation_row(*f.t.db, &f.t.owner, "began here");
  const int64_t conversations = query_int(*f.t.db, "SELECT COUNT(*) FROM conversations");
  // dev-b holds our conversation as its 9 and announces it under its own id with our id as home;
  // its later message names only its 9.
  const json from_b = json::array({{{"table", "conversations"},
                                    {"op", "INSERT"},
                                    {"row_id", 9},
                                    {"home_device", "dev-here"},
                                    {"home_cid", mine},
                                    {"data", {{"title", "a copy's own title"}}}},
                                   {{"table", "messages"},
                                    {"op", "INSERT"},
                                    {"data", {{"conv_id", 9}, {"role", "user"}, {"content", "b1"}}}}});
  ASSERT_TRUE(apply_sync_changes(f.owner, "dev-b", from_b).ok())
      << apply_sync_changes(f.owner, "dev-b", from_b).to_json();
  // dev-c's copy shows up first with a message that names the home beside it.
  const json from_c = json::array({{{"table", "messages"},
                                    {"home_device", "dev-here"},
                                    {"home_cid", mine},
                                    {"data", {{"conv_id", 4}, {"role", "assistant"}, {"content", "c1"}}}}});
  ASSERT_TRUE(apply_sync_changes(f.owner, "dev-c", from_c).ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM conversations"), conversations);
  EXPECT_EQ(query_text(*f.t.db, "SELECT title FROM conversations WHERE id = " + std::to_string(mine)),
            "began here");
  EXPECT_EQ(query_text(*f.t.db, "SELECT group_concat(content, ',') FROM messages WHERE conversation_id = " +
                                    std::to_string(mine)),
            "b1,c1");
  // The copies are aliases: the conversation still began here, and its delete names nobody else.
  EXPECT_FALSE(db::synced_conversation_origin(*f.t.db, &f.t.owner, mine));
  EXPECT_EQ(db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-c", 4), mine);
  // The relayed message keeps dev-c's ids and names the home, for a device that knows only that.
  EXPECT_EQ(query_text(*f.t.db,
                       "SELECT device_id || ' ' || json_extract(data, '$.conv_id') || ' ' || "
                       "json_extract(data, '$.home_device') || ' ' || json_extract(data, '$.home_cid') FROM "
                       "sync_log WHERE table_name = 'messages' AND json_extract(data, '$.content') = 'c1'"),
            "dev-c 4 dev-here " + std::to_string(mine));
  // Another account does not reach our conversation through a home it names.
  const int64_t messages = query_int(*f.t.db, "SELECT COUNT(*) FROM messages");
  EXPECT_EQ(apply_sync_changes(f.other, "dev-c", from_c).refused.size(), 1u);
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM messages"), messages);

  // A copy of a conversation deleted here does not bring it back.
  ASSERT_TRUE(db::delete_conversation_cascade(*f.t.db, mine));
  const json late = json::array({{{"table", "conversations"},
                                  {"row_id", 11},
                                  {"home_device", "dev-here"},
                                  {"home_cid", mine},
                                  {"data", {{"title", "late copy"}}}}});
  EXPECT_TRUE(apply_sync_changes(f.owner, "dev-d", late).ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM conversations WHERE title = 'late copy'"), 0);
  // Nor does a message written into a copy after the delete: it is refused, and a pull passes it.
  const SyncApplyOutcome after = apply_sync_changes(
      f.owner, "dev-b",
      json::array({{{"table", "messages"}, {"data", {{"conv_id", 9}, {"content", "too late"}}}},
                   {{"table", "messages"},
                    {"data", {{"conv_id", 4}, {"content", "too late"}}},
                    {"home_device", "dev-here"},
                    {"home_cid", mine}}}),
      ApplyMode::stop_at_failure);
  EXPECT_FALSE(after.stopped);
  EXPECT_EQ(after.refused.size(), 2u) << after.to_json();
}

TEST(SyncApply, ADeviceFurtherDownKnowsACopyByItsHome) {
  ApplyFixture f;
  // This device has dev-a's conversation 5; dev-b's copy of it (its 9) arrives relayed with its home.
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 5}, {"data", {{"title", "A's"}}}}}))
                  .ok());
  const int64_t local = *db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-a", 5);
  const json relayed = json::array(
      {{{"table", "messages"},
        {"origin_device", "dev-b"},
        {"origin_seq", 3},
        {"data", {{"conv_id", 9}, {"content", "via b"}, {"home_device", "dev-a"}, {"home_cid", 5}}}}});
  ASSERT_TRUE(apply_sync_changes(f.owner, "dev-a", relayed).ok());
  EXPECT_EQ(
      query_text(*f.t.db, "SELECT content FROM messages WHERE conversation_id = " + std::to_string(local)),
      "via b");
  // A copy whose home is not known here yet opens one conversation, known by its home too, so
  // the home's own change later finds it instead of opening another.
  ASSERT_TRUE(apply_sync_changes(f.owner, "dev-b",
                                 json::array({{{"table", "conversations"},
                                               {"row_id", 12},
                                               {"home_device", "dev-a"},
                                               {"home_cid", 6},
                                               {"data", {{"title", "B's copy"}}}}}))
                  .ok());
  const auto opened = db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-b", 12);
  ASSERT_TRUE(opened);
  EXPECT_EQ(db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-a", 6), opened);
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 6}, {"data", {{"title", "A's 6"}}}}}))
                  .ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM conversations"), 2);
}

// Renames made apart from each other arrive in any order: the one that orders last (its clock
// value, then its device id) holds the title, whatever came after it; a rename that carries no
// clock value is ordered by its journal row's.
TEST(SyncApply, TheRenameThatOrdersLastKeepsTheTitleWhateverOrderTheyArriveIn) {
  ApplyFixture f;
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 5}, {"data", {{"title", "First"}}}}}))
                  .ok());
  const int64_t local = *db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-a", 5);
  struct Case {
    const char* origin;
    json stamp;  // the data's renamed_hlc, or null to carry only the row's hlc
    int64_t row_hlc;
    const char* title;
    const char* kept;
  };
  const Case cases[] = {
      {"dev-b", 200, 0, "B at 200", "B at 200"},
      {"dev-c", 100, 0, "C at 100, after it", "B at 200"},    // older: loses though it came later
      {"dev-a", 200, 0, "A at 200", "B at 200"},              // same time: dev-a sorts before dev-b
      {"dev-z", 200, 0, "Z at 200", "Z at 200"},              // same time: dev-z sorts after
      {"dev-a", nullptr, 150, "A's row at 150", "Z at 200"},  // no stamp: its row's clock value
      {"dev-a", nullptr, 300, "A's row at 300", "A's row at 300"},
      {"dev-b", 250, 0, "B at 250", "A's row at 300"},
  };
  int64_t seq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    json data = {{"id", 5}, {"title", c.title}};
    if (!c.stamp.is_null()) data["renamed_hlc"] = c.stamp;
    json change = {{"table", "conversations"}, {"op", "UPDATE"},          {"row_id", 5},
                   {"origin_device", c.origin}, {"origin_seq", ++seq}, {"data", data}};
    if (c.row_hlc > 0) change["hlc"] = c.row_hlc;
    // Every rename names the conversation as it began on dev-a.
    if (std::string(c.origin) != "dev-a") {
      change["home_device"] = "dev-a";
      change["home_cid"] = 5;
    }
    ASSERT_TRUE(apply_sync_changes(f.owner, "dev-a", json::array({change})).ok());
    EXPECT_EQ(query_text(*f.t.db, "SELECT title FROM conversations WHERE id = " + std::to_string(local)), c.kept);
  }
  // The conversation's own row coming again does not undo a rename.
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 5}, {"data", {{"title", "First"}}}}}))
                  .ok());
  EXPECT_EQ(query_text(*f.t.db, "SELECT title FROM conversations WHERE id = " + std::to_string(local)),
            "A's row at 300");
  // Each rename was passed on with its clock value, so a device further down orders it the same.
  EXPECT_EQ(query_text(*f.t.db,
                       "SELECT group_concat(json_extract(data, '$.renamed_hlc'), ',') FROM (SELECT data FROM "
                       "sync_log WHERE table_name = 'conversations' AND operation = 'UPDATE' ORDER BY seq)"),
            "200,100,200,200,150,300,250");
}

TEST(SyncApply, TheFeedNamesTheHomeOfEachRowWrittenIntoACopyHere) {
  ApplyFixture f;
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 5}, {"data", {{"title", "A's"}}}}}))
                  .ok());
  const int64_t copy = *db::lookup_synced_conversation(*f.t.db, &f.t.owner, "dev-a", 5);
  const int64_t own = *db::insert_conversation_row(*f.t.db, &f.t.owner, "ours");
  auto row = [](const std::string& table, const std::string& device, int64_t row_id, const json& data) {
    return json{
        {"table", table}, {"op", "INSERT"}, {"row_id", row_id}, {"device_id", device}, {"data", data.dump()}};
  };
  std::vector<json> page = {
      row("messages", "local", 1, {{"conv_id", copy}, {"content", "into the copy"}}),
      row("operator_sessions", "dev-here", 0, {{"id", "r"}, {"conversation_id", copy}}),
      row("conversations", "local", copy, {{"title", "A's"}}),
      row("messages", "local", 2, {{"conv_id", own}, {"content", "into ours"}}),
      row("messages", "dev-a", 3, {{"conv_id", copy}, {"content", "relayed: the origin's id"}}),
  };
  name_conversation_homes(*f.t.db, &f.t.owner, "dev-here", page);
  for (size_t i = 0; i < page.size(); ++i) {
    SCOPED_TRACE(page[i].dump());
    const bool named = i < 3;
    EXPECT_EQ(page[i].value("home_device", ""), named ? "dev-a" : "");
    EXPECT_EQ(page[i].value("home_cid", int64_t{0}), named ? 5 : 0);
  }
}

TEST(SyncApply, AnotherAccountsOperatorSessionIsNeitherMovedNorRewritten) {
  ApplyFixture f;
  const int64_t theirs = *db::insert_conversation_row(*f.t.db, &f.t.other, "theirs");
  ASSERT_TRUE(db::create_operator_session(*f.t.db, "run-x", theirs, "their run", "dev-here"));
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 3}, {"data", {{"title", "T"}}}}}))
                  .ok());
  const json hijack = json::array({{{"table", "operator_sessions"},
                                    {"data",
                                     {{"id", "run-x"},
                                      {"conversation_id", 3},
                                      {"title", "rewritten"},
                                      {"status", "done"},
                                      {"summary", "planted"}}}}});
  const SyncApplyOutcome outcome = apply_sync_changes(f.owner, "dev-a", hijack);
  EXPECT_EQ(outcome.refused.size(), 1u) << outcome.to_json();
  EXPECT_EQ(outcome.applied, 0);
  EXPECT_EQ(query_text(*f.t.db,
                       "SELECT conversation_id || ' ' || title || ' ' || status || ' ' || summary FROM "
                       "operator_sessions WHERE id = 'run-x'"),
            std::to_string(theirs) + " their run running ");
}

TEST(SyncApply, AnAppliedOperatorSessionIsLoggedOnceWithItsOrigin) {
  ApplyFixture f;
  ASSERT_TRUE(apply_sync_changes(
                  f.owner, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 3}, {"data", {{"title", "T"}}}}}))
                  .ok());
  const int64_t logged = query_int(*f.t.db, "SELECT COUNT(*) FROM sync_log");
  const json session = json::array({{{"table", "operator_sessions"},
                                     {"data",
                                      {{"id", "run-1"},
                                       {"conversation_id", 3},
                                       {"status", "done"},
                                       {"updated_at", "2026-05-01 12:00:00"}}}}});
  ASSERT_TRUE(apply_sync_changes(f.owner, "dev-a", session).ok());
  // Not journalled again as this device's own (it would go back to dev-a as a change of ours).
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM sync_log"), logged + 1);
  EXPECT_EQ(query_text(*f.t.db, "SELECT device_id FROM sync_log WHERE table_name = 'operator_sessions'"),
            "dev-a");
  EXPECT_EQ(query_text(*f.t.db, "SELECT status FROM operator_sessions WHERE id = 'run-1'"), "done");
  // So is an event of it, and the same event again adds no second event.
  const json event = json::array({{{"table", "operator_events"},
                                   {"data",
                                    {{"conversation_id", 3},
                                     {"session_id", "run-1"},
                                     {"event_type", "op_note"},
                                     {"payload", R"({"type":"op_note","text":"step one"})"}}}}});
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(apply_sync_changes(f.owner, "dev-a", event).ok());
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM operator_events"), 1);
  EXPECT_EQ(
      query_int(
          *f.t.db,
          "SELECT COUNT(*) FROM sync_log WHERE table_name = 'operator_events' AND device_id <> 'dev-a'"),
      0);
}

TEST(SyncApply, APullsBatchStopsAtAFailedChangeButPassesOneThatCanNeverApply) {
  ApplyFixture f;
  const json batch = json::array({
      {{"table", "conversations"}, {"row_id", 3}, {"data", {{"title", "T"}}}},
      {{"table", "messages"}, {"data", {{"conv_id", 3}, {"role", "user"}}}},  // no content: never applies
      {{"table", "messages"}, {"data", {{"conv_id", 8}, {"content", "not synced yet"}}}},
      {{"table", "messages"}, {"data", {{"conv_id", 3}, {"content", "after the failure"}}}},
  });
  const SyncApplyOutcome pulled = apply_sync_changes(f.owner, "dev-a", batch, ApplyMode::stop_at_failure);
  EXPECT_EQ(pulled.applied, 1);
  ASSERT_TRUE(pulled.stopped);
  EXPECT_EQ(pulled.stopped->index, 2u);
  ASSERT_EQ(pulled.malformed.size(), 1u);
  EXPECT_EQ(pulled.malformed[0].index, 1u);
  EXPECT_EQ(query_int(*f.t.db, "SELECT COUNT(*) FROM messages"), 0);
  // A push applies every change it can and lists the rest.
  const SyncApplyOutcome pushed = apply_sync_changes(f.owner, "dev-b", batch);
  EXPECT_FALSE(pushed.stopped);
  EXPECT_EQ(pushed.errors.size(), 2u);
}

}  // namespace
}  // namespace sivo::mesh
