// The prompt scale of the main lane's chat model.
#include "chat/prompt/prompt_scale.h"

#include <charconv>
#include <filesystem>

#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::chat {

std::optional<uint32_t> launch_window(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-c" && args[i] != "--ctx-size") continue;
    const std::string& v = args[i + 1];
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n > 0) return n;
  }
  return std::nullopt;
}

bool small_chat_model(std::optional<uint64_t> model_file_bytes, std::optional<uint32_t> window) {
  return (model_file_bytes && *model_file_bytes > 0 && *model_file_bytes <= kSmallModelFileBytes) ||
         (window && *window <= kSmallWindowTokens);
}

bool main_lane_model_is_small(server::AppState& state) {
  if (!state.lanes) return false;
  const std::shared_ptr<lanes::LaneSupervisor> supervisor = state.lanes->supervisor.get();
  if (!supervisor) return false;
  const uint16_t port = state.lanes->ports.main;
  std::optional<uint64_t> bytes;
  for (const lanes::LaneStatus& lane : supervisor->lane_statuses()) {
    if (lane.port != port || !lane.model_path) continue;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(*lane.model_path, ec);
    if (!ec) bytes = size;
  }
  std::optional<uint32_t> window;
  if (const auto args = supervisor->lane_launch_args(port)) window = launch_window(*args);
  return small_chat_model(bytes, window);
}

}  // namespace sivo::chat
