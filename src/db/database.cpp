#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/io_thread.h"
#include "core/log.h"
#include "db/memory/query_embeddings.h"
#include "db/memory/warm_embedder.h"
#include "db/schema.h"
#include "db/statement.h"
#include "db/sync_applying.h"
#include "db/upgrades.h"

namespace sivo::db {
namespace {

// No SQLite-internal mutex: the mutex of each ConnectionSlot is the only guard of its connection.
constexpr int kWriterFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kReadPoolSize = 2;
constexpr mode_t kPrivateFileMode = 0600;

constexpr std::string_view kPoisonedLine = "Database mutex was poisoned; recovering SQLite connection";

// Set on the writer only; a failure in the batch skips the rest of it and is otherwise ignored.
// Commits never checkpoint through SQLite's automatic checkpoint: on_wal_commit decides. The log
// is cut back to 64 MiB whenever it starts over after a complete checkpoint.
constexpr std::string_view kWriterPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA cache_size=-32000;"
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA mmap_size=268435456;"
    "PRAGMA wal_autocheckpoint=0;"
    "PRAGMA journal_size_limit=67108864;";

// The database holds the user's conversations and secrets created at run time, so a file this
// open creates is made private before SQLite writes anything into it. An existing file is left as
// it is. URI file names are left to SQLite.
bool create_private_file(const std::string& path) {
  if (path == kInMemoryPath || path.starts_with("file:")) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// SQLite gives its companion files the main file's mode; this makes sure of it for a new file.
void make_companions_private(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string companion = path + suffix;
    ::chmod(companion.c_str(), kPrivateFileMode);  // a missing companion is fine
  }
}

std::string error_of(sqlite3* connection, int rc) {
  return connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(rc);
}

}  // namespace

Database::Database(std::string path, sqlite3* writer)
    : path_(std::move(path)),
      in_memory_(path_ == kInMemoryPath),
      writer_(writer),
      warm_embedder_(std::make_unique<WarmEmbedder>()),
      query_embeddings_(std::make_unique<QueryEmbeddingCache>()) {}

Database::~Database() {
  // Readers first, so the writer is the last connection and cleans up the write-ahead log.
  read_pool_.clear();
}

Result<std::shared_ptr<Database>> Database::open(const std::string& path) {
  const bool created = create_private_file(path);

  sqlite3* connection = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &connection, kWriterFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = error_of(connection, rc);
    sqlite3_close_v2(connection);
    return fail("DB open error: " + message);
  }
  // From here the handle owns the connection and closes it on every return.
  std::shared_ptr<Database> db(new Database(path, connection));
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  register_sync_applying_function(connection, db.get());  // failure ignored: the triggers then fail loudly

  {
    ConnectionGuard writer = db->lock_database_connection();
    // Takes effect only on a file without pages yet.
    exec_guarded(writer.get(), "PRAGMA page_size=8192;");
    if (auto status = exec_batch(writer.get(), "PRAGMA foreign_keys=ON;"); !status)
      return fail("DB pragma error: " + status.error().message);
    exec_guarded(writer.get(), kWriterPragmas);
    // After the pragmas: setting wal_autocheckpoint replaces the connection's commit hook.
    sqlite3_wal_hook(writer.get(), &Database::on_wal_commit, db.get());

    upgrade_before_schema(writer);
    if (auto status = run_schema_script(writer); !status)
      return fail("DB schema error: " + status.error().message);
    upgrade_after_schema(*db, writer);
  }
  if (created) make_companions_private(path);

  if (path != kInMemoryPath) db->open_read_pool();
  return db;
}

Status Database::reopen_in_place(const std::string& path) {
  if (!is_in_memory()) return fail("DB reopen error: already on a file");
  auto fresh = Database::open(path);
  if (!fresh) return std::unexpected(fresh.error());
  // Take the opened file's writer connection (its cached statements go with the old slot).
  sqlite3* connection = nullptr;
  {
    ConnectionGuard taken = (*fresh)->lock_database_connection();
    for (auto& [sql, cached] : taken.slot().statements) sqlite3_finalize(cached.stmt);
    taken.slot().statements.clear();
    connection = std::exchange(taken.slot().connection, nullptr);
  }
  fresh->reset();  // its read pool closes; its slot holds no connection any more
  // The commit hooks point at this handle from now on.
  register_sync_applying_function(connection, this);
  sqlite3_wal_hook(connection, &Database::on_wal_commit, this);
  {
    ConnectionGuard writer = lock_database_connection();
    for (auto& [sql, cached] : writer.slot().statements) sqlite3_finalize(cached.stmt);
    writer.slot().statements.clear();
    sqlite3_close_v2(std::exchange(writer.slot().connection, connection));
    path_ = path;
    in_memory_.store(false);
    // Rows remembered from the in-memory database are not the file's.
    settings_cache_.forget_all();
  }
  return {};
}

