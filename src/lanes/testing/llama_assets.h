// Where tests find the real engine, the embedding program, the tiny models and the real chat model
// that scripts/setup installs: the SIVO_LLAMA_SERVER_BIN / SIVO_TINY_MODEL / SIVO_EMBED_BIN /
// SIVO_TINY_EMBED_MODEL / SIVO_CHAT_MODEL overrides, else the versioned cache folder (SIVO_LLAMA_CACHE
// or its default place). They are required: a missing one fails the test (set-up installs them), it
// never skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/engine_cache.h"

namespace sivo::lanes::lane_assets {

// SIVO_LLAMA_CACHE when it names the cache, else the set-up's default place under HOME.
inline std::filesystem::path llama_cache_dir() {
  if (const char* named = std::getenv("SIVO_LLAMA_CACHE"); named && *named) return named;
  const char* home = std::getenv("HOME");
  return engine_cache_dir(std::filesystem::path(home ? home : "/root"));
}

inline std::filesystem::path llama_server_for_tests() {
  if (const char* v = std::getenv("SIVO_LLAMA_SERVER_BIN"); v && *v) return v;
  return llama_cache_dir() / "bin" / "llama-server";
}

inline std::filesystem::path tiny_model_for_tests() {
  if (const char* v = std::getenv("SIVO_TINY_MODEL"); v && *v) return v;
  return llama_cache_dir() / "models" / "tiny-llama.gguf";
}

inline std::filesystem::path sivo_embed_for_tests() {
  if (const char* v = std::getenv("SIVO_EMBED_BIN"); v && *v) return v;
  return llama_cache_dir() / "bin" / "sivo-embed";
}

inline std::filesystem::path tiny_embed_model_for_tests() {
  if (const char* v = std::getenv("SIVO_TINY_EMBED_MODEL"); v && *v) return v;
  return llama_cache_dir() / "models" / "tiny-embed.gguf";
}

// SmolLM2-135M-Instruct: the smallest chat model that answers plain questions sensibly, for the
// tests that judge what an answer says.
inline std::filesystem::path chat_model_for_tests() {
  if (const char* v = std::getenv("SIVO_CHAT_MODEL"); v && *v) return v;
  return llama_cache_dir() / "models" / kSetupChatModelFile;
}

// all-MiniLM-L6-v2, the sentence-embedding model memory recalls by meaning with. The node finds it
// in the cache under HOME by itself; tests only check that it is there.
inline std::filesystem::path sentence_embed_model_for_tests() {
  return llama_cache_dir() / "models" / "all-minilm-l6-v2-f16.gguf";
}

// SmolVLM-256M-Instruct, the set-up's vision model, and its projector: the tests that judge what
// the vision lane sees in a picture.
inline std::filesystem::path vision_model_for_tests() {
  return llama_cache_dir() / "models" / kSetupVisionModelFile;
}
inline std::filesystem::path vision_projector_for_tests() {
  return llama_cache_dir() / "models" / kSetupVisionProjectorFile;
}

// Fails the calling test (fatally) when the engine or the model is missing.
#define SIVO_REQUIRE_LLAMA_ASSETS()                                                            \
  do {                                                                                         \
    ASSERT_TRUE(std::filesystem::exists(::sivo::lanes::lane_assets::llama_server_for_tests())) \
        << "llama-server missing at " << ::sivo::lanes::lane_assets::llama_server_for_tests()  \
        << " - run scripts/setup";                                                             \
    ASSERT_TRUE(std::filesystem::exists(::sivo::lanes::lane_assets::tiny_model_for_tests()))   \
        << "tiny model missing at " << ::sivo::lanes::lane_assets::tiny_model_for_tests()      \
        << " - run scripts/setup";                                                             \
  } while (0)

}  // namespace sivo::lanes::lane_assets
