// The models the local model servers of this device offer right now, for the web UI
// (GET /api/models) and, in the OpenAI list shape, for outside clients (GET /v1/models): every
// Ollama port and every llama-server lane port asked in turn, each model once, and the configured
// chat model as an offline entry when no runtime lists it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "api/models/models_deps.h"
#include "core/http_client.h"
#include "lanes/lane_api_keys.h"
#include "server/route_table.h"

namespace sivo::api::models {

struct LocalModelListInputs {
  HttpClient* http = nullptr;
  const lanes::LaneApiKeys* keys = nullptr;  // sent to our own lanes only
  std::vector<uint16_t> ollama_ports;
  uint16_t main_port = 0;
  uint16_t operator_port = 0;
  uint16_t operator_port_in_use = 0;  // the port that serves the operator's model now
  std::string active_model;
};

// Blocking: {"count": n, "models": [...]}; requests go one at a time, 3 s each.
nlohmann::json collect_local_model_list(const LocalModelListInputs& in);
// {"data": [{"created": 0, "id": name or "unknown", "object": "model", "owned_by": "local"}...],
// "object": "list"}.
nlohmann::json openai_model_list(const nlohmann::json& local_list);

server::RouteTable local_model_list_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
