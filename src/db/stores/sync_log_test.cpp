// The sync log's read side and what it lets in: one account's rows per page, settings only of the
// syncable preference keys, the origin of a relayed change, the key lookup of the socket's conflict
// check, and the tombstone check of a memory that comes back from a peer.
#include "db/stores/sync_log.h"

#include <gtest/gtest.h>

#include "db/memory/memory_forget.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/conversations.h"
#include "db/stores/sync_conversation_map.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::TwoAccountDb;

std::vector<int64_t> seqs_of(const std::vector<nlohmann::json>& page) {
  std::vector<int64_t> out;
  for (const auto& change : page) out.push_back(change["seq"].get<int64_t>());
  return out;
}

TEST(SyncLogFeed, APageHoldsOnlyItsAccountsRows) {
  TwoAccountDb t;
  ASSERT_TRUE(insert_conversation_row(*t.db, &t.owner, "mine"));
  ASSERT_TRUE(insert_conversation_row(*t.db, &t.other, "theirs"));
  ManualClock clock;
  ASSERT_TRUE(
      append_sync_log(*t.db, clock, t.other.account_id, "conversations", 9, "DELETE", "{\"id\":9}", "d"));
  auto mine = read_sync_log_page(*t.db, t.owner.account_id, 0);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_NE((*mine)[0]["data"].get<std::string>().find("mine"), std::string::npos);
  auto theirs = read_sync_log_page(*t.db, t.other.account_id, 0);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 2u);
  EXPECT_EQ(max_sync_log_seq(*t.db, t.owner.account_id).value_or(-1), (*mine)[0]["seq"].get<int64_t>());
  // A change that began here names its own seq as its origin.
  EXPECT_EQ((*mine)[0]["origin_seq"], (*mine)[0]["seq"]);
}

TEST(SyncLogFeed, PagesHoldFiveHundredRowsInSeqOrder) {
  TwoAccountDb t;
  {
    auto writer = t.db->lock_database_connection();
    testing::exec_ok(
        writer.get(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) INSERT INTO "
        "sync_log (table_name, row_id, operation, data) SELECT 'messages', i, 'INSERT', '{}' FROM n");
  }
  const int64_t owner = t.owner.account_id;
  auto first = read_sync_log_page(*t.db, owner, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 500u);
  EXPECT_EQ(seqs_of(*first).front(), 1);
  EXPECT_EQ(seqs_of(*first).back(), 500);
  EXPECT_EQ(seqs_of(read_sync_log_page(*t.db, owner, 1199).value()), std::vector<int64_t>{1200});
  EXPECT_TRUE(read_sync_log_page(*t.db, owner, 1200).value().empty());
  EXPECT_EQ(oldest_sync_log_seq(*t.db).value_or(-1), 1);
}

TEST(SyncLogFeed, OnlySyncablePreferenceKeysAreLogged) {
  TwoAccountDb t;
  ManualClock clock;
  for (const char* key : {"jwt_secret", "token_version", "discovery_token", "peer_token_x", "public_endpoint",
                          "security_events", "domain_settings", "provider_keys", ""})
    ASSERT_TRUE(append_sync_log(*t.db, clock, 1, "settings", 0, "UPSERT",
                                nlohmann::json{{"key", key}, {"value", "s3cret"}}.dump(), "d"));
  EXPECT_EQ(testing::query_int(*t.db, "SELECT COUNT(*) FROM sync_log"), 0);
  ASSERT_TRUE(append_sync_log(*t.db, clock, 1, "settings", 0, "UPSERT",
                              nlohmann::json{{"key", "chat_context_mode"}, {"value", "fast"}}.dump(), "d"));
  EXPECT_EQ(testing::query_int(*t.db, "SELECT COUNT(*) FROM sync_log"), 1);
}

TEST(SyncLogFeed, AChangeIsKnownByItsOriginDeviceAndSeq) {
  TwoAccountDb t;
  ManualClock clock;
  ASSERT_TRUE(append_sync_log(*t.db, clock, 1, "messages", 0, "INSERT", "{}", "dev-a", 41));
  EXPECT_TRUE(sync_change_already_here(*t.db, 1, "dev-a", 41));
  EXPECT_FALSE(sync_change_already_here(*t.db, 1, "dev-a", 42));
  EXPECT_FALSE(sync_change_already_here(*t.db, 1, "dev-b", 41));
  EXPECT_FALSE(sync_change_already_here(*t.db, t.other.account_id, "dev-a", 41));
  EXPECT_FALSE(sync_change_already_here(*t.db, 1, "dev-a", 0));
}

