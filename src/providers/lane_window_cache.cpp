// Lane window cache and the /props probe.
#include "providers/lane_window_cache.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "lanes/lane_api_keys.h"

namespace sivo::providers {

namespace {

constexpr std::chrono::seconds kPropsTimeout{2};

std::optional<uint32_t> unsigned_window(const nlohmann::json& value) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
    return std::nullopt;
  }
  const uint64_t v = value.get<uint64_t>();
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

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

uint32_t lane_window_from_props(const nlohmann::json& props) {
  if (!props.is_object()) return 0;
  if (auto it = props.find("default_generation_settings"); it != props.end() && it->is_object()) {
    if (auto n = it->find("n_ctx"); n != it->end()) {
      if (auto w = unsigned_window(*n)) return *w;
    }
  }
  if (auto n = props.find("n_ctx"); n != props.end()) {
    if (auto w = unsigned_window(*n)) return *w;
  }
  return 0;
}

std::optional<uint32_t> probe_lane_context_window(HttpClient& http, const lanes::LaneApiKeys* keys,
                                                  LaneWindowCache& cache, OperatorModelActivity& activity,
                                                  uint16_t port) {
  if (auto known = cache.lookup(port)) {
    if (*known == 0) return std::nullopt;
    return *known;
  }
  HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/props", port);
  request.connect_timeout = kPropsTimeout;
  request.total_timeout = kPropsTimeout;
  if (auto key = lanes::lane_api_key(keys, port); !key.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + key);
  }
  uint32_t window = 0;
  if (auto answer = http.fetch(std::move(request));
      answer && answer->head.status >= 200 && answer->head.status <= 299) {
    if (auto props = parse_json(answer->body)) window = lane_window_from_props(*props);
  }
  cache.store(port, window);
  if (window == 0) return std::nullopt;
  activity.context_window.store(window, std::memory_order_relaxed);
  return window;
}

}  // namespace sivo::providers
