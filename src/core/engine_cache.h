// The folder scripts/setup keeps the local engine's build and its models in, outside any clone:
// ~/.cache/sivora/llama-<pin>. The lanes look for llama-server there, and memory for its embedding
// program and sentence-embedding model.
#pragma once

#include <array>
#include <filesystem>
#include <optional>

#include "core/env.h"

namespace sivo {

inline constexpr const char* kLlamaCacheVersion = "llama-3.22.1";
// The chat models the set-up converts into the cache's models folder. SmolLM2-135M-Instruct, the
// smallest that answers sensibly, is always there (the tests judge answers with it); where `make
// run` or `make desktop` set the machine up, SmolLM2-1.7B-Instruct on a machine with the memory for
// it, else SmolLM2-360M-Instruct, better for its size on a CPU. A node with no chat model of its
// own starts on the first of kSetupChatModelPreference the cache holds.
inline constexpr const char* kSetupChatModelFile = "smollm2-135m-instruct-f16.gguf";
inline constexpr const char* kSetupUserChatModelFile = "smollm2-360m-instruct-f16.gguf";
// SmolLM2-1.7B-Instruct at 4 bits, which `make run` sets up in place of the 360M where the machine
// has 8 GB of memory: the smallest of the family that keeps to a tool call on a multi-step task.
inline constexpr const char* kSetupLargeChatModelFile = "smollm2-1.7b-instruct-q4_k_m.gguf";
inline constexpr std::array<const char*, 3> kSetupChatModelPreference = {
    kSetupLargeChatModelFile, kSetupUserChatModelFile, kSetupChatModelFile};

// The vision model the set-up converts beside them, SmolVLM-256M-Instruct, as the text model and
// its multimodal projector; the names are the ones the vision lane's model search takes as a pair.
inline constexpr const char* kSetupVisionModelFile = "smolvlm-256m-instruct-vision-f16.gguf";
inline constexpr const char* kSetupVisionProjectorFile = "mmproj-smolvlm-256m-instruct-vision-f16.gguf";

inline std::filesystem::path engine_cache_dir(const std::filesystem::path& home) {
  return home / ".cache" / "sivora" / kLlamaCacheVersion;
}

// SIVO_LLAMA_CACHE, the folder scripts/setup filled when it was told another place, else the
// folder under the environment's HOME; nothing without either. A node whose HOME is a folder of
// its own (a sandboxed run, a test) still finds the engine and models the set-up installed.
inline std::optional<std::filesystem::path> engine_cache_dir(const Env& env) {
  if (auto named = env::non_blank(env, "SIVO_LLAMA_CACHE")) return std::filesystem::path(*named);
  const auto home = env::non_blank(env, "HOME");
  if (!home) return std::nullopt;
  return engine_cache_dir(std::filesystem::path(*home));
}

}  // namespace sivo
