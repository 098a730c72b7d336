// This device's Tailscale URL for the local server's port: SIVO_TAILSCALE_URL, else
// SIVO_TAILSCALE_HOST, else what the Tailscale client says (`status --json`: the node's DNS name,
// else its first address; then the first line of `ip -4` when it is an IPv4 address). The client
// is asked at most once per 59 seconds for the same port; its answer (also "none") is kept for
// that long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo::mesh {

// The URL from `tailscale status --json` output and the port; nothing when it names neither a
// DNS name nor an address that makes a peer endpoint.
std::optional<std::string> tailscale_url_from_status(std::string_view status_json, uint16_t port);

class TailscaleEndpointCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit TailscaleEndpointCache(std::string program = "tailscale", Now now = nullptr);
  // Blocking: may run the client twice (5 s each at most).
  std::optional<std::string> resolve(const Env& env, uint16_t port);

 private:
  std::optional<std::string> ask_client(uint16_t port) const;
  std::string program_;
  Now now_;
  std::mutex mutex_;
  bool filled_ = false;
  uint16_t port_ = 0;
  std::chrono::steady_clock::time_point filled_at_;
  std::optional<std::string> answer_;
};

// The process's cache, for every caller of the node.
std::optional<std::string> resolve_tailscale_endpoint(const Env& env, uint16_t port);

}  // namespace sivo::mesh
