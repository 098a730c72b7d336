#include "db/connection_guard.h"

#include <exception>
#include <utility>

namespace sivo::db {

ConnectionSlot::~ConnectionSlot() {
  for (auto& [sql, cached] : statements) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(connection);
}

ConnectionGuard::ConnectionGuard(ConnectionSlot& slot, std::unique_lock<std::mutex> lock)
    : slot_(&slot), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)),
      lock_(std::move(other.lock_)),
      uncaught_at_start_(other.uncaught_at_start_) {}

ConnectionGuard::~ConnectionGuard() {
  if (slot_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_)
    slot_->poisoned.store(true);
}

}  // namespace sivo::db
