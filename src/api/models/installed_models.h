// The installed-model scan (the GGUF files of this device's model folders, each model once, split
// models checked shard by shard, sorted into chat/media/helper) and GET /api/models/installed,
// which lays over it what the local lanes serve and which model is active.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/models_deps.h"
#include "http/message.h"
#include "lanes/lane_api_keys.h"
#include "lanes/model_folders.h"

namespace sivo::api::models {

// The folders scanned, in order, duplicates dropped.
std::vector<std::filesystem::path> model_scan_folders(const lanes::FolderContext& ctx);
// One object per model (keys in name order).
std::vector<nlohmann::json> scan_installed_models(const lanes::FolderContext& ctx);
// A bare .gguf file name found in one of the scan folders.
bool is_installed_model_file(const lanes::FolderContext& ctx, std::string_view model);

// Blocking: the names the lanes on the two ports (main and operator) report as loaded.
std::vector<std::string> probe_local_server_models(const lanes::LaneApiKeys& keys, uint16_t main_port,
                                                   uint16_t operator_port);
// The same, probed on the blocking pool.
boost::asio::awaitable<std::vector<std::string>> list_local_server_models(const ModelsDeps& deps);

boost::asio::awaitable<http::Response> get_installed_models(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
