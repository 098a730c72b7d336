// Database: the one handle to the system's SQLite file. One writer connection that every write
// (and most reads) goes through, a pool of two read-only connections for the reads the interface
// polls, and a round-robin counter spreading readers over the pool. open() brings the file's
// schema up to date before anyone else sees the handle, which is then shared by reference count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/connection_guard.h"
#include "db/settings_store_cache.h"

namespace sivo::db {

class WarmEmbedder;
class QueryEmbeddingCache;

// The path that opens a database living only in memory (the desktop start's fallback).
inline constexpr std::string_view kInMemoryPath = ":memory:";
// Frames in the write-ahead log at which a checkpoint is due (SQLite's own default).
inline constexpr int kWalCheckpointFrames = 1000;
// The log's ceiling while a listener takes the checkpoints: a commit that leaves this many frames
// checkpoints the log itself before it lets go of the writer, so however far a slow disk leaves
// the listener's checkpoints behind, the log ends a commit's frames past this at most.
inline constexpr int kWalCeilingFrames = 4 * kWalCheckpointFrames;

class Database {
 public:
  // Opens or creates the file (a new file is made readable by its owner only), applies pragmas,
  // schema and upgrades and builds the read pool (the memory consolidation runs later, once the
  // server starts). Errors begin
  // "DB open error: ", "DB pragma error: " or "DB schema error: ", followed by SQLite's message;
  // every other failure during the open is absorbed.
  static Result<std::shared_ptr<Database>> open(const std::string& path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // The writer. Blocks until it is free. A writer whose earlier holder died by an exception is
  // reported on standard error at every lock and used anyway.
  ConnectionGuard lock_database_connection();
  // The writer when it is free right now, for paths that must not wait; nothing when it is held.
  // Poisoning is reported as by lock_database_connection().
  std::optional<ConnectionGuard> try_lock_database_connection();
  // A connection for reads only: a free pool connection (round robin, poisoned ones passed over),
  // else a wait on the one the counter chose; the writer when there is no pool.
  ConnectionGuard lock_read_connection();

  // Switches a handle that runs in memory over to the database file at `path`, opened (and
  // created or upgraded) as open() does: its users keep the same handle and from then on read and
  // write the file. What the in-memory database held is dropped. The error is open()'s; on an
  // error, or for a handle that is already on a file ("DB reopen error: already on a file"),
  // nothing changes. After the switch reads share the writer connection (no read pool).
  Status reopen_in_place(const std::string& path);

  // True for a handle opened on ":memory:": nothing is kept, and there is no read pool.
  bool is_in_memory() const { return in_memory_.load(); }
  size_t read_pool_size() const { return read_pool_.size(); }
  const std::string& path() const { return path_; }
  // How many times a connection was taken on an io thread (see core/io_thread.h): SQLite belongs
  // on the blocking pool, so anything above 0 names a route or task that still blocks io.
  uint64_t io_thread_uses() const { return io_thread_uses_.load(std::memory_order_relaxed); }
  // The settings store's cache of hot setting rows for this database.
  SettingsCache& settings_cache() { return settings_cache_; }
  // The memory-embedding switch's last settings answer and when it was read (Unix ms).
  struct CachedSwitch {
    std::mutex mutex;
    std::optional<bool> answer;
    int64_t read_at_ms = 0;
  };
  CachedSwitch& memory_embeddings_switch() { return memory_embeddings_switch_; }
  // The running copy of our embedding program this database's memory texts are embedded with.
  WarmEmbedder& warm_embedder() { return *warm_embedder_; }
  // The embeddings of recent questions to this database's memory, kept by text and model.
  QueryEmbeddingCache& query_embeddings() { return *query_embeddings_; }
  // Held around each load-change-save of the self-extension rows (the task queue, the gap
  // sightings, the attempt log and the proofs), so the chat's writers and the worker's never lose
  // each other's change.
  std::mutex& self_extension_rows_mutex() { return self_extension_rows_mutex_; }
  // The id of the device this file belongs to, set once the node knows it: a message written here
  // carries it in its order key, so every device that holds a copy orders it the same way. Empty
  // until set.
  void set_device_id(std::string device_id);
  std::string device_id() const;
  // Frames in the write-ahead log after a checkpoint, and how many of them it copied back.
  struct WalCheckpoint {
    int log_frames = 0;
    int checkpointed_frames = 0;
  };
  // Called after every commit with the frames now in the write-ahead log, on the committing
  // thread while it holds the writer: it must only note the number and return. While a listener
  // is set, commits below kWalCeilingFrames no longer checkpoint themselves (a background task
  // does it on its own connection); one that reaches it waits for a running checkpoint to end and
  // copies the log back while it still holds the writer, so the next commit starts the log over.
  // Without a listener, a commit that leaves kWalCheckpointFrames or more runs a passive
  // checkpoint, as SQLite's automatic checkpoint would. An empty listener removes it.
  void set_wal_commit_listener(std::function<void(int frames)> listener);
  // A passive checkpoint on a connection of its own (opened on first use): copies what no reader
  // still needs back into the file without waiting for readers or the writer. With
  // `hold_writer`, commits wait for it, so it reaches the end of the log and the next commit
  // starts the log over: the bound for a log that steady writes keep ahead of the checkpoints.
  Result<WalCheckpoint> checkpoint_wal_passive(bool hold_writer = false);
  // Copies the whole log back and truncates it to zero bytes, waiting for the writer and readers
  // (through the busy timeout): the shutdown's last write.
  Result<WalCheckpoint> checkpoint_wal_truncate();

 private:
  Database(std::string path, sqlite3* writer);
  void open_read_pool();
  static int on_wal_commit(void* self, sqlite3* connection, const char* schema, int frames);
  void note_connection_use();

  std::string path_;  // written once more by reopen_in_place, under the writer's lock
  std::atomic<bool> in_memory_{false};
  std::vector<std::unique_ptr<ConnectionSlot>> read_pool_;
  ConnectionSlot writer_;
  // The checkpoint connection, after the writer so that it closes first.
  std::mutex checkpointer_mutex_;
  std::unique_ptr<ConnectionSlot> checkpointer_;
  std::mutex wal_listener_mutex_;
  std::function<void(int)> wal_listener_;
  std::atomic<size_t> read_counter_{0};
  std::atomic<uint64_t> io_thread_uses_{0};
  SettingsCache settings_cache_;
  CachedSwitch memory_embeddings_switch_;
  std::unique_ptr<WarmEmbedder> warm_embedder_;
  std::unique_ptr<QueryEmbeddingCache> query_embeddings_;
  std::mutex self_extension_rows_mutex_;
  mutable std::mutex device_id_mutex_;
  std::string device_id_;
};

}  // namespace sivo::db
