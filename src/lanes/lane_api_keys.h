// The per-launch API key of each lane port. Every lane we start demands a fresh random key
// (--api-key), so nothing else on this machine can use our model servers; our own probes and
// calls look the key up here. One node's lane runtime state holds its keys, beside the other
// per-port lane records, so two nodes in one process never send each other's keys.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/http_client.h"

namespace sivo::lanes {

// 32 random bytes from the kernel, as 64 lower-case hex digits.
std::string new_lane_api_key();

class LaneApiKeys {
 public:
  void set(uint16_t port, std::string key);
  // The key of the lane on the port, or empty when we launched none there (an adopted server).
  std::string key(uint16_t port) const;
  // The key as a request header ("Authorization: Bearer <key>"), when one is held for the port.
  HttpHeaders auth_headers(uint16_t port) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, std::string> keys_;
};

// The key of `port` in `keys`; empty when there are no keys (a caller wired without a node's lanes).
std::string lane_api_key(const LaneApiKeys* keys, uint16_t port);
// The header form of the same; none without keys.
HttpHeaders lane_auth_headers(const LaneApiKeys* keys, uint16_t port);

}  // namespace sivo::lanes
