#include "db/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.h"
#include "db/sync_applying.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using namespace testing;  // the folder's test helpers

constexpr std::string_view kPoisonedLine = "Database mutex was poisoned; recovering SQLite connection";

sqlite3* writer_handle(Database& db) { return db.lock_database_connection().get(); }

// True once the thread is asleep in the kernel (for these tests: blocked on a mutex).
bool thread_is_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'S';
}

TEST(DatabaseOpen, InMemoryHasNoPoolAndReadsUseTheWriter) {
  auto db = open_or_die(std::string(kInMemoryPath));
  EXPECT_TRUE(db->is_in_memory());
  EXPECT_EQ(db->read_pool_size(), 0u);
  sqlite3* writer = writer_handle(*db);
  {
    auto w = db->lock_database_connection();
    exec_ok(w.get(), "INSERT INTO settings (user_id, key, value) VALUES (1, 'k', 'v')");
  }
  auto reader = db->lock_read_connection();
  EXPECT_EQ(reader.get(), writer);
  EXPECT_EQ(query_text(reader.get(), "SELECT value FROM settings WHERE key = 'k'"), "v");
}

TEST(DatabaseOpen, MissingFolderIsAnOpenError) {
  TempDir dir;
  auto db = Database::open(dir.file("no/such/folder/sivora.db"));
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().message.starts_with("DB open error: ")) << db.error().message;
  EXPECT_GT(db.error().message.size(), std::string("DB open error: ").size());
}

TEST(DatabaseOpen, NewFileAndItsLogArePrivate) {
  TempDir dir;
  const std::string path = dir.file("sivora.db");
  auto db = open_or_die(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0) << "the file should be in write-ahead-log mode";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(query_text(writer_handle(*db), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(writer_handle(*db), "PRAGMA foreign_keys"), 1);
}

TEST(DatabaseOpen, FileHasATwoConnectionReadPoolThatSeesCommittedWrites) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  EXPECT_FALSE(db->is_in_memory());
  ASSERT_EQ(db->read_pool_size(), 2u);
  {
    auto w = db->lock_database_connection();
    exec_ok(w.get(), "INSERT INTO settings (user_id, key, value) VALUES (1, 'k', 'v')");
  }
  auto reader = db->lock_read_connection();
  EXPECT_NE(reader.get(), writer_handle(*db));
  EXPECT_EQ(query_text(reader.get(), "SELECT value FROM settings WHERE key = 'k'"), "v");
  EXPECT_TRUE(sqlite3_db_readonly(reader.get(), "main"));
}

TEST(DatabaseLocks, WithOnePoolConnectionHeldTheNextReaderGetsTheOther) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  sqlite3* writer = writer_handle(*db);
  auto first = db->lock_read_connection();
  auto second = db->lock_read_connection();  // would block forever if it waited for `first`
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first.get(), writer);
  EXPECT_NE(second.get(), writer);
}

TEST(DatabaseLocks, WithBothPoolConnectionsHeldAReaderWaitsForItsOwnChoice) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  sqlite3* writer = writer_handle(*db);
  // Both were free when `first` drew counter value c, so it got pool[c]; `second` drew c+1 and got
  // the other. The third reader draws c+2 and so must wait for pool[c], `first`'s connection.
  std::optional<ConnectionGuard> first(db->lock_read_connection());
  std::optional<ConnectionGuard> second(db->lock_read_connection());
  sqlite3* first_handle = first->get();

  std::atomic<pid_t> tid{0};
  std::atomic<sqlite3*> got{nullptr};
  std::thread reader([&] {
    tid = gettid();
    got = db->lock_read_connection().get();
  });
  while (tid == 0) std::this_thread::yield();
  // The reader either returns (wrongly, with the writer) or goes to sleep waiting for a mutex.
  while (got == nullptr && !thread_is_sleeping(tid)) std::this_thread::yield();
  EXPECT_EQ(got.load(), nullptr) << "a reader must not fall back to the writer while the pool is busy";
  second.reset();  // not its choice: it keeps waiting
  first.reset();
  reader.join();
  EXPECT_EQ(got.load(), first_handle);
  EXPECT_NE(got.load(), writer);
}

