// How much prompt the chat model can follow. A small model (a model file of at most
// `kSmallModelFileBytes`, or a lane window of at most `kSmallWindowTokens`) is given the short
// system prompt and only the notes it can act on: the full persona, rules and capability texts
// fill its window, and it repeats them as its answer instead of following them. The decision reads
// only what is fixed while a model is loaded (the main lane's model file and the window it was
// launched with), so every prompt built for one model and its settings is the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr uint64_t kSmallModelFileBytes = uint64_t{1} << 30;
inline constexpr uint32_t kSmallWindowTokens = 4096;

// The window a launch's arguments name ("-c N" or "--ctx-size N"); none when they name none.
std::optional<uint32_t> launch_window(const std::vector<std::string>& args);

// Small by the model file's size or the lane's launch window; unknown facts count as not small.
bool small_chat_model(std::optional<uint64_t> model_file_bytes, std::optional<uint32_t> window);

// The main chat lane's model is small. Blocking (a file size read).
bool main_lane_model_is_small(server::AppState& state);

}  // namespace sivo::chat
