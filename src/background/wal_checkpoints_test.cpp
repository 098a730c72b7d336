#include "background/wal_checkpoints.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "http/runtime.h"
#include "server/app_state.h"

namespace sivo::background {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWalPageBytes = 8192;

// Bytes of the database's write-ahead log (0 when there is none).
uintmax_t wal_bytes(const db::Database& db) {
  std::error_code ec;
  const auto size = fs::file_size(db.path() + "-wal", ec);
  return ec ? 0 : size;
}

// `count` commits of one page-sized row each.
void commit_pages(db::Database& db, int count) {
  const std::string blob(kWalPageBytes - 200, 'x');
  for (int i = 0; i < count; ++i) {
    auto writer = db.lock_database_connection();
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(writer.get(), "INSERT INTO wal_probe(body) VALUES (?1)", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
}

struct WalFixture : ::testing::Test {
  void SetUp() override {
    auto opened = db::Database::open((dir.path() / "wal.db").string());
    ASSERT_TRUE(opened.has_value());
    db = *opened;
    auto writer = db->lock_database_connection();
    ASSERT_EQ(sqlite3_exec(writer.get(), "CREATE TABLE wal_probe(id INTEGER PRIMARY KEY, body TEXT)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  sivo::testing::TempDir dir;
  std::shared_ptr<db::Database> db;
};

// A log of `frames` pages, with some slack for the commits' own header pages.
uintmax_t log_of_frames(int frames) { return static_cast<uintmax_t>(frames) * (kWalPageBytes + 24) + 32; }

TEST_F(WalFixture, ACommitCheckpointsItselfOnlyWhileNoListenerTakesIt) {
  // Without a listener the log stays near the checkpoint size however much is written.
  commit_pages(*db, 2500);
  EXPECT_LT(wal_bytes(*db), log_of_frames(db::kWalCheckpointFrames + 600));

  // With one, commits leave the log alone and report its growth, up to the log's ceiling: a
  // listener that never checkpoints (each commit here adds about three frames) leaves the log no
  // longer than that.
  std::atomic<int> last{0};
  db->set_wal_commit_listener([&](int frames) { last.store(frames); });
  ASSERT_TRUE(db->checkpoint_wal_truncate().has_value());
  commit_pages(*db, 2500);
  EXPECT_GE(last.load(), 2500);
  EXPECT_GE(wal_bytes(*db), log_of_frames(2500));
  EXPECT_LT(wal_bytes(*db), log_of_frames(db::kWalCeilingFrames + 8));

  // The shutdown's checkpoint copies everything back and empties the file.
  db->set_wal_commit_listener({});
  auto truncated = db->checkpoint_wal_truncate();
  ASSERT_TRUE(truncated.has_value()) << truncated.error().message;
  EXPECT_EQ(wal_bytes(*db), 0u);
  auto reader = db->lock_read_connection();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "SELECT count(*) FROM wal_probe", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 5000);
  sqlite3_finalize(stmt);
}

TEST_F(WalFixture, TheRunnerTaskKeepsTheLogBoundedAndHandsCheckpointsBackWhenItEnds) {
  auto runtime = http::Runtime::create({});
  ASSERT_TRUE(runtime.has_value());
  server::AppStateInit init;
  init.database = db;
  auto state = server::build_app_state(std::move(init));
  state->blocking_pool = &(*runtime)->blocking();
  ASSERT_TRUE(
      state->tasks->start(**runtime, SystemClock::instance(), state,
                          server::BackgroundTask{"run_wal_checkpoints", 1,
                                                 server::TaskStage::before_listening, run_wal_checkpoints}));
  // Woken by a log past the checkpoint size but short of its ceiling, the task copies it back into
  // the database file: no commit does that while the task listens.
  commit_pages(*db, 600);
  ASSERT_GE(wal_bytes(*db), log_of_frames(db::kWalCheckpointFrames));
  ASSERT_LT(wal_bytes(*db), log_of_frames(db::kWalCeilingFrames));
  const auto database_bytes = [&] {
    std::error_code ec;
    const auto size = fs::file_size(db->path(), ec);
    return ec ? uintmax_t{0} : size;
  };
  const auto copied_by = std::chrono::steady_clock::now() + 60s;
  while (database_bytes() < 600u * kWalPageBytes && std::chrono::steady_clock::now() < copied_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(database_bytes(), 600u * kWalPageBytes) << "the task did not copy the log back";

  uintmax_t largest = 0;
  for (int round = 0; round < 20; ++round) {
    commit_pages(*db, 500);
    largest = std::max(largest, wal_bytes(*db));
  }
  // 10000 pages went through a log that never held them all: the task copied them back, holding
  // the writer once commits outpaced it, and however slow the disk, a commit that found the log at
  // its ceiling copied it back itself. One commit adds its row's page, the tree pages above it and
  // the header page past the ceiling.
  EXPECT_LT(largest, log_of_frames(db::kWalCeilingFrames + 8)) << "the log grew without bound";

  EXPECT_TRUE(state->tasks->cancel_and_join(5s).empty());
  // Ended, the task gave the checkpoints back to the commits.
  ASSERT_TRUE(db->checkpoint_wal_truncate().has_value());
  commit_pages(*db, 2500);
  EXPECT_LT(wal_bytes(*db), log_of_frames(db::kWalCheckpointFrames + 600));
}

}  // namespace
}  // namespace sivo::background
