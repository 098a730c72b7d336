// The model lists that providers answer under their listing endpoints, read out of the JSON each
// kind returns, and merged with a provider's configured models in version order (higher version
// numbers first).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::providers {

// (numbers, lowered): every run of ASCII digits as an unsigned 32-bit value (0 when it does not
// fit), then the id with A-Z lower-cased. Compared as a pair.
using ModelIdSortKey = std::pair<std::vector<uint32_t>, std::string>;
ModelIdSortKey model_id_sort_key(std::string_view id);

// Fetched ids then configured models, trimmed, blanks skipped, de-duplicated ignoring ASCII case
// (first spelling wins), sorted stably from the greatest key to the least.
std::vector<std::string> merge_model_ids(const std::vector<std::string>& fetched,
                                         const std::vector<std::string>& configured);

// Ollama /api/tags: `models[].name`, as received.
std::vector<std::string> read_ollama_tag_names(const nlohmann::json& answer);
// OpenAI-compatible /models: `data[].id`.
std::vector<std::string> read_openai_model_ids(const nlohmann::json& answer);
// Google /models: `models[].name` without "models/", only ids holding "gemini".
std::vector<std::string> read_google_model_ids(const nlohmann::json& answer);
// Any other kind: `data`, else `models`, else the answer itself when it is an array; each element
// a string or its `id` or `name`, without "models/", non-blank.
std::vector<std::string> read_listed_model_ids(const nlohmann::json& answer);

}  // namespace sivo::providers
