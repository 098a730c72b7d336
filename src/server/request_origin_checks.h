// The outermost layer: the Host check on every request and the Origin check on WebSocket
// upgrades and state-changing requests.
//
// The server listens on loopback (and maybe the LAN or Tailscale), so any web page the user opens
// can make the browser send requests to it. The Host check stops DNS rebinding: a page on a
// foreign name that resolves to 127.0.0.1 still sends its own name as Host. The Origin check
// stops cross-site writes and socket hijacking: a foreign page may send a POST or open a
// WebSocket without a preflight, and the browser names the page's origin. Reads with a foreign
// Origin pass; CORS decides what the browser lets the page see of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace sivo::server {

// The addresses the server is reachable under, as the start-up knows them.
struct ServerAddresses {
  uint16_t port = 0;                             // the bound port
  std::string bind_host = "127.0.0.1";           // "127.0.0.1" or "0.0.0.0"
  std::optional<std::string> tailscale_address;  // the Tailscale IPv4 address, when listening there
  std::optional<std::string> public_endpoint;    // the configured public URL (a tunnel), when set
  // The desktop shell started this server: its web view's origins are the server's too.
  bool desktop_shell = false;
  // Origins the owner trusts besides the server's own (the `trusted_origins` setting).
  std::vector<std::string> trusted_origins;
};

// Which hosts and origins a request may name.
struct OriginPolicy {
  uint16_t port = 0;
  // Lower-case host names and addresses of this server besides the loopback names (no port, no
  // brackets): the bind host when it is not the wildcard, the Tailscale address, the public
  // endpoint's host, and with the wildcard bind the machine's interface addresses.
  std::vector<std::string> own_hosts;
  // Exact origins allowed besides the same-origin rule: the server's loopback origins on its
  // port and the CORS layer's allowed origins.
  std::vector<std::string> origins;
};

// The policy for a server; reads the machine's interface addresses when bound to the wildcard.
OriginPolicy make_origin_policy(const ServerAddresses& addresses);

// The machine's own interface addresses (IPv4 and IPv6, loopback and link-local scope ids left out).
std::vector<std::string> local_interface_addresses();

// Whether a Host header value names this server: a loopback name (localhost, any 127.x.y.z,
// [::1]) or one of the policy's own hosts, with or without a port. `connection_address` is the
// local address that accepted the connection: naming it by its literal address is never a
// rebinding. Nothing (no Host header) is refused.
bool is_allowed_host(std::optional<std::string_view> host, const OriginPolicy& policy,
                     std::string_view connection_address = {});

// Whether an Origin header value may write or open a socket: absent, one of the policy's exact
// origins, or the request's own origin ("http://" followed by its Host value, when that Host
// passes `is_allowed_host`). "null" and anything else is refused.
bool is_allowed_origin(std::optional<std::string_view> origin, const OriginPolicy& policy,
                       std::optional<std::string_view> host = std::nullopt,
                       std::string_view connection_address = {});

// True for POST, PUT, PATCH, DELETE and for WebSocket upgrade requests.
bool needs_origin_check(const http::Request& request);

// The refusal of a request the layers end here: 421 {"error": ...} for a foreign Host, 403
// {"error": ...} for a foreign Origin where it is checked; nothing for a request that goes on.
std::optional<http::Response> request_origin_refusal(const OriginPolicy& policy,
                                                     const http::Request& request);

}  // namespace sivo::server
