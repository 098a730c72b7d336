// The quick tunnel's origin: a listener of its own on loopback, which the tunnel program forwards
// the internet's requests to. Every request there is marked as coming through the tunnel (never
// this device's own, whatever it says of itself) and must name the running tunnel's host; then it
// meets the same layers and routes as any other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace sivo::server {

class LayeredRouter;
struct AppState;

// Whether a Host header value names the host of the tunnel's public URL (any port or none);
// false without a tunnel URL or a Host.
bool is_tunnel_host(std::optional<std::string_view> host, const std::optional<std::string>& tunnel_url);

// The origin listener's handler: 421 for a request whose Host is not the running tunnel's,
// otherwise the request, marked as through the tunnel, to `layered`.
std::shared_ptr<const http::Handler> tunnel_origin_handler(std::shared_ptr<const LayeredRouter> layered);

}  // namespace sivo::server
