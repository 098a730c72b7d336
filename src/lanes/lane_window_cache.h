// The context window that each running llama-server lane was started with, learned from its
// /props answer and remembered per loopback port (a lane that did not answer is remembered as 0,
// so a dead lane costs one probe, not one per call). The lane recovery wait removes a port's entry
// so that the restarted lane is asked again. The node's lane runtime state owns one cache; tests
// build their own.
#pragma once

#include <cstdint>
#include <optional>

#include "core/http_client.h"
#include "core/locked_map.h"
#include "lanes/lane_api_keys.h"

namespace sivo::lanes {

// The stored window of a port (0: probed without an answer); none when never probed. The later
// store of one port wins.
using LaneWindowCache = LockedMap<uint16_t, uint32_t>;

// The lane's window: from the cache without a request, else from GET /props on 127.0.0.1 at the
// port (2 s limit; our lane's API key when `keys` holds one), read as the window resolution reads
// a /props answer. Every outcome is stored, 0 for no answer. Blocking.
std::optional<uint32_t> probe_lane_context_window(HttpClient& http, const LaneApiKeys* keys,
                                                  LaneWindowCache& cache, uint16_t port);

}  // namespace sivo::lanes
