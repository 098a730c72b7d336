// The local route of an operator model call: prepare the request, choose the loopback ports and
// the dialect (a llama-server lane's OpenAI-compatible API, or Ollama's native chat), probe the
// candidates briefly, and try the live ones in order until one answers. It fills the local-route
// seam of the operator model call.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operator/model/operator_lane_services.h"
#include "operator/model/operator_model_call.h"

namespace sivo::operator_ {

// How the call reaches the local engines: the dialect and the ports to try, in order.
struct OperatorLaneChoice {
  bool ollama = false;
  std::vector<uint16_t> ports;
};

// The candidate ports of a dialect: the operator lane, then the call's lane port when it differs;
// for Ollama the port order of the model with the resolved server first.
std::vector<uint16_t> operator_candidate_ports(bool ollama, uint16_t operator_lane_port, uint16_t lane_port,
                                               std::string_view local_model, std::optional<uint16_t> resolved,
                                               const Env& env);

// True when the port answers its probe (Ollama's /api/tags on 11434..11437, /v1/models on any
// other port) with a 2xx status within 2 seconds. Blocking.
bool probe_operator_port(OperatorLaneServices& services, uint16_t port);

// The dialect and the live ports; logs a switch to the app's lane. Blocking.
OperatorLaneChoice choose_operator_lanes(OperatorLaneServices& services, const OperatorCallRoute& route,
                                         uint16_t lane_port);

// The whole local route: a reply, or none with the last failure in `route.last_error`. Blocking.
std::optional<nlohmann::json> run_operator_local_route(OperatorLaneServices& services,
                                                       OperatorCallRoute& route, const nlohmann::json& body,
                                                       uint16_t lane_port);

// A call's ports over the node's local lanes: the default model given, no fallback calls, the
// whole local route over `lanes` (which must outlive them).
class LocalLanePorts : public OperatorCallPorts {
 public:
  LocalLanePorts(OperatorLaneServices& lanes, std::string default_model)
      : lanes_(lanes), default_model_(std::move(default_model)) {}
  std::string default_model() override { return default_model_; }
  std::optional<nlohmann::json> local_route(OperatorCallRoute& route, const nlohmann::json& body,
                                            uint16_t lane_port) override {
    return run_operator_local_route(lanes_, route, body, lane_port);
  }

 private:
  OperatorLaneServices& lanes_;
  std::string default_model_;
};

}  // namespace sivo::operator_
