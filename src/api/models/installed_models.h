// The installed-model scan (the GGUF files of this device's model folders, each model once, split
// models checked shard by shard, sorted into chat/media/helper) and GET /api/models/installed,
// which lays over it what the local lanes serve and which model is active, then adds the models of
// the first local Ollama that lists its own.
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
#include "lanes/model_switch.h"

namespace sivo::api::models {

// The folders scanned and the installed-file test are the model switch's.
using lanes::is_installed_model_file;
using lanes::model_scan_folders;
// One object per model (keys in name order).
std::vector<nlohmann::json> scan_installed_models(const lanes::FolderContext& ctx);
// The names the lanes on the two ports (main and operator) report as loaded, probed on the
// blocking pool.
boost::asio::awaitable<std::vector<std::string>> list_local_server_models(const ModelsDeps& deps);

// The models of the first local Ollama instance (of `ports`, in order) that answers /api/tags with a
// model list, one object each, leaving out a name already in `listed`; blocking.
std::vector<nlohmann::json> ollama_installed_models(HttpClient& http, const std::vector<uint16_t>& ports,
                                                    const std::string& active,
                                                    const std::vector<nlohmann::json>& listed);

boost::asio::awaitable<http::Response> get_installed_models(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
