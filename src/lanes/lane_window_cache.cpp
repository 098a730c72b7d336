// Lane window cache and the /props probe.
#include "lanes/lane_window_cache.h"

#include <nlohmann/json.hpp>

#include "lanes/context_window.h"
#include "lanes/engine_client.h"

namespace sivo::lanes {

namespace {

constexpr std::chrono::seconds kPropsTimeout{2};

}  // namespace

std::optional<uint32_t> probe_lane_context_window(HttpClient& http, const LaneApiKeys* keys,
                                                  LaneWindowCache& cache, uint16_t port) {
  if (auto known = cache.lookup(port)) {
    if (*known == 0) return std::nullopt;
    return *known;
  }
  uint32_t window = 0;
  if (const auto props = fetch_lane_json(http, keys, port, "/props", kPropsTimeout))
    window = props_n_ctx(*props).value_or(0);
  cache.store(port, window);
  if (window == 0) return std::nullopt;
  return window;
}

}  // namespace sivo::lanes
