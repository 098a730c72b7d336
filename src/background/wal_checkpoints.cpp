#include "background/wal_checkpoints.h"

#include <fmt/format.h>

#include <atomic>

#include "core/log.h"
#include "db/database.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {
namespace {

// Holds the database's commit listener for the task and gives it back on every way out.
class CommitListenerHold {
 public:
  CommitListenerHold(std::shared_ptr<db::Database> db, std::function<void(int)> listener)
      : db_(std::move(db)) {
    db_->set_wal_commit_listener(std::move(listener));
  }
  ~CommitListenerHold() { db_->set_wal_commit_listener({}); }
  CommitListenerHold(const CommitListenerHold&) = delete;
  CommitListenerHold& operator=(const CommitListenerHold&) = delete;

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

boost::asio::awaitable<void> run_wal_checkpoints(std::shared_ptr<server::AppState> state,
                                                 server::TaskScope& scope) {
  const std::shared_ptr<db::Database> db = state->database;
  if (!db || db->is_in_memory()) co_return;
  // Frames in the log after the last commit; the checkpoint after it sets it back when the log
  // was copied back whole.
  auto frames = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<server::TaskScope> waker = scope.shared_from_this();
  CommitListenerHold hold(db, [frames, waker](int count) {
    frames->store(count);
    if (count < db::kWalCheckpointFrames) return;
    if (auto s = waker.lock()) s->wake();
  });
  bool failing = false;
  while (true) {
    const bool go_on = co_await scope.sleep(kWalCheckpointIdle);
    if (!go_on) co_return;
    if (frames->load() == 0) continue;
    const bool hold_writer = frames->load() >= kWalHoldWriterFrames;
    auto checkpoint = [db, hold_writer] { return db->checkpoint_wal_passive(hold_writer); };
    auto done = co_await server::run_blocking_work(*state, std::move(checkpoint));
    if (!done) {
      // One line per run of failures, not one per commit.
      if (!failing) log::err(fmt::format("[DB] WAL checkpoint failed: {}", done.error().message));
      failing = true;
      continue;
    }
    failing = false;
    if (done->log_frames >= 0 && done->checkpointed_frames == done->log_frames) {
      int seen = done->log_frames;
      frames->compare_exchange_strong(seen, 0);
    }
  }
}

}  // namespace sivo::background
