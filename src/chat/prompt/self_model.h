// The self-model paragraph: when this application's own source tree is on the device, the prompt
// tells the model where it is and how it is laid out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace sivo::chat {

// A folder holding this project's manifest and the source files of its context, chat, server
// and model-call modules.
bool is_source_root(const std::filesystem::path& folder);

// SIVO_SOURCE_ROOT, SIVO_REPO_ROOT (when set and not empty, used as they are), then the working
// folder and its ancestors, then the executable's folder and its ancestors.
std::vector<std::filesystem::path> source_root_candidates(
    const Env& env, const std::optional<std::filesystem::path>& working,
    const std::optional<std::filesystem::path>& executable);

std::optional<std::filesystem::path> find_source_root(const std::vector<std::filesystem::path>& candidates);

std::string self_model_paragraph(const std::filesystem::path& root);

}  // namespace sivo::chat
