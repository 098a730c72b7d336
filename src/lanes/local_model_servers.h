// The models that local model servers on this machine offer besides our own lanes: Ollama
// instances on their usual ports and OpenAI-compatible servers on the lane ports. Lists their
// model names (holding a dead port for a while so listings skip it), finds the Ollama instance
// that holds a model, and picks the chat model from the installed names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/time.h"
#include "lanes/lane_api_keys.h"
#include "lanes/ollama_port_list.h"
#include "lanes/port_holds.h"

namespace sivo::lanes {

// The names of a /api/tags or /v1/models answer ("models", else "data"; "name", "model" or "id"
// of each element, whichever is present first, when it is a non-blank text).
std::vector<std::string> model_names_from_listing(const nlohmann::json& body);
// Pass 1 exact preferred names, pass 2 preferred words in the lower-cased name, pass 3 the first
// name that is no embedding model and no placeholder; kDefaultLocalModel otherwise.
std::string pick_preferred_installed_model(const std::vector<std::string>& installed);

class LocalModelServers {
 public:
  // `keys`: the node's lane keys, sent with each listing (none: no key is sent).
  LocalModelServers(HttpClient& client, const Clock& clock, uint16_t main_port, PortHolds& holds,
                    const LaneApiKeys* keys = nullptr)
      : client_(client), clock_(clock), main_port_(main_port), holds_(holds), keys_(keys) {}

  // Empty on any failure; a refused or timed-out connection holds the port (5 s for the main lane
  // port, 600 s for any other).
  std::vector<std::string> list_endpoint_model_names(uint16_t port);
  // The main lane, the operator lane and the Ollama ports, each once; names in order of first
  // appearance.
  std::vector<std::string> list_local_server_models(uint16_t operator_port);
  // The first Ollama port offering a name that `matches` the wanted model (the provider layer's
  // id rule, given the listed name and the wanted id).
  std::optional<uint16_t> find_ollama_port_for_model(
      std::string_view spec,
      const std::function<bool(std::string_view listed, std::string_view wanted)>& matches);

 private:
  HttpClient& client_;
  const Clock& clock_;
  uint16_t main_port_;
  PortHolds& holds_;
  const LaneApiKeys* keys_;
};

}  // namespace sivo::lanes
