#include "api/system/service_status.h"

#include <charconv>

#include "core/text.h"

namespace sivo::api::system {

using nlohmann::json;

std::string uptime_label(uint64_t secs) {
  const uint64_t days = secs / 86400, hours = secs % 86400 / 3600, minutes = secs % 3600 / 60;
  if (days > 0)
    return std::to_string(days) + "d " + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m";
}

UnitFacts read_unit_show(std::string_view out) {
  UnitFacts u;
  size_t at = 0;
  while (at <= out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    const std::string_view line = text::trim(out.substr(at, end - at));
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text::trim(line.substr(0, eq));
    const std::string value(text::trim(line.substr(eq + 1)));
    if (name == "ActiveState") u.active_state = value;
    if (name == "SubState") u.sub_state = value;
    if (name == "UnitFileState") u.unit_file_state = value;
    if (name == "FragmentPath") u.fragment_path = value;
    if (name == "ExecMainPID") {
      int64_t pid = 0;
      const auto read = std::from_chars(value.data(), value.data() + value.size(), pid);
      if (read.ec == std::errc{} && read.ptr == value.data() + value.size() && pid >= 0)
        u.exec_main_pid = pid;
    }
  }
  return u;
}

std::string launch_mode(const UnitFacts& u, int64_t own_pid) {
  if (u.exec_main_pid != 0 && u.exec_main_pid == own_pid) return "service";
  if (u.exec_main_pid != 0 && u.active_state == "active") return "manual-shadowed";
  return "manual";
}

json unit_json(const UnitFacts& u, int64_t own_pid) {
  const bool installed = !u.fragment_path.empty();
  return json{{"active", u.active_state == "active"},
              {"active_state", u.active_state},
              {"control_requires_auth", installed},
              {"current_process_attached", launch_mode(u, own_pid) == "service"},
              {"enabled", u.unit_file_state == "enabled"},
              {"exec_main_pid", u.exec_main_pid},
              {"fragment_path", u.fragment_path},
              {"installed", installed},
              {"status_error", u.status_error},
              {"sub_state", u.sub_state},
              {"unit_file_state", u.unit_file_state}};
}

json shortcut_table() {
  json out = json::array();
  for (const auto& [key, action] : {std::pair{"Ctrl+N", "new_chat"}, std::pair{"Ctrl+/", "focus_input"},
                                    std::pair{"Escape", "close_panels"}, std::pair{"Ctrl+K", "search"},
                                    std::pair{"Ctrl+,", "settings"}, std::pair{"Ctrl+Shift+O", "operator"}})
    out.push_back(json{{"action", action}, {"key", key}});
  return out;
}

}  // namespace sivo::api::system
