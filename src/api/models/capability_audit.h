// What this installation can make by itself (GET /api/capabilities/audit: Python, pandoc, the
// local image, video, audio and 3D servers and an image model, found on the file system at each
// request) and how a task should be staffed (POST /api/system/support-profile: a domain by fixed
// keywords, the surface that handles it and its specialist roles). Both are public and read-only.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/models_deps.h"
#include "core/env.h"
#include "lanes/model_folders.h"
#include "server/route_table.h"

namespace sivo::api::models {

// Where the audit looks: PATH comes from `env`; the runtime folders hold the bundled servers and
// named image models; the media model folders hold image model files by any name.
struct CapabilityProbePlaces {
  std::vector<std::filesystem::path> runtime_folders;
  std::vector<std::filesystem::path> media_model_folders;
  // Interpreters tried when PATH holds no python3.
  std::vector<std::filesystem::path> python_fallbacks = {"/usr/bin/python3", "/usr/local/bin/python3"};
};

// The program's runtime folders: its executable's folder, the working folder, the working folder's
// server/ui and the development build folder below it, each itself and with its binaries,
// assets/binaries and models subfolders.
std::vector<std::filesystem::path> capability_runtime_folders(const lanes::FolderContext& ctx);

// The seven findings, each true or false at the moment of the probe.
struct CapabilityFindings {
  bool python = false;
  bool pandoc = false;
  bool image_runtime = false;
  bool image_model = false;
  bool video_runtime = false;
  bool audio_runtime = false;
  bool three_d_runtime = false;
};

CapabilityFindings probe_capabilities(const Env& env, const CapabilityProbePlaces& places);

// The audit object (without its `audit` wrapper).
nlohmann::json build_capability_audit(const CapabilityFindings& found);

// The support profile object (without its `profile` wrapper) for a task text and an audit.
nlohmann::json support_profile(std::string_view task, const nlohmann::json& audit);

server::RouteTable capability_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