TEST(SyncLogFeed, TheKeyLookupMatchesTheKeyExactly) {
  TwoAccountDb t;
  for (const auto& [key, hlc] :
       std::vector<std::pair<std::string, int64_t>>{{"a_b", 10}, {"axb", 50}, {"100%", 7}})
    ASSERT_TRUE(
        append_sync_log_at(*t.db, 1, "memory", 0, "SYNC", nlohmann::json{{"key", key}}.dump(), "d", hlc));
  ASSERT_TRUE(append_sync_log_at(*t.db, 1, "memory", 0, "SYNC", "not json", "d", 99));
  EXPECT_EQ(latest_hlc_for_key(*t.db, 1, "memory", "a_b"), 10);
  EXPECT_EQ(latest_hlc_for_key(*t.db, 1, "memory", "100%"), 7);
  EXPECT_EQ(latest_hlc_for_key(*t.db, 1, "memory", "%"), 0);
  EXPECT_EQ(latest_hlc_for_key(*t.db, 1, "settings", "a_b"), 0);
  EXPECT_EQ(latest_hlc_for_key(*t.db, t.other.account_id, "memory", "axb"), 0);
}

class ForgetCheck : public ::testing::Test {
 protected:
  void forget(const RequestContext& ctx, const std::string& key, const std::string& value,
              const std::string& at) {
    auto writer = t.db->lock_database_connection();
    auto stmt =
        Statement::prepare(writer.get(),
                           "INSERT INTO memory_tombstones (user_id, key, value_hash, forgotten_at) VALUES "
                           "(?1, ?2, ?3, ?4)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, ctx.account_id).bind(2, std::string_view(key)).bind(3, hash_trimmed_text_sha256(value));
    stmt->bind(4, std::string_view(at));
    ASSERT_TRUE(stmt->run());
  }
  int64_t tombstones() { return testing::query_int(*t.db, "SELECT COUNT(*) FROM memory_tombstones"); }
  TwoAccountDb t;
};

TEST_F(ForgetCheck, ACopyWrittenBeforeTheForgetStaysForgotten) {
  forget(t.owner, "cat", "Tom", "2026-05-01 12:00:00");
  struct Case {
    std::optional<std::string> key;
    std::string value;
    std::optional<std::string> written;
    bool refused;
  };
  const Case kCases[] = {
      {"cat", "other text", "2026-05-01 11:59:59", true},
      {"cat", "other text", "2026-05-01 12:00:00", true},  // exactly at the forget
      {"dog", "  Tom \n", "2026-04-01 00:00:00", true},    // same value, by its hash
      {"cat", "x", std::nullopt, true},
      {"cat", "x", "   ", true},
      {"dog", "Jerry", "2026-01-01 00:00:00", false},  // nothing of it was forgotten
  };
  for (const Case& c : kCases) {
    const auto refusal = memory_forget_refuses(*t.db, &t.owner, c.key, c.value, c.written);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.value;
  }
  EXPECT_EQ(
      memory_forget_refuses(*t.db, &t.owner, "cat", "x", "2026-05-01 11:00:00"),
      "this was forgotten on 2026-05-01 12:00:00; a copy written 2026-05-01 11:00:00 is not brought back");
  EXPECT_EQ(
      memory_forget_refuses(*t.db, &t.owner, "cat", "x", std::nullopt),
      "this was forgotten on 2026-05-01 12:00:00; a copy written at an unstated time is not brought back");
  EXPECT_EQ(tombstones(), 1);
}

TEST_F(ForgetCheck, ANewerCopyIsLetInAndClearsTheTombstone) {
  forget(t.owner, "cat", "Tom", "2026-05-01 12:00:00");
  // Compared as text: "T" sorts after the blank of the stored form.
  EXPECT_EQ(memory_forget_refuses(*t.db, &t.owner, "cat", "Tom", "2026-05-01T01:00:00"), std::nullopt);
  EXPECT_EQ(tombstones(), 0);
}

TEST_F(ForgetCheck, AnotherAccountsForgetNeverRefusesACopy) {
  forget(t.other, "cat", "Tom", "2026-05-01 12:00:00");
  EXPECT_EQ(memory_forget_refuses(*t.db, &t.owner, "cat", "Tom", "2026-01-01 00:00:00"), std::nullopt);
  EXPECT_EQ(tombstones(), 1);
}

TEST(SyncConversationMap, ALocalConversationKnowsWhereItBegan) {
  TwoAccountDb t;
  ASSERT_TRUE(remember_synced_conversation(*t.db, &t.owner, "dev_a", 12, 7));
  EXPECT_EQ(lookup_synced_conversation(*t.db, &t.owner, "dev_a", 12), 7);
  EXPECT_EQ(lookup_synced_conversation(*t.db, &t.other, "dev_a", 12), std::nullopt);
  EXPECT_EQ(lookup_synced_conversation(*t.db, &t.owner, "dev_a", 0), std::nullopt);
  const auto origin = synced_conversation_origin(*t.db, &t.owner, 7);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->first, "dev_a");  // split at the last underscore
  EXPECT_EQ(origin->second, 12);
  EXPECT_EQ(synced_conversation_origin(*t.db, &t.owner, 8), std::nullopt);
}

}  // namespace
}  // namespace sivo::db
