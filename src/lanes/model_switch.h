// The one model switch of the node: makes a model the chat's active model, or the operator lane's
// model, keeps the matching agent record in step and, when asked and the model is an installed
// file that no lane serves, starts the main lane again on it in the background. POST
// /api/models/switch and the operator's model sentences both switch through it. It also holds the
// model-file facts the switch decides on: the folders scanned for installed models, whether a bare
// file name is installed there, and which models the two local lanes report as loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "lanes/lane_api_keys.h"
#include "lanes/model_folders.h"

namespace sivo::lanes {

class LaneSupervisor;

// The folders scanned for installed models, in order, duplicates dropped.
std::vector<std::filesystem::path> model_scan_folders(const FolderContext& ctx);
// A bare .gguf file name found as a regular file in one of the scan folders.
bool is_installed_model_file(const FolderContext& ctx, std::string_view model);
// Blocking: the names the lanes on the two ports (main and operator) report as loaded, each once.
std::vector<std::string> probe_local_server_models(const LaneApiKeys& keys, uint16_t main_port,
                                                   uint16_t operator_port);

// What a switch reads and starts: the lanes' keys and ports, the node's supervisor (none: no
// reload is started) and the model folders.
struct ModelSwitchLanes {
  const LaneApiKeys& keys;
  uint16_t main_port = 0;
  uint16_t operator_port = 0;
  std::shared_ptr<LaneSupervisor> supervisor;
  FolderContext folders;
};

// The folders a switch checks: the supervisor's, else those of the data folder the environment
// names.
FolderContext switch_folders(const std::shared_ptr<LaneSupervisor>& supervisor);

// Blocking (it probes the lanes): the HTTP status (200 or 400) and the JSON answer of one switch
// body ("model_name" or "model"; "role", "target" or "lane"; "restart_runtime", "load", "warm",
// "load_if_installed"). Every failure is an "error" member; a settings write error answers 200.
std::pair<int, nlohmann::json> switch_active_model(db::Database* database, const ModelSwitchLanes& lanes,
                                                   const nlohmann::json& body);

}  // namespace sivo::lanes
