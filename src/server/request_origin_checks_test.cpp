#include "server/request_origin_checks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/testing/server_fixtures.h"
#include "server/tunnel_origin.h"

namespace sivo::server {
namespace {

OriginPolicy policy_for(ServerAddresses addresses) { return make_origin_policy(addresses); }

TEST(RequestOriginChecks, HostTable) {
  ServerAddresses lan;
  lan.port = 18000;
  lan.bind_host = "192.168.1.20";
  lan.tailscale_address = "100.64.0.7";
  lan.public_endpoint = "https://Node.Example.com/app";
  const OriginPolicy policy = policy_for(lan);

  struct Case {
    std::optional<std::string_view> host;
    std::string_view connection;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", "", true},
      {"LOCALHOST:18000", "", true},
      {"localhost.", "", true},
      {"127.0.0.1", "", true},
      {"127.0.0.1:18000", "", true},
      {"127.3.4.5:9", "", true},
      {"[::1]", "", true},
      {"[::1]:18000", "", true},
      {"192.168.1.20:18000", "", true},      // the bind host
      {"100.64.0.7:18000", "", true},        // the Tailscale address
      {"node.example.com", "", true},        // the public endpoint's host
      {"10.1.2.3:18000", "10.1.2.3", true},  // the literal address that took the connection
      // Refused: names that could be rebound, look-alikes, malformed values.
      {"evil.example", "", false},
      {"evil.example:18000", "127.0.0.1", false},
      {"127.evil.example", "", false},
      {"localhost.evil.example", "", false},
      {"sub.localhost", "", false},
      {"10.1.2.3:18000", "", false},
      {"10.1.2.3", "0.0.0.0", false},
      {"127.0.0.1@evil.example", "", false},
      {"localhost:80x", "", false},
      {"::1", "", false},  // an IPv6 host must be bracketed
      {"[::1", "", false},
      {"", "", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_host(c.host, policy, c.connection), c.allowed)
        << (c.host ? std::string(*c.host) : "(none)") << " via " << c.connection;
  }
}

TEST(RequestOriginChecks, WildcardBindAnswersToInterfaceAddresses) {
  ServerAddresses any;
  any.port = 18000;
  any.bind_host = "0.0.0.0";
  const OriginPolicy policy = policy_for(any);
  const auto interfaces = local_interface_addresses();
  EXPECT_EQ(policy.own_hosts, interfaces);
  for (const auto& address : interfaces) {
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    EXPECT_TRUE(is_allowed_host(host + ":18000", policy)) << host;
  }
  EXPECT_FALSE(is_allowed_host("0.0.0.0:18000", policy));
  EXPECT_FALSE(is_allowed_host("203.0.113.99", policy));
}

TEST(RequestOriginChecks, OriginTable) {
  ServerAddresses addresses;
  addresses.port = 18000;
  addresses.public_endpoint = "https://node.example.com";
  const OriginPolicy policy = policy_for(addresses);
  struct Case {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"http://127.0.0.1:18000", std::nullopt, true},
      {"http://localhost:18000", std::nullopt, true},
      {"http://[::1]:18000", std::nullopt, true},
      {"http://localhost:3000", std::nullopt, false},  // another port, which nobody trusted
      {"sivo://localhost", std::nullopt, false},       // the desktop web view, without the window
      {"https://node.example.com", std::nullopt, true},
      {"http://127.0.0.2:18000", "127.0.0.2:18000", true},  // same origin as the request
      {"http://LOCALHOST:18001", "localhost:18001", true},
      // Refused.
      {"http://localhost:18001", std::nullopt, false},
      {"https://localhost:18000", std::nullopt, false},
      {"http://evil.example", "evil.example", false},  // a same-origin claim needs an allowed host
      {"http://evil.example", "127.0.0.1:18000", false},
      {"null", "127.0.0.1:18000", false},
      {"", "127.0.0.1:18000", false},
      {"http://localhost:3001", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_origin(c.origin, policy, c.host), c.allowed)
        << (c.origin ? std::string(*c.origin) : "(none)") << " host " << (c.host ? *c.host : "(none)");
  }
}

boost::asio::awaitable<http::Response> echo_method(http::Request& request, AppState&) {
  co_return http::Response::text(200, "reached " + request.method);
}

// The checks over a real socket: refusals end the request before any other layer.
TEST(RequestOriginChecks, RefusalsOverTheWire) {
  Router router;
  router.add("/api/thing", MethodRouter().get(echo_method).post(echo_method).del(echo_method));
  testing::TestServer server(std::move(router), testing::make_state(nullptr));
  const std::string port = std::to_string(server.port());
  const std::string own = "http://127.0.0.1:" + port;

  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"default host", "GET", {}, 200},
      {"localhost with port", "GET", {{"host", "localhost:" + port}}, 200},
      {"IPv6 loopback", "GET", {{"host", "[::1]:" + port}}, 200},
      {"foreign host", "GET", {{"host", "evil.example:" + port}}, 421},
      {"foreign host on POST", "POST", {{"host", "rebound.example"}}, 421},
      // Passes this check; the account layer then refuses it, since a page of another site is
      // not the owner's own machine and carries no token.
      {"GET with a foreign origin", "GET", {{"origin", "https://evil.example"}}, 401},
      {"POST without origin", "POST", {}, 200},
      {"POST same origin", "POST", {{"origin", own}}, 200},
      {"POST from localhost origin", "POST", {{"origin", "http://localhost:" + port}}, 200},
      {"POST foreign origin", "POST", {{"origin", "https://evil.example"}}, 403},
      {"DELETE null origin", "DELETE", {{"origin", "null"}}, 403},
      {"websocket foreign origin",
       "GET",
       {{"upgrade", "websocket"}, {"origin", "https://evil.example"}},
       403},
      {"websocket same origin", "GET", {{"upgrade", "websocket"}, {"origin", own}}, 200},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& [name, value] : c.headers) headers.set(name, value);
    const auto r = server.send(c.method, "/api/thing", headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.body, std::string("reached ") + c.method) << c.name;
      continue;
    }
    EXPECT_TRUE(r.body.starts_with("{\"error\":")) << c.name << ": " << r.body;
    if (c.status == 401) continue;  // refused further in, by the account layer
    // Outermost: no other layer saw it.
    EXPECT_FALSE(r.headers.has("x-request-id")) << c.name;
    EXPECT_FALSE(r.headers.has("vary")) << c.name;
    EXPECT_FALSE(r.headers.has("x-content-type-options")) << c.name;
  }
}

TEST(RequestOriginChecks, TheTunnelOriginAnswersOnlyToTheTunnelsHost) {
  const std::optional<std::string> url = "https://calm-lake.trycloudflare.com";
  const struct {
    std::optional<std::string_view> host;
    std::optional<std::string> tunnel;
    bool allowed;
  } cases[] = {
      {"calm-lake.trycloudflare.com", url, true},
      {"CALM-LAKE.trycloudflare.com:443", url, true},
      {"calm-lake.trycloudflare.com.", url, true},
      {"127.0.0.1:18000", url, false},
      {"localhost", url, false},
      {"other.trycloudflare.com", url, false},
      {std::nullopt, url, false},
      {"calm-lake.trycloudflare.com", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_tunnel_host(c.host, c.tunnel), c.allowed) << c.host.value_or("(none)");
}

}  // namespace
}  // namespace sivo::server
