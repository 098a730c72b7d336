// The operator's read-only views for the UI: the account's sessions (its default operator work and
// its named sessions, with their workbench and cancel links), one named session with its result,
// and whether the operator's model server answers a one-token completion right now.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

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
// characters.
nlohmann::json probe_operator_readiness(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                                        std::chrono::milliseconds limit);

server::RouteTable session_routes();

}  // namespace sivo::api::operator_routes
