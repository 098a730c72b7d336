// The context window that each running llama-server lane was started with, learned from its
// /props answer and remembered per loopback port (a lane that did not answer is remembered as 0,
// so a dead lane costs one probe, not one per call). The lane recovery wait removes a port's entry
// so that the restarted lane is asked again. The application state owns one cache; tests build
// their own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/http_client.h"
#include "lanes/lane_api_keys.h"
#include "providers/operator_model_activity.h"

namespace sivo::providers {

class LaneWindowCache {
 public:
  // The stored window of the port (0: probed without an answer); none when never probed.
  std::optional<uint32_t> lookup(uint16_t port) const;
  // The later store of one port wins.
  void store(uint16_t port, uint32_t window);
  void remove(uint16_t port);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, uint32_t> windows_;
};

// The window in a /props document: /default_generation_settings/n_ctx, else the top-level n_ctx
// (unsigned numbers only, held to 32 bits), else 0.
uint32_t lane_window_from_props(const nlohmann::json& props);

// The lane's window: from the cache without a request, else from GET /props on 127.0.0.1 at the
// port (2 s limit; our lane's API key when `keys` holds one). Every outcome is stored, 0 for no
// answer. A window found sets the operator context window. Blocking.
std::optional<uint32_t> probe_lane_context_window(HttpClient& http, const lanes::LaneApiKeys* keys,
                                                  LaneWindowCache& cache, OperatorModelActivity& activity,
                                                  uint16_t port);

}  // namespace sivo::providers
