// The daemon's switch and the autonomy level: the level scale and its text parser, the JSON form
// of DaemonState and its save, and the switch operations the daemon routes and the start-up share.
// The level, `autonomy_running` and the daemon record are rows of the device owner: the daemon
// runs for the whole device, so no other account can switch it or read it as its own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "server/daemon_state.h"

namespace sivo::server {

inline constexpr std::string_view kDaemonStateKey = "zevozu_daemon_state";
inline constexpr std::string_view kAutonomyLevelKey = "autonomy_level";
inline constexpr std::string_view kAutonomyRunningKey = "autonomy_running";

// 0 to 5 from a stored text: a decimal 0..255 (an optional "+"), capped at 5, or a level word;
// anything else is 0.
uint32_t parse_autonomy_level(std::string_view text);
// "Off", "Passive", "Low", "Medium", "High", "Full".
std::string_view autonomy_level_name(uint32_t level);

// The device owner's stored level (0 when missing).
uint32_t read_autonomy_level(db::Database& db);
// The owner's `autonomy_running`, when stored.
std::optional<std::string> read_autonomy_running(db::Database& db);
// Writes the two owner rows; a failure is dropped (the switch goes on in memory).
void write_autonomy_level(db::Database& db, uint32_t level);
void write_autonomy_running(db::Database& db, bool running);

// The five keys in their order: running, started_at, tasks_executed, last_check, task_last_run.
nlohmann::ordered_json daemon_state_json(const DaemonState& state);
// Saves the record under the owner's `zevozu_daemon_state`; a failure is dropped.
void save_daemon_state(db::Database& db, const DaemonState& state);

// Switches the record on at `now` (keeps its counters).
void mark_daemon_started(DaemonState& state, uint64_t now);
// Seconds since the start while running, else 0.
uint64_t daemon_uptime(const DaemonState& state, uint64_t now);

// Whether the saved settings enable autonomy: a level above off (`autonomy_running` is not read).
bool autonomy_enabled_in_settings(db::Database& db);

}  // namespace sivo::server
