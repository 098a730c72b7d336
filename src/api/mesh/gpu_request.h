// `POST /api/mesh/request-gpu`: one prompt answered by the model of a chosen device of the
// person's mesh, this one's own main lane (through the one engine client) or a paired device's
// chat route, called at the address its pairing recorded with the token it gave. A device that the
// last mesh status shows on its own battery below 40 % is not asked.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mesh/power_report.h"
#include "server/route_table.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::mesh_routes {

inline constexpr std::string_view kDefaultGpuRequestModel = "qwen3.5:0.8b";
// How long the prompt on this device's own lane may take, its wait for a turn on the engine included.
inline constexpr std::chrono::milliseconds kGpuRequestCallLimit = std::chrono::seconds(120);

// Device id to the power report of each entry of the status document's "peers"; entries without a
// device id text or with a "power" that does not read are left out.
std::map<std::string, sivo::mesh::PowerReport> last_known_peer_power(const nlohmann::json& status);

// {"model", "messages": [the prompt as the user's]}, and for the local lane "stream" and "think"
// both false.
nlohmann::json gpu_request_chat_body(std::string_view model, std::string_view prompt, bool local);

// The route's answer to the peer's reply: its whole JSON answer (null when it is not JSON) under
// "response", "ok" true only for a 2xx status whose answer is no failure ({"ok": false} or an
// "error" member); otherwise the peer's error (or the status) under "error".
nlohmann::json gpu_request_peer_answer(int status, std::string_view body, std::string_view device_id,
                                       std::string_view endpoint);

// The prompt's answer from this device's main lane (blocking): {"ok": true, "response", "device_id"},
// or {"error"} when the node has no lane, the lane fails or answers a failing status, or the engine
// gave the prompt no turn within `limit` (other work held it).
nlohmann::json answer_on_this_device(server::AppState& state, const nlohmann::json& chat_body,
                                     const std::string& device_id,
                                     std::chrono::milliseconds limit = kGpuRequestCallLimit);

server::RouteTable gpu_request_routes();

}  // namespace sivo::api::mesh_routes
