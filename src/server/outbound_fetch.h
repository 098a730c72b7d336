// The node's use of the outbound fetcher: every address a user, a model, a page or a setting
// gives is fetched through here. The policy refuses the node's own ports (its server, canonical
// and lane ports) even through a preview origin a caller names, and the screen's lookups run on
// the node's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/public_fetch.h"

namespace sivo::server {

struct AppState;

OutboundPolicy outbound_policy(const AppState& state, std::vector<std::string> preview_origins = {});

// The fetch under `outbound_policy(state)` (no preview origins).
boost::asio::awaitable<PublicFetchOutcome> fetch_outside_url(AppState& state, PublicFetchRequest request);

}  // namespace sivo::server
