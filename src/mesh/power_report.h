// How this device is powered, whether it is busy and how it is woken, as it tells the other devices
// of the mesh (`GET /api/mesh/power`): the report, the busy test (a GPU at 56 % or more), the
// parser of wake addresses and this machine's own wake address.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::mesh {

struct PowerReport {
  bool has_battery = false;
  bool plugged = true;
  std::optional<float> battery_pct;
  bool busy_with_person = false;
  bool hot = false;
  std::optional<std::string> busy_note;
  std::optional<std::string> wake_mac;
};

// Keys in ascending byte order, absent optionals as null.
nlohmann::json power_report_to_json(const PowerReport& report);
// Nothing when a required member (has_battery, plugged, busy_with_person, hot) is missing or not
// a boolean.
std::optional<PowerReport> power_report_from_json(const nlohmann::json& value);

// The power state a client reported for this device (nothing reported yet: plugged, full, cool),
// the busy test's answer and this machine's wake address make the report.
struct PowerInputs {
  bool reported = false;
  float battery_pct = 100.0f;
  bool plugged = true;
  bool hot = false;
  bool gpu_busy = false;
  std::optional<std::string> wake_mac;
  // An operator run of this device has not ended: it counts as busy, whatever the GPU does.
  bool job_running = false;
};
PowerReport build_own_power_report(const PowerInputs& in);

// The largest GPU use of nvidia-smi's "--query-gpu=utilization.gpu" answer: busy from 56 % on.
// Lines that do not read as a whole number are skipped; none read: free.
bool gpu_output_is_busy(std::string_view output);
// Runs nvidia-smi (at most 3 s); free when it cannot run or fails. Blocking.
bool probe_gpu_busy();

// The 6 bytes of the hexadecimal digits of the text (every other character skipped); exactly 12
// digits are needed.
std::optional<std::array<uint8_t, 6>> parse_wake_mac(std::string_view text);

// This machine's wake address ("00:1a:2b:3c:4d:5e"): only a physical interface (one backed by a
// device under `sys_class_net`) whose address is neither zero nor locally administered (a
// virtual, bridge or randomised address wakes nothing); the interface of the default route
// (`proc_net_route`) first, else the lowest address. Nothing when there is none.
std::optional<std::string> find_local_wake_mac(
    const std::filesystem::path& sys_class_net = "/sys/class/net",
    const std::filesystem::path& proc_net_route = "/proc/net/route");

}  // namespace sivo::mesh
