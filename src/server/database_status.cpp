#include "server/database_status.h"

#include <mutex>
#include <shared_mutex>

namespace sivo::server {
namespace {

struct Status {
  std::shared_mutex mutex;
  std::optional<DatabaseEphemeralState> value;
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

}  // namespace sivo::server
