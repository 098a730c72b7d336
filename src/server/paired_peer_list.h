// The node's paired peers of one account, from the list the node keeps (reread off the io threads
// when it is older than the caller allows).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "mesh/paired_peers.h"

namespace sivo::server {

struct AppState;

// The account's paired peers as kept, when the kept list is at most `max_age` old; otherwise the
// pairings read afresh (and kept). Empty without a database.
boost::asio::awaitable<std::vector<mesh::PairedPeer>> list_peer_endpoints_cached(
    AppState& state, std::chrono::milliseconds max_age, int64_t account_id);

// The same, blocking: for callers already off the io threads.
std::vector<mesh::PairedPeer> paired_peers_now(AppState& state, std::chrono::milliseconds max_age,
                                               int64_t account_id);

}  // namespace sivo::server
