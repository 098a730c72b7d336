// Lane window cache and the /props probe.
#include "lanes/lane_window_cache.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "lanes/context_window.h"
#include "lanes/slot_lease.h"

namespace sivo::lanes {

namespace {

constexpr std::chrono::seconds kPropsTimeout{2};

}  // namespace

std::optional<uint32_t> LaneWindowCache::lookup(uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(port);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void LaneWindowCache::store(uint16_t port, uint32_t window) {
  std::lock_guard lock(mutex_);
  windows_[port] = window;
}

void LaneWindowCache::remove(uint16_t port) {
  std::lock_guard lock(mutex_);
  windows_.erase(port);
}

void LaneWindowCache::clear() {
  std::lock_guard lock(mutex_);
  windows_.clear();
}

std::optional<uint32_t> probe_lane_context_window(HttpClient& http, const LaneApiKeys* keys,
                                                  LaneWindowCache& cache, uint16_t port) {
  if (auto known = cache.lookup(port)) {
    if (*known == 0) return std::nullopt;
    return *known;
  }
  HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/props", port);
  request.connect_timeout = kPropsTimeout;
  request.total_timeout = kPropsTimeout;
  request.headers = lane_auth_headers(keys, port);
  uint32_t window = 0;
  if (auto answer = http.fetch(std::move(request));
      answer && answer->head.status >= 200 && answer->head.status <= 299) {
    if (auto props = parse_json(answer->body)) window = props_n_ctx(*props).value_or(0);
  }
  cache.store(port, window);
  if (window == 0) return std::nullopt;
  return window;
}

}  // namespace sivo::lanes
