// What the model routes learn about the local lanes: the snapshot of the main and operator lanes
// (loopback health probes, run on the blocking pool so no io thread waits on a socket), which
// engine and port serve a model, and which model the llama-server on a port has loaded (asked
// through the shared HTTP client, remembered for 30 s in the node's cache).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/models/models_deps.h"
#include "core/http_client.h"
#include "lanes/context_window.h"
#include "lanes/lane_api_keys.h"

namespace sivo::api::models {

struct LaneRuntimeSnapshot {
  uint16_t operator_port_in_use = 0;
  bool main_lane_healthy = false;
  bool operator_lane_healthy = false;
};

struct ModelRuntime {
  std::string backend = "llama-server";
  uint16_t port = 0;
  bool healthy = false;
  bool loaded = false;
};

// How long a loaded-model answer is reused.
inline constexpr std::chrono::seconds kLoadedModelCacheTtl{30};

// Blocking: the health probes of the two lane ports and the port that serves the operator's model
// now (its own port when it equals the main one or answers, else the main lane's).
LaneRuntimeSnapshot take_lane_runtime_snapshot(const lanes::LaneApiKeys& keys, lanes::PortHolds& holds,
                                               uint16_t llama_port, uint16_t operator_llama_port);

// The snapshot taken on the node's blocking pool (inline where it has none); a worker that
// fails gives (llama_port, false, false).
boost::asio::awaitable<LaneRuntimeSnapshot> lane_runtime_snapshot(const LaneReadingDeps& lanes);

// The loopback health probe of one port, run on the node's blocking pool (inline where it has
// none); a worker that fails counts as not healthy.
boost::asio::awaitable<bool> lane_health_off_io(const LaneReadingDeps& lanes, uint16_t port);

// What the local Ollama servers offer: each answering port's model names, in port order, and the
// table of the models they have loaded (name key -> context length and port).
struct OllamaFacts {
  std::vector<std::pair<uint16_t, std::vector<std::string>>> listed;
  lanes::OllamaModelWindows loaded;
};

// The engine and port that serve `model`. A llama-server model (or an empty name) is served by
// `default_port` with the caller's health flag as both healthy and loaded. An Ollama model
// ("ollama/" prefix, or a tag with ":" and no "/" that is no ".gguf" file) is served by the Ollama
// port that has it loaded, else the first port that lists it, else the main lane port; healthy
// when a port lists it, loaded when one has it loaded. Without `ollama` facts an Ollama model
// reads as listed nowhere.
ModelRuntime resolve_model_runtime(std::string_view model, uint16_t default_port, bool healthy,
                                   uint16_t llama_port, const OllamaFacts* ollama = nullptr);

// The first model id of a /v1/models answer: "models" when a non-empty array, else "data"; in its
// first element the first of "model", "name", "id" that exists, when it is a string.
std::optional<std::string> first_model_id_of_listing(const nlohmann::json& body);

// GET of a path of the lane on `port` with our per-launch key (from `keys`) and a 2 s limit: the
// parsed JSON of a 2xx answer, nothing otherwise.
boost::asio::awaitable<std::optional<nlohmann::json>> lane_get_json(HttpClient& client,
                                                                    const lanes::LaneApiKeys& keys,
                                                                    uint16_t port, std::string path);

// The file name of the model the llama-server on `port` has loaded: GET /props (2 s), else the
// first id of GET /v1/models; none when the lane does not answer. Answers (none included) are
// reused for 30 s.
boost::asio::awaitable<std::optional<std::string>> lane_loaded_model(const LaneReadingDeps& lanes,
                                                                     HttpClient& client, uint16_t port);

}  // namespace sivo::api::models
