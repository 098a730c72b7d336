// How much prompt the chat model can follow. A small model (fewer than `kSmallModelParameters`
// layer weights by its file's metadata, or a file of at most `kSmallModelFileBytes` when the
// metadata says nothing, or a lane window of at most `kSmallWindowTokens`) is given the short
// system prompt and only the notes it can act on: the full persona, rules and capability texts
// fill its window, and it repeats them as its answer instead of following them. The decision reads
// only what is fixed while a model is loaded (the main lane's model file and the window it was
// launched with), so every prompt built for one model and its settings is the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "lanes/gguf_metadata.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// Chosen by the person-questions bench: SmolLM2-1.7B (about 1.2 billion layer weights by this
// reckoning) answered none of its first questions right with the full prompt, and most with the
// short one, whose first word came in a fraction of the time.
inline constexpr uint64_t kSmallModelParameters = 1'500'000'000;
inline constexpr uint64_t kSmallModelFileBytes = uint64_t{1} << 30;
inline constexpr uint32_t kSmallWindowTokens = 4096;

// The window a launch's arguments name ("-c N" or "--ctx-size N"); none when they name none.
std::optional<uint32_t> launch_window(const std::vector<std::string>& args);

// The weights of a model's layers from its metadata: about 12 x layers x width squared
// (attention and feed-forward); none without "{arch}.block_count" and "{arch}.embedding_length".
std::optional<uint64_t> layer_parameters(const lanes::GgufKept& metadata);

struct ChatModelFacts {
  std::optional<uint64_t> parameters;  // layer_parameters of the file
  std::optional<uint64_t> file_bytes;
  std::optional<uint32_t> window;  // the lane's launch window
};
// Small by the window, else by the parameters, else by the file's size; nothing known counts as
// not small.
bool small_chat_model(const ChatModelFacts& facts);

// The main chat lane's model is small, and `SIVO_CHAT_FULL_PROMPT` does not ask for the full
// prompt all the same. Blocking (the file is looked at; its metadata is read once per file version).
bool main_lane_model_is_small(server::AppState& state, const Env& env = ProcessEnv::instance());

}  // namespace sivo::chat
