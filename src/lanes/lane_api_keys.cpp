#include "lanes/lane_api_keys.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <stdexcept>

namespace sivo::lanes {

std::string new_lane_api_key() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void LaneApiKeys::set(uint16_t port, std::string key) {
  std::lock_guard lock(mutex_);
  keys_[port] = std::move(key);
  refused_.erase(port);
}

std::string LaneApiKeys::key(uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(port);
  return it == keys_.end() ? std::string{} : it->second;
}

HttpHeaders LaneApiKeys::auth_headers(uint16_t port) const {
  HttpHeaders h;
  if (std::string k = key(port); !k.empty()) h.emplace_back("Authorization", "Bearer " + k);
  return h;
}

void LaneApiKeys::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

void LaneApiKeys::refuse(uint16_t port, std::string reason) {
  std::lock_guard lock(mutex_);
  refused_[port] = std::move(reason);
}

void LaneApiKeys::lift_refusal(uint16_t port) {
  std::lock_guard lock(mutex_);
  refused_.erase(port);
}

std::optional<std::string> LaneApiKeys::refusal(uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto it = refused_.find(port);
  if (it == refused_.end()) return std::nullopt;
  return it->second;
}

std::string lane_api_key(const LaneApiKeys* keys, uint16_t port) {
  return keys ? keys->key(port) : std::string{};
}

HttpHeaders lane_auth_headers(const LaneApiKeys* keys, uint16_t port) {
  return keys ? keys->auth_headers(port) : HttpHeaders{};
}

bool lane_key_held(const LaneApiKeys* keys, uint16_t port) { return keys && !keys->key(port).empty(); }

bool lane_port_refused(const LaneApiKeys* keys, uint16_t port) {
  return keys && port != 0 && keys->refusal(port).has_value();
}

std::string refused_lane_url(std::string_view path) { return "http://127.0.0.1:0" + std::string(path); }

}  // namespace sivo::lanes
