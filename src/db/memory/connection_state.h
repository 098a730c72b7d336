// State a memory store operation keeps in the process for one connection (word counts, decoded
// vectors): created on first use, removed when SQLite closes the connection (the destructor of a
// function registered on it). Used only while the connection's guard is held.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/connection_guard.h"

namespace sivo::db {

template <class State>
class ConnectionState {
 public:
  // `name` is the SQL function name that ties the state's life to the connection.
  explicit ConnectionState(const char* name) : name_(name) {}

  State& of(ConnectionGuard& guard) {
    std::lock_guard lock(mutex_);
    auto& slot = states_[guard.get()];
    if (!slot) {
      slot = std::make_shared<State>();
      sqlite3_create_function_v2(guard.get(), name_, 0, SQLITE_UTF8, new Owner{this, guard.get()}, &unused,
                                 nullptr, nullptr, &release);
    }
    return *slot;
  }
  // Drops the connection's state (read again on next use).
  void reset(ConnectionGuard& guard) {
    std::lock_guard lock(mutex_);
    if (auto it = states_.find(guard.get()); it != states_.end()) it->second = std::make_shared<State>();
  }

 private:
  struct Owner {
    ConnectionState* self;
    sqlite3* connection;
  };
  static void unused(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }
  static void release(void* data) {
    std::unique_ptr<Owner> owner(static_cast<Owner*>(data));
    std::lock_guard lock(owner->self->mutex_);
    owner->self->states_.erase(owner->connection);
  }

  const char* name_;
  std::mutex mutex_;
  std::unordered_map<sqlite3*, std::shared_ptr<State>> states_;
};

}  // namespace sivo::db
