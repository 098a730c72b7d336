// The folder scripts/setup keeps the local engine's build and its models in, outside any clone:
// ~/.cache/sivora/llama-<pin>. The lanes look for llama-server there, and memory for its embedding
// program and sentence-embedding model.
#pragma once

#include <filesystem>
#include <optional>

#include "core/env.h"

namespace sivo {

inline constexpr const char* kLlamaCacheVersion = "llama-3.22.1";
// The chat model the set-up converts into the cache's models folder (SmolLM2-135M-Instruct): a
// node with no chat model of its own starts on it.
inline constexpr const char* kSetupChatModelFile = "smollm2-135m-instruct-f16.gguf";

inline std::filesystem::path engine_cache_dir(const std::filesystem::path& home) {
  return home / ".cache" / "sivora" / kLlamaCacheVersion;
}

// The folder under the environment's HOME; nothing without one.
inline std::optional<std::filesystem::path> engine_cache_dir(const Env& env) {
  const auto home = env::non_blank(env, "HOME");
  if (!home) return std::nullopt;
  return engine_cache_dir(std::filesystem::path(*home));
}

}  // namespace sivo
