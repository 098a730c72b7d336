// The memory upkeep checks on a real database: three quiet checks before a run, a new chat message
// puts it off, unpinned memories whose lease ran out go with their vectors, pinned ones stay, and
// a run comes at most once an hour.
#include "background/memory_upkeep.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "db/statement.h"
#include "db/testing/db_fixtures.h"

namespace sivo::background {
namespace {

using namespace std::chrono_literals;

struct MemoryUpkeepFixture : db::testing::FreshDbTest {
  MemoryUpkeepFixture() { exec("INSERT INTO users (id, username) VALUES (1, 'owner')"); }
  void exec(const std::string& sql) {
    auto writer = db_->lock_database_connection();
    ASSERT_TRUE(db::exec_batch(writer.get(), sql).has_value()) << sql;
  }
  int64_t count(const std::string& sql) { return db::testing::query_int(*db_, sql); }
};

TEST_F(MemoryUpkeepFixture, ExpiredUnpinnedMemoriesGoAfterThreeQuietChecksAtMostHourly) {
  log::Capture captured;
  exec(
      "INSERT INTO memory (id, user_id, key, value, type, pinned, ttl_at) VALUES "
      "(1, 1, 'a', 'old fact', 'facts', 0, datetime('now', '-1 day')),"
      "(2, 1, 'b', 'pinned fact', 'facts', 1, datetime('now', '-1 day')),"
      "(3, 1, 'c', 'live fact', 'facts', 0, datetime('now', '+1 day')),"
      "(4, 1, 'd', 'wifi password hunter22xyz', 'facts', 0, datetime('now', '-2 day'));"
      "INSERT INTO memory_embeddings (memory_id, user_id, model_id, dim, norm, embedding, text_hash) VALUES "
      "(1, 1, 'm', 384, 1.0, x'00', 'h');");
  MemoryUpkeepGate gate;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  auto check = [&] {
    now += kMemoryUpkeepCheckGap;
    return memory_upkeep_check(gate, *db_, 1, now);
  };
  // The first check only learns the newest message; a new message starts the count again.
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  exec(
      "INSERT INTO conversations (id, user_id, title) VALUES (1, 1, 't'); INSERT INTO messages "
      "(conversation_id, "
      "role, content) VALUES (1, 'user', 'hi')");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(check()) << i;
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory"), 4);
  EXPECT_TRUE(check());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE id IN (2, 3)"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory"), 2);
  // Each line ends with the memory's first 80 characters, a secret in them masked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings"), 0);
  EXPECT_TRUE(captured.contains("[Sivo] Librarian let go of memory 1 (facts, lease ran out "));
  EXPECT_TRUE(captured.contains("last used never): old fact"));
  EXPECT_TRUE(captured.contains("[Sivo] Librarian let go of memory 4 (facts, lease ran out "));
  EXPECT_FALSE(captured.contains("hunter22xyz")) << "a password stays out of the log";
  EXPECT_TRUE(captured.contains("[Sivo] Librarian let go of 2 memories whose lease had run out"));
  // Within the hour nothing runs again; after it, the next quiet check does.
  exec("UPDATE memory SET ttl_at = datetime('now', '-1 day') WHERE id = 3");
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(check()) << i;
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE id = 3"), 1);
  EXPECT_TRUE(check());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE id = 3"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE id = 2"), 1) << "a pinned memory outlives its lease";
}

// Of the memories whose lease ran out, the person's own facts (keys beginning user_ or favorite_)
// and those recalled within the last month stay; the others go.
TEST_F(MemoryUpkeepFixture, AnExpiredLeaseSparesThePersonsFactsAndWhatWasRecalledThisMonth) {
  struct Row {
    const char* key;
    const char* last_recalled;  // SQL for last_recalled_at
    bool stays;
  };
  const Row rows[] = {
      {"plain", "NULL", false},
      {"user_name", "NULL", true},
      {"  favorite_colour", "NULL", true},
      {"username_x", "NULL", false},
      {"recalled_30", "datetime('now', '-30 days')", true},
      {"recalled_31", "datetime('now', '-31 days', '-1 hour')", false},
  };
  int id = 0;
  for (const Row& r : rows)
    exec("INSERT INTO memory (id, user_id, key, value, type, pinned, ttl_at, last_recalled_at) VALUES (" +
         std::to_string(++id) + ", 1, '" + r.key + "', 'v', 'facts', 0, datetime('now', '-1 day'), " +
         r.last_recalled + ")");
  // The line names each memory's type as the store reads it: an old alias is its canonical type.
  exec("INSERT INTO memory (id, user_id, key, value, type, pinned, ttl_at) VALUES (" + std::to_string(++id) +
       ", 1, 'aliased', 'v', 'Episode', 0, datetime('now', '-2 day'))");
  log::Capture captured;
  EXPECT_EQ(let_go_of_expired_memories(*db_, 1), 4);
  EXPECT_TRUE(captured.contains("[Sivo] Librarian let go of memory " + std::to_string(id) + " (episodes, "));
  EXPECT_TRUE(captured.contains("[Sivo] Librarian let go of 4 memories whose lease had run out"));
  for (const Row& r : rows)
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM memory WHERE key = '") + r.key + "'"), r.stays ? 1 : 0)
        << r.key;
}

TEST_F(MemoryUpkeepFixture, AQuietRunJudgesTheInboxAndFilesTheOwnersMemories) {
  log::Capture captured;
  exec(
      "INSERT INTO memory_inbox (user_id, source, content) VALUES (1, 'user', 'my sister lives in Leeds now'), "
      "(1, 'operator', 'ok');"
      "INSERT INTO users (id, username) VALUES (2, 'other');"
      "INSERT INTO memory (user_id, key, value, type) VALUES (1, 'user_city', 'Leeds', 'facts'), "
      "(2, 'user_pet', 'a dog', 'facts');");
  MapEnv env;
  // No judge and no main lane: the fixed rules judge, durable entries are filed without a model.
  memory::LibrarianServices librarian{*db_, nullptr, &env};
  MemoryUpkeepGate gate;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  bool ran = false;
  for (int i = 0; i < 4; ++i) {
    now += kMemoryUpkeepCheckGap;
    ran = memory_upkeep_check(gate, *db_, 1, now, &librarian);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_inbox WHERE status = 'pending'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE user_id = 1 AND section_id IS NULL"), 1)
      << "the kept item waits for the model; the durable entry is filed";
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE user_id = 2 AND section_id IS NULL"), 1)
      << "another account's entries are not the owner's librarian's";
  EXPECT_TRUE(captured.contains("[Sivo] Librarian judged 2 new memories while the app was idle: kept 1, dropped 1"));
}

}  // namespace
}  // namespace sivo::background