int Database::on_wal_commit(void* self, sqlite3* connection, const char* schema, int frames) {
  auto* db = static_cast<Database*>(self);
  {
    std::lock_guard lock(db->wal_listener_mutex_);
    if (db->wal_listener_) {
      db->wal_listener_(frames);
      if (frames < kWalCeilingFrames) return SQLITE_OK;
    }
  }
  if (frames >= kWalCeilingFrames) {
    // The listener's checkpoints fell behind. Only one checkpoint runs at a time, and one started
    // on the checkpoint connection would leave this one nothing to do but report busy: it is
    // waited for, and with the writer still held by this commit nothing is added behind this
    // checkpoint, which reaches the log's end unless a reader still needs its older frames.
    std::lock_guard checkpointing(db->checkpointer_mutex_);
    sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (frames >= kWalCheckpointFrames) {
    sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

void Database::set_device_id(std::string device_id) {
  std::lock_guard lock(device_id_mutex_);
  device_id_ = std::move(device_id);
}

std::string Database::device_id() const {
  std::lock_guard lock(device_id_mutex_);
  return device_id_;
}

void Database::set_wal_commit_listener(std::function<void(int frames)> listener) {
  std::lock_guard lock(wal_listener_mutex_);
  wal_listener_ = std::move(listener);
}

Result<Database::WalCheckpoint> Database::checkpoint_wal_passive(bool hold_writer) {
  if (is_in_memory()) return WalCheckpoint{};
  std::optional<ConnectionGuard> writer;
  if (hold_writer) writer.emplace(lock_database_connection());
  std::lock_guard lock(checkpointer_mutex_);
  if (!checkpointer_) {
    sqlite3* connection = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &connection, kWriterFlags & ~SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = error_of(connection, rc);
      sqlite3_close_v2(connection);
      return fail("checkpoint connection: " + message);
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    // A connection learns that the file is in WAL mode on its first read.
    exec_guarded(connection, "SELECT count(*) FROM sqlite_master;");
    checkpointer_ = std::make_unique<ConnectionSlot>(connection);
  }
  WalCheckpoint out;
  const int rc = sqlite3_wal_checkpoint_v2(checkpointer_->connection, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           &out.log_frames, &out.checkpointed_frames);
  if (rc != SQLITE_OK) return fail("passive checkpoint: " + error_of(checkpointer_->connection, rc));
  return out;
}

Result<Database::WalCheckpoint> Database::checkpoint_wal_truncate() {
  if (is_in_memory()) return WalCheckpoint{};
  ConnectionGuard writer = lock_database_connection();
  WalCheckpoint out;
  const int rc = sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &out.log_frames,
                                           &out.checkpointed_frames);
  if (rc != SQLITE_OK) return fail("truncating checkpoint: " + error_of(writer.get(), rc));
  return out;
}

void Database::open_read_pool() {
  for (size_t i = 0; i < kReadPoolSize; ++i) {
    sqlite3* connection = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &connection, kReaderFlags, nullptr);
    if (rc != SQLITE_OK) {
      log::err("[DB] read-pool connection open failed (degrading to single conn): " +
               error_of(connection, rc));
      sqlite3_close_v2(connection);
      return;
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    read_pool_.push_back(std::make_unique<ConnectionSlot>(connection));
  }
}

void Database::note_connection_use() {
  if (on_io_thread()) io_thread_uses_.fetch_add(1, std::memory_order_relaxed);
}

ConnectionGuard Database::lock_database_connection() {
  note_connection_use();
  std::unique_lock lock(writer_.mutex);
  if (writer_.poisoned.load()) log::err(kPoisonedLine);
  return ConnectionGuard(writer_, std::move(lock));
}

std::optional<ConnectionGuard> Database::try_lock_database_connection() {
  note_connection_use();
  std::unique_lock lock(writer_.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (writer_.poisoned.load()) log::err(kPoisonedLine);
  return ConnectionGuard(writer_, std::move(lock));
}

ConnectionGuard Database::lock_read_connection() {
  const size_t n = read_pool_.size();
  if (n == 0) return lock_database_connection();
  note_connection_use();
  const size_t start = read_counter_.fetch_add(1);
  for (size_t i = 0; i < n; ++i) {
    ConnectionSlot& slot = *read_pool_[(start + i) % n];
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock() || slot.poisoned.load()) continue;  // a poisoned one is released at once
    return ConnectionGuard(slot, std::move(lock));
  }
  // Every pool connection is busy: wait for the one this reader's counter value chose, poisoned
  // or not. Readers never fall back to the writer while a pool exists.
  ConnectionSlot& slot = *read_pool_[start % n];
  return ConnectionGuard(slot, std::unique_lock(slot.mutex));
}

}  // namespace sivo::db
