// The screen every request to a local lane port passes: a node talks only to an engine it
// started (it holds that launch's key for the port) or to one the owner named. A port the node
// holds no key for, where a stranger listens (a socket of another user, a listener whose process
// this node cannot see, or a llama-server: one the node did not start in this run), gets nothing:
// its requests go nowhere and fail as a port with nothing on it would. Another program of this
// user on the port (a server the owner pointed the node at) is not screened.
#pragma once

#include <cstdint>
#include <string>

#include "lanes/lane_api_keys.h"

namespace sivo::lanes {

// True when requests to the loopback port must not go out (see above). The verdict is kept while
// the port's listening sockets stay the same, so a request pays for a look at the process table
// only when the listener changed. One log line per new verdict that refuses.
bool lane_port_refused(const LaneApiKeys* keys, uint16_t port);

// The owner named the engine on the port as someone else's (an operator lane run elsewhere): it
// is used as it is, with no key.
void name_external_lane_port(uint16_t port);

// A URL that no request reaches (a loopback port nothing can listen on), for a refused port.
std::string refused_lane_url(std::string_view path);

}  // namespace sivo::lanes
