#include "server/tunnel_origin.h"

#include "mesh/tunnel.h"
#include "server/app_state.h"
#include "server/client_address.h"
#include "server/header_text.h"
#include "server/layered_router.h"

namespace sivo::server {
namespace {

boost::asio::awaitable<http::Response> serve_through_tunnel(const LayeredRouter& layered,
                                                            http::Request& request) {
  request.peer.via_tunnel = true;
  if (!is_tunnel_host(header_text(request.headers, "host"),
                      mesh::current_tunnel_url(*layered.state().tunnel)))
    co_return http::Response::error(421, "This server answers only to its own host names.");
  co_return co_await layered.handle(request);
}

}  // namespace

bool is_tunnel_host(std::optional<std::string_view> host, const std::optional<std::string>& tunnel_url) {
  if (!host || !tunnel_url) return false;
  std::string_view authority(*tunnel_url);
  if (const auto scheme = authority.find("://"); scheme != std::string_view::npos)
    authority.remove_prefix(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::string expected = normalize_host(authority);
  return !expected.empty() && normalize_host(*host) == expected;
}

std::shared_ptr<const http::Handler> tunnel_origin_handler(std::shared_ptr<const LayeredRouter> layered) {
  return std::make_shared<const http::Handler>([layered = std::move(layered)](http::Request& request) {
    return serve_through_tunnel(*layered, request);
  });
}

}  // namespace sivo::server
