// The operator's read-only views for the UI: the account's sessions (its default operator work and
// its named sessions, with their workbench and cancel links), one named session with its result,
// and whether the operator's model server answers a one-token completion right now.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "lanes/engine_turn_gate.h"
#include "server/route_table.h"

namespace sivo {
class HttpClient;
}
namespace sivo::lanes {
class LaneApiKeys;
}

namespace sivo::api::operator_routes {

// {"ready", "lane_port", "latency_ms", "detail"} of one one-token completion asked of the lane on
// the port (blocking, bounded by `limit`): ready only for a 2xx answer that holds "choices" and
// no "error"; otherwise the failure, "lane HTTP <status> <reason>", or the body's first 200
// characters. On a port `gated` guards the completion first waits its turn on the engine within
// the limit (not ready when other work holds the engine throughout) and holds it until the answer
// is read; the latency is the lane's answer time, after the turn came.
nlohmann::json probe_operator_readiness(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                                        std::chrono::milliseconds limit, const lanes::GatedPort& gated = {});

server::RouteTable session_routes();

}  // namespace sivo::api::operator_routes
