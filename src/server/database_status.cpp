#include "server/database_status.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace sivo::server {
namespace {

struct Status {
  std::shared_mutex mutex;
  std::optional<DatabaseEphemeralState> value;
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
}

void clear_database_ephemeral_state() {
  std::unique_lock lock(status().mutex);
  status().value.reset();
}

std::optional<DatabaseEphemeralState> read_database_ephemeral_state() {
  std::shared_lock lock(status().mutex);
  return status().value;
}

bool begin_database_retry() {
  bool expected = false;
  return status().retrying.compare_exchange_strong(expected, true);
}

void end_database_retry() { status().retrying.store(false); }

}  // namespace sivo::server
