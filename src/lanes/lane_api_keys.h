// The per-launch API key of each lane port. Every lane we start demands a fresh random key
// (--api-key), so nothing else on this machine can use our model servers; our own probes and
// calls look the key up here. One node's lane runtime state holds its keys, beside the other
// per-port lane records, so two nodes in one process never send each other's keys.
// Beside the keys stand the ports the node's lane supervisor found held by an engine that is
// neither its own nor one the owner named: nothing the node sends goes there (the probes fail and
// the requests are addressed nowhere) until the node starts its own engine on the port or the
// supervisor's next look finds the stranger gone.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

  // Marks the port as held by a stranger, with the reason; setting a key for the port (a launch
  // of the node's own there) lifts the mark, and so does lift_refusal.
  void refuse(uint16_t port, std::string reason);
  void lift_refusal(uint16_t port);
  // Why nothing may be sent to the port; none when the node may talk to it.
  std::optional<std::string> refusal(uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, std::string> keys_;
  std::map<uint16_t, std::string> refused_;
};

// The key of `port` in `keys`; empty when there are no keys (a caller wired without a node's lanes).
std::string lane_api_key(const LaneApiKeys* keys, uint16_t port);
// The header form of the same; none without keys.
HttpHeaders lane_auth_headers(const LaneApiKeys* keys, uint16_t port);
// True when `keys` holds a key for the port: the node runs an engine it started there.
bool lane_key_held(const LaneApiKeys* keys, uint16_t port);
// True when `keys` marks the port as a stranger's (never without keys).
bool lane_port_refused(const LaneApiKeys* keys, uint16_t port);
// The address a request to a refused port goes to instead: a loopback port nothing can listen
// on, so the request fails as one to a closed port would.
std::string refused_lane_url(std::string_view path);

}  // namespace sivo::lanes
