// The prompt scale of the main lane's chat model.
#include "chat/prompt/prompt_scale.h"

#include <charconv>
#include <filesystem>

#include "core/env_table.h"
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

std::optional<uint64_t> layer_parameters(const lanes::GgufKept& metadata) {
  const auto arch = metadata.find("general.architecture");
  if (arch == metadata.end() || !std::holds_alternative<std::string>(arch->second)) return std::nullopt;
  const std::string& name = std::get<std::string>(arch->second);
  const std::optional<uint64_t> layers = lanes::gguf_get_int(metadata, name, "block_count");
  const std::optional<uint64_t> width = lanes::gguf_get_int(metadata, name, "embedding_length");
  if (!layers || !width || *layers == 0 || *width == 0 || *width > (uint64_t{1} << 20)) return std::nullopt;
  return 12 * *layers * *width * *width;
}

bool small_chat_model(const ChatModelFacts& facts) {
  if (facts.window && *facts.window <= kSmallWindowTokens) return true;
  if (facts.parameters) return *facts.parameters < kSmallModelParameters;
  return facts.file_bytes && *facts.file_bytes > 0 && *facts.file_bytes <= kSmallModelFileBytes;
}

bool main_lane_model_is_small(server::AppState& state, const Env& env) {
  if (!state.lanes || env::on(env, "SIVO_CHAT_FULL_PROMPT")) return false;
  if (env::on(env, "SIVO_CHAT_COMPACT_PROMPT")) return true;
  const std::shared_ptr<lanes::LaneSupervisor> supervisor = state.lanes->supervisor.get();
  if (!supervisor) return false;
  const uint16_t port = state.lanes->ports.main;
  ChatModelFacts facts;
  for (const lanes::LaneStatus& lane : supervisor->lane_statuses()) {
    if (lane.port != port || !lane.model_path) continue;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(*lane.model_path, ec);
    if (!ec) facts.file_bytes = size;
    if (const std::shared_ptr<const lanes::GgufKept> metadata = state.lanes->model_metadata.read(*lane.model_path))
      facts.parameters = layer_parameters(*metadata);
  }
  if (const auto args = supervisor->lane_launch_args(port)) facts.window = launch_window(*args);
  return small_chat_model(facts);
}

}  // namespace sivo::chat
