// The folder scripts/setup keeps the local engine's build and its models in, outside any clone:
// ~/.cache/sivora/llama-<pin>. The lanes look for llama-server there, and memory for its embedding
// program and sentence-embedding model.
#pragma once

#include <filesystem>
#include <optional>

#include "core/env.h"

namespace sivo {

inline constexpr const char* kLlamaCacheVersion = "llama-3.22.1";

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
