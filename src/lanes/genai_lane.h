// The accelerated GenAI lane: a separate server that loads a model folder of its own format
// (a folder holding `genai_config.json`) and serves a lane in place of llama-server when both the
// server and such a folder are present. It takes no tuning arguments: its command line is the
// server, the model folder and the port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "lanes/model_folders.h"

namespace sivo::lanes {

struct GenaiLaunch {
  std::filesystem::path server;     // a regular executable file
  std::filesystem::path model_dir;  // holds genai_config.json
  std::vector<std::string> args(uint16_t port) const;
};

// Nothing when SIVO_DISABLE_GENAI is set, or no server or no model folder is found. The server:
// SIVO_GENAI_SERVER when it names a regular executable file, else binaries/sivo-genai-server or
// sivo-genai-server next to the running program (the first regular executable). The model
// folder: SIVO_GENAI_MODEL when it holds genai_config.json, else `genai` in the models folder
// when it does.
std::optional<GenaiLaunch> find_genai_launch(const Env& env, const FolderContext& folders);

}  // namespace sivo::lanes
