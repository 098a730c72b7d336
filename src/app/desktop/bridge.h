// The page's commands to the desktop program (the bridge): the machine, the build, the local
// models, the lanes and the media runtime. Each call names a command and carries a JSON object of arguments; the
// answer is a JSON value or an error text. Arguments are decoded and checked before a body runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo::lanes {
class LaneSupervisor;
}
namespace sivo::server {
struct AppState;
}

namespace sivo::app::desktop {

// Hands a progress record of a model download to the page.
using DownloadProgressEmit = std::function<void(const nlohmann::ordered_json& progress)>;

struct BridgeContext {
  std::shared_ptr<lanes::LaneSupervisor> lanes;  // none before the node has started
  // The window's node, whose media runtime the media commands control; none before it has started.
  std::shared_ptr<server::AppState> node;
  std::filesystem::path models_dir;
  std::function<uint16_t()> server_port;  // 0 until the server is up, and when it failed
  const Env* env = &ProcessEnv::instance();
  // Fetches one model file from the hub into the models folder, blocking until it is installed or
  // has failed; the failure's text, or none. Absent before the node has started.
  std::function<std::optional<std::string>(const std::string& url, const std::string& filename,
                                           DownloadProgressEmit emit)>
      download_model;
  // Sends an event with its JSON payload to the page (none: events are not sent).
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
};

struct BridgeAnswer {
  bool ok = true;
  // The success value (null for commands without one), its keys in the order the command wrote
  // them: a record with a declared key order reaches the page in that order.
  nlohmann::ordered_json value;
  std::string error;  // the refusal's text

  static BridgeAnswer success(nlohmann::ordered_json v) { return {true, std::move(v), {}}; }
  static BridgeAnswer failure(std::string why) { return {false, nullptr, std::move(why)}; }
};

// The command names the bridge knows, in the order the dispatch compares them.
const std::vector<std::string_view>& bridge_command_names();

// Runs one command. An unknown name (compared byte for byte) is refused naming it; a missing or
// mistyped argument, or one that fails its check, is refused naming the key and the command.
BridgeAnswer invoke_bridge_command(const BridgeContext& context, std::string_view command, const nlohmann::json& args);

// Checks on values from the page, each true when the value may be used.
bool valid_lane_name(std::string_view name);          // [A-Za-z0-9_-]{1,32}
bool valid_tensor_split(std::string_view split);      // digits, "." and "," only
// The processors a list such as /sys/devices/system/cpu/online names ("0-3,8,10-11"): a range a-b
// counts b - a + 1 when b >= a, a single number 1, anything else 0.
uint64_t count_cpu_list(std::string_view list);
// A port the page may start a lane on: inside the lane range and not the server's own port.
bool valid_lane_port(uint32_t port, uint16_t server_port);
// The ports of the recommended lanes of `count` GPUs, one each from the first lane port up,
// passing over the ports the node keeps for its own lanes (18082, 18090 to 18099).
std::vector<uint16_t> gpu_lane_ports(size_t count);
// The model file as a canonical path inside the models folder, ending in ".gguf"; nothing when
// it leaves the folder, does not exist or is not a model file.
std::optional<std::filesystem::path> confined_model_file(const std::filesystem::path& models_dir,
                                                         std::string_view filename);

}  // namespace sivo::app::desktop
