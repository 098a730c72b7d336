#include "core/testing/closed_port.h"
#include "api/accounts/discovery_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/accounts/routes.h"
#include "api/family_deps.h"
#include "core/testing/stub_http_server.h"
#include "http/percent_decode.h"
#include "server/auth/testing/auth_fixtures.h"
#include "server/auth/token_issue.h"

namespace sivo::api::accounts {
namespace {

using server::auth::testing::AuthFixture;
using server::auth::testing::kTestLocalKey;
using server::auth::testing::kTestSecret;

// A loopback port that nothing listens on, held for the process so that no test beside it takes it.
uint16_t relay_test_dead_port() { return sivo::testing::refusing_port_for_the_process(); }

struct RelayHarness {
  AuthFixture f;
  std::unique_ptr<server::testing::TestServer> server;

  explicit RelayHarness(uint16_t finder_port) {
    f.state->service_ports.discovery_finder = finder_port;
    server::Router router;
    server::add_routes(router, routes(accounts_deps(*f.state)));
    server = std::make_unique<server::testing::TestServer>(std::move(router), f.state);
  }
  http::Headers keyed() {
    http::Headers h;
    h.add("x-sivo-local-key", std::string(kTestLocalKey));
    return h;
  }
};

TEST(DiscoveryRelay, PercentEncodesPathSegments) {
  EXPECT_EQ(http::percent_encode_component("a b"), "a%20b");
  EXPECT_EQ(http::percent_encode_component("x/y"), "x%2Fy");
  EXPECT_EQ(http::percent_encode_component("Az09-._~"), "Az09-._~");
  EXPECT_EQ(http::percent_encode_component("\xc3\xbc"), "%C3%BC");
}

TEST(DiscoveryRelay, PassesStatusTypeAndBodyAndOnlyTwoHeaders) {
  sivo::testing::StubHttpServer finder(
      [](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        if (r.target == "/health") {
          c.send_response(404, "text/plain", "not here");
        } else if (r.target == "/ping") {
          c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong");
        } else {
          c.send_response(201, "application/json", R"({"seen":")" + r.method + " " + r.target + R"("})");
        }
      });
  RelayHarness h(finder.port());
  auto& server = *h.server;

  auto health = server.send("GET", "/discovery/health", h.keyed());
  EXPECT_EQ(health.status, 404);
  EXPECT_EQ(health.body, "not here");
  EXPECT_EQ(health.headers.get("content-type").value_or(""), "text/plain");

  auto ping = server.send("POST", "/discovery/ping", h.keyed(), "{}");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(ping.body, "pong");

  struct Case {
    const char* method;
    const char* target;
    const char* seen;
  } cases[] = {
      {"GET", "/discovery/lookup/a%20b?x=1", "GET /lookup/a%20b"},
      {"DELETE", "/discovery/device/x%2Fy", "DELETE /device/x%2Fy"},
      {"POST", "/discovery/login", "POST /login"},
      {"POST", "/discovery/register", "POST /register"},
      {"POST", "/discovery/device", "POST /device"},
  };
  for (const auto& c : cases) {
    auto r = server.send(c.method, c.target, h.keyed());
    EXPECT_EQ(r.status, 201) << c.target;
    EXPECT_EQ(nlohmann::json::parse(r.body)["seen"], c.seen) << c.target;
  }

  // The finder's own token goes on with the body and its type; a cookie and the local key do not.
  http::Headers sent = h.keyed();
  sent.add("Authorization", "Bearer finder-token");
  sent.add("Content-Type", "application/json");
  sent.add("Cookie", "session=1");
  sent.add("X-Extra", "1");
  ASSERT_EQ(server.send("POST", "/discovery/login", sent, R"({"username":"sam"})").status, 201);
  const auto seen = finder.requests().back();
  EXPECT_EQ(seen.body, R"({"username":"sam"})");
  EXPECT_EQ(seen.header("authorization"), "Bearer finder-token");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("cookie"), "");
  EXPECT_EQ(seen.header("x-extra"), "");
  EXPECT_EQ(seen.header("x-sivo-local-key"), "");

  // A token of this server is a credential here and never reaches the finder.
  const std::string ours = server::auth::issue_device_grant_token(
      h.f.db(), nullptr, kTestSecret, {"owner", "dev-2", "peer", "Laptop"}, h.f.now());
  http::Headers with_ours;
  with_ours.add("Authorization", "Bearer " + ours);
  ASSERT_EQ(server.send("POST", "/discovery/device", with_ours, "{}").status, 201);
  EXPECT_EQ(finder.requests().back().header("authorization"), "");

  // Without a token of ours or the local key the relay is not open.
  http::Headers foreign;
  foreign.add("Authorization", "Bearer finder-token");
  EXPECT_EQ(server.send("POST", "/discovery/login", foreign, "{}").status, 401);
  EXPECT_EQ(server.send("GET", "/discovery/health").status, 401);
}

TEST(DiscoveryRelay, NothingListeningIsA502WithinTheLimit) {
  RelayHarness h(relay_test_dead_port());
  const auto start = std::chrono::steady_clock::now();
  auto r = h.server->send("GET", "/discovery/health", h.keyed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(r.status, 502);
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["error"], "Discovery service unavailable");
  EXPECT_FALSE(body["detail"].get<std::string>().empty());
}

// A finder that takes the connection and never answers: the relay gives up at its 8-second limit
// with the same 502, rather than holding the caller.
TEST(DiscoveryRelay, AFinderThatNeverAnswersIsA502AtTheLimit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // connections complete in the backlog; none is ever read
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  RelayHarness h(ntohs(addr.sin_port));
  const auto start = std::chrono::steady_clock::now();
  auto r = h.server->send("POST", "/discovery/ping", h.keyed(), "{}");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("error", ""),
            "Discovery service unavailable");
  EXPECT_GE(waited, std::chrono::seconds(7));
  EXPECT_LT(waited, std::chrono::seconds(9));
}

}  // namespace
}  // namespace sivo::api::accounts
