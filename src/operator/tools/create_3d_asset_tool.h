// create_3d_asset: the local 3D asset pipeline (a Python program of the installed source tree,
// server/mcp_server.py) run through the one Python runner with the tool's arguments, its one marked
// result line read back. Without the pipeline the tool says so and starts nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/time.h"

namespace sivo::operator_ {

inline constexpr std::string_view kCreate3dAssetUnavailable =
    "Error: the installed local Hunyuan3D/MCP asset pipeline is unavailable. Use drive_studio_app with an existing "
    "browser-safe model URL, or install the Sivo 3D media pack.";

// The source root holding server/mcp_server.py: `SIVO_SOURCE_ROOT`, else the working folder.
std::optional<std::filesystem::path> find_asset_pipeline_root(const Env& env);

struct Create3dAssetServices {
  const Env* env = nullptr;
  const Clock* clock = nullptr;         // names the argument file; none: the system clock
  uint16_t port = 0;                    // the node's own, for the pipeline's calls back
  std::filesystem::path payload_dir;    // a private folder for the argument file
  std::chrono::seconds limit{3600};
  std::shared_ptr<CancelToken> cancel;
};

struct Create3dAssetResult {
  std::string message;
  std::vector<std::string> artifact_paths;  // those that exist
};

// Blocking.
Create3dAssetResult run_create_3d_asset_tool(const Create3dAssetServices& s, const nlohmann::json& args);

}  // namespace sivo::operator_
