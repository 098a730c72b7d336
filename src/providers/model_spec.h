// Model specs: "provider/model", bare local names and the short form "provider:model"; how a
// spec splits, how ids compare, which ids are local, and the user-facing text for a model that
// does not work.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/model_provider.h"

namespace sivo::providers {

// (provider, model): the text before and after the first "/"; without one ("ollama", spec).
// No trimming.
std::pair<std::string, std::string> split_provider_model(std::string_view spec);

// Trims both; equal texts match; otherwise a matches when b's model part is non-empty and equals
// a. Not symmetric: "qwen3:8b" matches "ollama/qwen3:8b", not the other way round.
bool model_ids_match(std::string_view a, std::string_view b);

// Empty, bare names, ".gguf" names and the "ollama/" and "llama-server/" prefixes are local.
bool is_local_model_id(std::string_view id);

// "provider:model" becomes "provider/model" when the left half names an enabled provider;
// every other spec comes back trimmed.
std::string split_provider_model_ref(std::string_view spec, const std::vector<ModelProvider>& providers);

// Trimmed, a leading "ollama/" or "llama-server/" removed, trimmed again, ASCII lower-cased.
std::string strip_local_engine_prefix(std::string_view name);

// "The configured model `m` isn't working right now. <detail> Open Models: ... to repair it."
std::string operator_model_unavailable_message(std::string_view model, std::string_view detail);

}  // namespace sivo::providers
