// Append latency on a database of 1,000,000 messages, with the write-ahead log checkpointed two
// ways, side by side in one run: inside the commit that crosses the checkpoint size (SQLite's own
// automatic checkpoint, what a database without the checkpointer task does) and by the node's
// checkpointer task on its own connection. Prints p50/p99/max of each and the largest log seen.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "background/wal_checkpoints.h"
#include "core/log.h"
#include "db/database.h"
#include "db/statement.h"
#include "db/stores/messages.h"
#include "http/runtime.h"
#include "server/app_state.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kConversations = 10'000;
constexpr int kMessagesPerConversation = 100;
constexpr int kAppends = 20'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool generate(sivo::db::Database& db) {
  auto writer = db.lock_database_connection();
  sqlite3* c = writer.get();
  if (!sivo::db::exec_batch(c, "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner'); BEGIN"))
    return false;
  auto conv = sivo::db::Statement::prepare(
      c, "INSERT INTO conversations (user_id, title, created_at, updated_at) VALUES (1, ?1, ?2, ?2)");
  auto msg = sivo::db::Statement::prepare(
      c, "INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?2)");
  if (!conv || !msg) return false;
  for (int i = 0; i < kConversations; ++i) {
    conv->bind(1, "Conversation " + std::to_string(i)).bind(2, std::string_view("2025-01-01 00:00:00"));
    if (!conv->run()) return false;
    const int64_t id = conv->last_insert_rowid();
    conv->reset();
    for (int m = 0; m < kMessagesPerConversation; ++m) {
      msg->bind(1, id)
          .bind(2, m % 2 ? "assistant" : "user")
          .bind(3, "message " + std::to_string(m) + " of conversation " + std::to_string(i) +
                       " with a little more text to make it look like a chat line");
      if (!msg->run()) return false;
      msg->reset();
    }
  }
  return sivo::db::exec_batch(c, "COMMIT").has_value();
}

struct Figures {
  std::vector<double> samples;
  uintmax_t largest_log = 0;
};

Figures append_run(sivo::db::Database& db, int seed) {
  Figures f;
  for (int i = 0; i < kAppends; ++i) {
    const int64_t conv = 1 + (static_cast<int64_t>(i) * 7919 + seed) % kConversations;
    const auto t = Clock::now();
    auto id = sivo::db::append_chat_message_row(
        db, conv, "user", "bench append " + std::to_string(i) + " " + std::string(300, 'y'), std::nullopt);
    f.samples.push_back(ms_since(t));
    if (!id) {
      sivo::log::err("append failed: " + id.error().message);
      break;
    }
    if (i % 100 == 0) {
      std::error_code ec;
      f.largest_log = std::max(f.largest_log, fs::file_size(db.path() + "-wal", ec));
    }
  }
  return f;
}

void report(const char* name, Figures f) {
  auto& s = f.samples;
  std::sort(s.begin(), s.end());
  const auto at = [&](double q) { return s[static_cast<size_t>(q * static_cast<double>(s.size() - 1))]; };
  std::printf("%-34s p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  largest log %6.1f MiB  (%zu appends)\n", name,
              at(0.5), at(0.99), s.back(), static_cast<double>(f.largest_log) / (1024.0 * 1024.0), s.size());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "sivo_wal_bench";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  auto opened = sivo::db::Database::open((dir / "sivora.db").string());
  if (!opened) {
    sivo::log::err("open failed: " + opened.error().message);
    return 1;
  }
  auto db = *opened;
  const auto gen_start = Clock::now();
  if (!generate(*db)) {
    sivo::log::err("generating the database failed");
    return 1;
  }
  std::printf("generated %d messages in %.1f s\n", kConversations * kMessagesPerConversation,
              ms_since(gen_start) / 1000);

  // 1. Checkpoints inside the commits.
  (void)db->checkpoint_wal_truncate();
  const Figures in_commit = append_run(*db, 1);

  // 2. Checkpoints by the node's checkpointer task.
  (void)db->checkpoint_wal_truncate();
  auto runtime = sivo::http::Runtime::create({});
  if (!runtime) return 1;
  sivo::server::AppStateInit init;
  init.database = db;
  auto state = sivo::server::build_app_state(std::move(init));
  state->blocking_pool = &(*runtime)->blocking();
  state->tasks->start(
      **runtime, sivo::SystemClock::instance(), state,
      sivo::server::BackgroundTask{"run_wal_checkpoints", 1, sivo::server::TaskStage::before_listening,
                                   sivo::background::run_wal_checkpoints});
  // The task takes over the checkpoints as its first step.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Figures by_runner = append_run(*db, 2);
  state->tasks->cancel_and_join(std::chrono::seconds(5));
  runtime->reset();

  report("checkpoint in the commit", in_commit);
  report("checkpoint by the runner task", by_runner);
  if (!(argc > 2 && std::string_view(argv[2]) == "--keep")) fs::remove_all(dir, ec);
  return 0;
}
