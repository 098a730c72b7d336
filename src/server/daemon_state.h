// DaemonState: the autonomy daemon's switch and counters, kept in the application state and saved
// under the settings key `zevozu_daemon_state` by the daemon's owners.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sivo::server {

struct DaemonState {
  bool running = false;
  uint64_t started_at = 0;  // Unix seconds
  uint64_t tasks_executed = 0;
  uint64_t last_check = 0;                        // Unix seconds
  std::map<std::string, uint64_t> task_last_run;  // scheduled task name -> Unix seconds
};

}  // namespace sivo::server
