// Where an ability the message asked for runs: on the chat window's own device, or on another
// device of the person's mesh, reached through a hand-off request. Either way the window receives
// one device action frame (with the routing facts when the call went elsewhere), and the turn gets
// a short description of the dispatched call to acknowledge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/history/device_abilities.h"
#include "core/http_client.h"
#include "core/time.h"
#include "mesh/handoff.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The call a read named: the ability, the device the person named and the ability's argument.
struct DeviceAction {
  std::string action;
  std::optional<std::string> target;
  std::optional<std::string> argument;
};

// The first ability named exactly `name` that needs at most one argument.
const DeviceAbility* find_offered_ability(const DeviceAbilities& abilities, std::string_view name);
// Words joined by single spaces, lower-cased.
std::string normalize_device_text(std::string_view text);
// "ability: {}", then "\nargument: {}" when there is one, then "\ndevice: {}".
std::string describe_ability_call(const DeviceAction& call, std::string_view device_label);

// One device of the mesh that a hand-off can reach.
struct PeerEndpoint {
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string base_url;
  std::string peer_token;
};

// The frame of a "device_action" event: the call for the window, with the facts
// of a routing elsewhere (`ran_elsewhere` exactly when facts are given).
nlohmann::json build_device_action_frame(const DeviceAction& call, const DeviceAbility& ability,
                                         int64_t conversation_id, const std::optional<nlohmann::json>& facts,
                                         int64_t now_ms, int64_t generation);

struct DeviceRoutingServices {
  // The mesh's peers with their routes and tokens (fresh within 30 seconds).
  std::function<boost::asio::awaitable<std::vector<PeerEndpoint>>()> peers;
  // Posts a hand-off to a peer; absent: no hand-off can be made from this node.
  std::function<boost::asio::awaitable<mesh::HandoffOutcome>(PeerEndpoint peer, mesh::HandoffRequest request)>
      post_handoff;
  // Sends the frame to the window; false when it was not delivered.
  std::function<boost::asio::awaitable<bool>(nlohmann::json frame)> send_frame;
  std::string local_device_id;
  std::string local_device_name;
  int64_t generation = 0;
  const Clock* clock = &SystemClock::instance();  // the frame's time stamp
  std::function<std::string()> new_request_id;
};

// Routes the call and sends its frame; the description of the dispatched call, or nothing when the
// ability is not offered or the frame was not delivered.
boost::asio::awaitable<std::optional<std::string>> route_device_action(const DeviceAction& call,
                                                                       const DeviceAbilities& abilities,
                                                                       std::string user_text,
                                                                       int64_t conversation_id,
                                                                       const DeviceRoutingServices& services);

// The node's routing services for an account: the devices that account paired with, each at the
// address recorded when it was paired with the token it gave (named as the saved mesh peer list
// names them), hand-offs posted there within 8 seconds, the node's device identity, and
// `send_frame` as given.
DeviceRoutingServices node_device_routing_services(
    server::AppState& state, int64_t account_id,
    std::function<boost::asio::awaitable<bool>(nlohmann::json frame)> send_frame);

}  // namespace sivo::chat