TEST(DatabaseLocks, TryLockOfTheWriterFailsWhileAnotherThreadHoldsIt) {
  auto db = open_or_die(std::string(kInMemoryPath));
  bool got_while_held = true;
  {
    auto held = db->lock_database_connection();
    std::thread([&] { got_while_held = db->try_lock_database_connection().has_value(); }).join();
  }
  bool got_when_free = false;
  std::thread([&] { got_when_free = db->try_lock_database_connection().has_value(); }).join();
  EXPECT_FALSE(got_while_held);
  EXPECT_TRUE(got_when_free);
}

TEST(DatabaseLocks, AnExceptionInsideAWriterGuardPoisonsItAndLaterLocksRecover) {
  auto db = open_or_die(std::string(kInMemoryPath));
  {
    log::Capture capture;
    auto guard = db->lock_database_connection();
    EXPECT_FALSE(capture.contains(kPoisonedLine));
  }
  try {
    auto guard = db->lock_database_connection();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {  // never cleared: every later lock says it again
    log::Capture capture;
    auto guard = db->lock_database_connection();
    EXPECT_TRUE(capture.contains(log::Stream::err, kPoisonedLine)) << "lock " << i;
    exec_ok(guard.get(),
            "INSERT INTO settings (user_id, key, value) VALUES (1, 'k" + std::to_string(i) + "', 'v')");
  }
  EXPECT_EQ(query_int(writer_handle(*db), "SELECT COUNT(*) FROM settings"), 2);
}

TEST(DatabaseLocks, APoisonedPoolConnectionIsPassedOverWhileAnotherIsFree) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  sqlite3* poisoned = nullptr;
  try {
    auto guard = db->lock_read_connection();
    poisoned = guard.get();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 3; ++i) {
    log::Capture capture;
    auto guard = db->lock_read_connection();
    EXPECT_NE(guard.get(), poisoned) << "read " << i;
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST(SyncApplying, ARaisedMarkKeepsOnlyItsOwnThreadsWritesOutOfTheJournal) {
  auto db = open_or_die(std::string(kInMemoryPath));
  {
    auto w = db->lock_database_connection();
    exec_ok(w.get(),
            "INSERT INTO users (id, username) VALUES (1, 'owner');"
            "INSERT INTO conversations (id, user_id) VALUES (1, 1);");
  }
  const auto journalled = [&](const std::string& content) {
    auto w = db->lock_database_connection();
    return query_int(w.get(), "SELECT COUNT(*) FROM sync_log WHERE table_name = 'messages' AND "
                              "json_extract(data, '$.content') = '" + content + "'");
  };
  const auto insert = [&](const std::string& content) {
    auto w = db->lock_database_connection();
    exec_ok(w.get(), "INSERT INTO messages (conversation_id, role, content) VALUES (1, 'user', '" + content + "')");
    return query_int(w.get(), "SELECT sivo_sync_applying()");
  };
  {
    SyncApplyingScope applying(*db);
    EXPECT_EQ(insert("from a peer"), 1);
    // Another request writes while the peer's change is applied: its row is this device's own.
    std::thread other([&] { EXPECT_EQ(insert("typed meanwhile"), 0); });
    other.join();
    {
      SyncApplyingScope nested(*db);
      EXPECT_EQ(insert("nested"), 1);
    }
    EXPECT_EQ(insert("still applying"), 1);
  }
  EXPECT_EQ(insert("local"), 0);
  EXPECT_EQ(journalled("from a peer"), 0);
  EXPECT_EQ(journalled("nested"), 0);
  EXPECT_EQ(journalled("still applying"), 0);
  EXPECT_EQ(journalled("typed meanwhile"), 1);
  EXPECT_EQ(journalled("local"), 1);
  // A mark on another database leaves this one's writes journalled.
  auto second = open_or_die(std::string(kInMemoryPath));
  SyncApplyingScope elsewhere(*second);
  EXPECT_EQ(insert("beside another database applying"), 0);
  EXPECT_EQ(journalled("beside another database applying"), 1);
}

}  // namespace
}  // namespace sivo::db
