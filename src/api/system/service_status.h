// The desktop service as the UI shows it: this process's facts and the state of the system unit
// it may run under (read with systemctl), the unit's recent log lines (journalctl), and the
// fixed table of the UI's keyboard shortcuts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::api::system {

inline constexpr std::string_view kServiceUnit = "sivora-app.service";

// "1d 2h 3m", "1h 1m" or "0m".
std::string uptime_label(uint64_t secs);

// The `service` object and the launch mode from systemctl's "show" output, or from its failure.
struct UnitFacts {
  std::string active_state = "unknown";
  std::string sub_state = "unknown";
  std::string unit_file_state = "unknown";
  std::string fragment_path;
  std::string status_error;
  int64_t exec_main_pid = 0;
};
UnitFacts read_unit_show(std::string_view show_output);
// "service", "manual-shadowed" or "manual".
std::string launch_mode(const UnitFacts& unit, int64_t own_pid);
nlohmann::json unit_json(const UnitFacts& unit, int64_t own_pid);

// The shortcut table.
nlohmann::json shortcut_table();

}  // namespace sivo::api::system
