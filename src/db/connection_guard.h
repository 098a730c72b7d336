// ConnectionSlot and ConnectionGuard: one SQLite connection with the mutex that alone keeps two
// threads off it (connections are opened without SQLite's own mutex), and the RAII guard that
// holds that mutex while its owner uses the connection.
//
// std::mutex does not record that a holder died by an exception, so the guard does: when it is
// destroyed while an exception thrown after its construction is unwinding, the slot is marked
// poisoned. The mark is never cleared; the database decides what a poisoned slot means.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sivo::db {

struct ConnectionSlot {
  explicit ConnectionSlot(sqlite3* c) : connection(c) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  std::mutex mutex;
  sqlite3* connection;
  std::atomic<bool> poisoned{false};

  // Prepared statements kept for reuse on this connection, by SQL text; used only under `mutex`.
  // Preparing costs more than running a simple indexed read, and the polled reads are hot.
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> statements;
};

class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionSlot& slot, std::unique_lock<std::mutex> lock);
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  // The connection; valid while this guard is alive.
  sqlite3* get() const { return slot_->connection; }
  ConnectionSlot& slot() const { return *slot_; }

 private:
  ConnectionSlot* slot_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_start_;
};

}  // namespace sivo::db
