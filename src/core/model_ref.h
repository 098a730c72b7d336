// A model reference as settings, frames and users write it: "provider/model" (split at the first
// "/"), a bare local name ("qwen3:8b"), an engine-prefixed local name ("ollama/…",
// "llama-server/…"), a ".gguf" file name or path, and the short form "provider:model". Every
// reading of such a text (how it splits, how two compare, which are local, which engine serves
// one) lives here, so the folders that need one read it the same way.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace sivo {

inline constexpr std::string_view kOllamaEngine = "ollama";
inline constexpr std::string_view kLlamaServerEngine = "llama-server";

// The local model chosen when nothing better is known (no setting, nothing installed answers).
inline constexpr std::string_view kDefaultLocalModel = "qwen3.5:0.8b";
// The local model the plain chat completion asks for when the requested model names a hosted provider.
inline constexpr std::string_view kDefaultLocalChatModel = "qwen3.5:9b";
// What an agent whose model cannot chat falls back to when no usable active model is set.
inline constexpr std::string_view kDefaultAgentModel = "Qwen3.6-35B-A3B-UD-Q4_K_M.gguf";

struct ModelRef {
  std::string provider;  // the text before the first "/"; "ollama" when there is none
  std::string model;     // the text after the first "/"; the whole text when there is none
  bool bare = false;     // the text held no "/"

  // Splits at the first "/"; no trimming (callers trim where they need it).
  static ModelRef parse(std::string_view spec);

  // "ollama" or "llama-server" written before the "/" (exact case).
  bool names_local_engine() const;
  // The model part ends with ".gguf" in any case.
  bool is_gguf_file() const;
  // Bare, an engine prefix or a ".gguf" file: a model this device runs.
  bool is_local() const { return bare || names_local_engine() || is_gguf_file(); }
};

// (provider, model) of ModelRef::parse.
std::pair<std::string, std::string> split_provider_model(std::string_view spec);

// Trims both; equal texts match; otherwise a matches when b's model part is non-empty and equals
// a. Not symmetric: "qwen3:8b" matches "ollama/qwen3:8b", not the other way round.
bool model_ids_match(std::string_view a, std::string_view b);

// Trimmed, then ModelRef::is_local (empty is local).
bool is_local_model_id(std::string_view id);

// No "/", or "ollama"/"llama-server" before the first "/". Untrimmed, and a ".gguf" path under a
// folder is not counted: the local model profiles and the context plan key on names, not files.
bool is_local_engine_model(std::string_view name);

// Trimmed, a leading "ollama/" or "llama-server/" removed, trimmed again, ASCII lower-cased: the
// key under which local model names are compared and looked up.
std::string strip_engine_prefix(std::string_view name);

// A model a llama-server lane serves: ".gguf" anywhere in the name (any case), a
// "llama-server/" prefix (any case), or a name with neither "/" nor ":".
bool is_llama_server_model(std::string_view model);

// An Ollama model: trimmed, an "ollama/" prefix (any case), or no "/", a ":" and not a ".gguf"
// file name.
bool is_ollama_model_name(std::string_view model);

// The short form "provider:model" becomes "provider/model" when the text (trimmed) holds no "/",
// exactly one ":", both halves are non-empty once trimmed and `is_provider` accepts the left
// half; every other text comes back trimmed.
std::string expand_short_model_ref(std::string_view spec,
                                   const std::function<bool(std::string_view)>& is_provider);

}  // namespace sivo
