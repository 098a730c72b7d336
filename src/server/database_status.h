// The process-wide database status: absent while the database file is open (the normal case),
// or the ephemeral record while the process runs on the in-memory fallback. The start-up sets it
// when it falls back; a successful reopen clears it. The health report and the in-memory-database
// guard read it afresh on every request.
#pragma once

#include <optional>
#include <string>

namespace sivo::server {

struct DatabaseEphemeralState {
  std::string reason;  // why the file could not be opened
  std::string path;    // the database file that failed to open
};

void set_database_ephemeral_state(DatabaseEphemeralState state);
void clear_database_ephemeral_state();
// A copy of the current status.
std::optional<DatabaseEphemeralState> read_database_ephemeral_state();

// The one reopen attempt of the process: true when this caller may run it (no other runs now);
// the caller ends it with end_database_retry().
bool begin_database_retry();
void end_database_retry();

}  // namespace sivo::server
