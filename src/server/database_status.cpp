#include "server/database_status.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace sivo::server {
namespace {

struct Status {
  std::shared_mutex mutex;
  std::optional<DatabaseEphemeralState> value;
  // Whether `value` holds a state, written under the lock and read without it: nearly every
  // request asks, and nearly always the database is open, so the answer needs no lock the io
  // threads would all be taking.
  std::atomic<bool> has_value{false};
  std::atomic<bool> retrying{false};
};

Status& status() {
  static Status s;
  return s;
}

}  // namespace

void set_database_ephemeral_state(DatabaseEphemeralState state) {
  std::unique_lock lock(status().mutex);
  status().value = std::move(state);
  status().has_value.store(true, std::memory_order_release);
}

void clear_database_ephemeral_state() {
  std::unique_lock lock(status().mutex);
  status().value.reset();
  status().has_value.store(false, std::memory_order_release);
}

std::optional<DatabaseEphemeralState> read_database_ephemeral_state() {
  if (!status().has_value.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lock(status().mutex);
  return status().value;
}

bool begin_database_retry() {
  bool expected = false;
  return status().retrying.compare_exchange_strong(expected, true);
}

void end_database_retry() { status().retrying.store(false); }

}  // namespace sivo::server
