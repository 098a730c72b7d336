#include "mesh/power_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "core/process.h"
#include "core/text.h"

namespace sivo::mesh {
namespace {

std::string read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(text::trim(line));
}

// The interface that carries the default route (destination 00000000), if any.
std::optional<std::string> default_route_interface(const std::filesystem::path& proc_net_route) {
  std::ifstream in(proc_net_route);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    if (fields >> name >> destination && destination == "00000000") return name;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json power_report_to_json(const PowerReport& r) {
  nlohmann::json out = nlohmann::json::object();
  out["battery_pct"] = r.battery_pct ? nlohmann::json(*r.battery_pct) : nlohmann::json();
  out["busy_note"] = r.busy_note ? nlohmann::json(*r.busy_note) : nlohmann::json();
  out["busy_with_person"] = r.busy_with_person;
  out["has_battery"] = r.has_battery;
  out["hot"] = r.hot;
  out["plugged"] = r.plugged;
  out["wake_mac"] = r.wake_mac ? nlohmann::json(*r.wake_mac) : nlohmann::json();
  return out;
}

std::optional<PowerReport> power_report_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  for (const char* key : {"has_battery", "plugged", "busy_with_person", "hot"})
    if (!v.contains(key) || !v[key].is_boolean()) return std::nullopt;
  PowerReport r;
  r.has_battery = v["has_battery"].get<bool>();
  r.plugged = v["plugged"].get<bool>();
  r.busy_with_person = v["busy_with_person"].get<bool>();
  r.hot = v["hot"].get<bool>();
  if (v.contains("battery_pct") && v["battery_pct"].is_number())
    r.battery_pct = v["battery_pct"].get<float>();
  if (v.contains("busy_note") && v["busy_note"].is_string()) r.busy_note = v["busy_note"].get<std::string>();
  if (v.contains("wake_mac") && v["wake_mac"].is_string()) r.wake_mac = v["wake_mac"].get<std::string>();
  return r;
}

PowerReport build_own_power_report(const PowerInputs& in) {
  const float pct = in.reported ? in.battery_pct : 100.0f;
  const bool plugged = in.reported ? in.plugged : true;
  PowerReport r;
  r.plugged = plugged;
  r.has_battery = !plugged;
  if (!plugged) r.battery_pct = pct;
  r.hot = in.reported && in.hot;
  r.busy_with_person = in.gpu_busy || in.job_running;
  if (in.job_running)
    r.busy_note = "already running a job";
  else if (in.gpu_busy)
    r.busy_note = "busy with someone's own work right now";
  r.wake_mac = in.wake_mac;
  return r;
}

bool gpu_output_is_busy(std::string_view output) {
  std::optional<uint64_t> largest;
  for (std::string_view line : text::split_lines(output)) {
    line = text::trim(line);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end != line.data() + line.size() || line.empty()) continue;
    largest = std::max(largest.value_or(0), value);
  }
  return largest && *largest >= 56;
}

bool probe_gpu_busy() {
  ProcessSpec spec;
  spec.program = "nvidia-smi";
  spec.args = {"--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"};
  spec.time_limit = std::chrono::seconds(3);
  spec.allow_listed_env = true;
  auto ran = run_process(spec);
  if (!ran || ran->exit_code != 0) return false;
  return gpu_output_is_busy(ran->out);
}

std::optional<std::array<uint8_t, 6>> parse_wake_mac(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  if (digits.size() != 12) return std::nullopt;
  std::array<uint8_t, 6> bytes{};
  for (size_t i = 0; i < 6; ++i) {
    unsigned value = 0;
    std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, value, 16);
    bytes[i] = static_cast<uint8_t>(value);
  }
  return bytes;
}

std::optional<std::string> find_local_wake_mac(const std::filesystem::path& sys_class_net,
                                               const std::filesystem::path& proc_net_route) {
  std::vector<std::pair<std::string, std::string>> candidates;  // interface, address text
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sys_class_net, ec)) {
    const std::string name = entry.path().filename().string();
    // A physical interface is backed by a device; bridges, veths, tunnels and loopback are not.
    if (!std::filesystem::exists(entry.path() / "device", ec)) continue;
    const auto bytes = parse_wake_mac(read_first_line(entry.path() / "address"));
    if (!bytes) continue;
    if (std::all_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b == 0; })) continue;
    if ((*bytes)[0] & 0x02) continue;  // locally administered
    candidates.emplace_back(
        name, fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (*bytes)[0], (*bytes)[1], (*bytes)[2],
                          (*bytes)[3], (*bytes)[4], (*bytes)[5]));
  }
  if (candidates.empty()) return std::nullopt;
  if (auto route = default_route_interface(proc_net_route))
    for (const auto& [name, address] : candidates)
      if (name == *route) return address;
  std::set<std::string> sorted;
  for (const auto& candidate : candidates) sorted.insert(candidate.second);
  return *sorted.begin();
}

}  // namespace sivo::mesh
