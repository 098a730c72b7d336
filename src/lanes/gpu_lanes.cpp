#include "lanes/gpu_lanes.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::lanes {

std::variant<GpuLane, std::string> gpu_lane_from_request(const nlohmann::json& body, uint16_t server_port) {
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& b = body.is_object() ? body : empty;
  GpuLane lane;
  if (b.contains("model") && b["model"].is_string()) lane.model = b["model"].get<std::string>();
  uint64_t port = 0;
  if (b.contains("port") &&
      (b["port"].is_number_unsigned() || (b["port"].is_number_integer() && b["port"].get<int64_t>() >= 0)))
    port = b["port"].get<uint64_t>();
  std::optional<std::string> device;
  if (b.contains("device") && b["device"].is_string())
    device = text::ascii_lower(text::trim(b["device"].get<std::string>()));
  const bool cpu = device && *device == "cpu";
  if (b.contains("gpu_idx") && b["gpu_idx"].is_number_integer() && b["gpu_idx"].get<int64_t>() >= 0 &&
      b["gpu_idx"].get<int64_t>() <= UINT32_MAX) {
    lane.gpu_idx = b["gpu_idx"].get<uint32_t>();
  } else if (device && !cpu) {
    std::string_view rest = *device;
    while (rest.starts_with("gpu:")) rest.remove_prefix(4);
    while (rest.starts_with("cuda:")) rest.remove_prefix(5);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (!rest.empty() && ec == std::errc() && p == rest.data() + rest.size()) lane.gpu_idx = v;
  }
  if (lane.model.empty() || port == 0) return std::string("model and port are required");
  // A lane's port is a loopback port of its own: never a privileged one, never the node's.
  if (port < 1024 || port > 65535 || port == server_port)
    return std::string("port must be from 1024 to 65535 and not this server's own port");
  lane.port = static_cast<uint16_t>(port);
  if (cpu) lane.gpu_idx.reset();
  return lane;
}

}  // namespace sivo::lanes
