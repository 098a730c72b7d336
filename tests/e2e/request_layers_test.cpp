// The request layers as a client of the built binary meets them: names and origins that are not
// the node's own are refused, preflights are answered without reaching the routes, and answers
// carry the request id and the protective headers.
#include <gtest/gtest.h>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

TEST(RequestLayers, NodeRefusesForeignNamesAndOrigins) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"loopback name", "GET", {{"Host", "localhost:" + std::to_string(port)}}, 200},
      {"rebound name", "GET", {{"Host", "attacker.example:" + std::to_string(port)}}, 421},
      {"foreign page reads", "GET", {{"Origin", "https://attacker.example"}}, 200},
      {"preflight", "OPTIONS", {{"Origin", own}, {"Access-Control-Request-Method", "POST"}}, 200},
  };
  for (const auto& c : cases) {
    const auto reply = http_request(port, c.method, "/health", c.headers);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
  }

  const auto health = http_request(port, "GET", "/api/health",
                                   {{"X-Request-Id", "e2e-check-1"},
                                    {"x-sivo-local-key", read_local_key(work.path() / "data")}});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->headers.at("x-request-id"), "e2e-check-1");
  EXPECT_EQ(health->headers.at("x-content-type-options"), "nosniff");
  EXPECT_TRUE(node.wait_for_line("[Req] id=e2e-check-1 GET /api/health 200 ", 5s)) << node.output();

  const auto preflight = http_request(port, "OPTIONS", "/health", {{"Origin", own}});
  ASSERT_TRUE(preflight.has_value());
  EXPECT_EQ(preflight->headers.at("access-control-allow-origin"), own);
  EXPECT_FALSE(preflight->headers.contains("x-request-id"));

  // A cross-site write is refused before any route runs; without the desktop window, the window's
  // own origin is as foreign as any other (it may read, but the browser is not let see the answer).
  for (const char* origin : {"https://attacker.example", "sivo://localhost"}) {
    const auto write = http_request(port, "POST", "/health", {{"Origin", origin}});
    ASSERT_TRUE(write.has_value()) << origin;
    EXPECT_EQ(write->status, 403) << origin;
    const auto read = http_request(port, "GET", "/health", {{"Origin", origin}});
    ASSERT_TRUE(read.has_value()) << origin;
    EXPECT_EQ(read->status, 200) << origin;
    EXPECT_FALSE(read->headers.contains("access-control-allow-origin")) << origin;
  }
}

// A file of the web UI passes every layer as a route's answer does: the request id, the headers a
// script keeps, CORS for an allowed origin, its validator and compression. A request the account
// layer refuses passes only CORS on its way out.
// The routes the UI polls leave no access-log line while they answer fast and well; other API
// requests do.
TEST(RequestLayers, ThePollingRoutesStayOutOfTheAccessLogWhileFastAndSuccessful) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  const std::string key = read_local_key(work.path() / "data");
  const char* polled[] = {"/api/operator/status", "/api/proactive/recent", "/api/notifications",
                          "/api/mesh/devices", "/api/models/active"};
  int n = 0;
  for (const char* path : polled) {
    const auto reply =
        http_request(port, "GET", path, {{"X-Request-Id", "poll-" + std::to_string(n++)}, {"x-sivo-local-key", key}});
    ASSERT_TRUE(reply.has_value()) << path;
    EXPECT_LT(reply->status, 400) << path << " " << reply->body;
  }
  const auto other =
      http_request(port, "GET", "/api/health", {{"X-Request-Id", "after-polls"}, {"x-sivo-local-key", key}});
  ASSERT_TRUE(other.has_value());
  // The lines come in the order the answers were written, so every poll's line would be out by now.
  ASSERT_TRUE(node.wait_for_line("[Req] id=after-polls GET /api/health 200 ", 5s)) << node.output();
  EXPECT_EQ(node.output().find("[Req] id=poll-"), std::string::npos) << node.output();
}

TEST(RequestLayers, AUiFileAndARefusalCarryTheHeadersOfTheirLayers) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);

  const auto script = http_request(port, "GET", "/main.js", {{"Origin", own}, {"X-Request-Id", "ui-file-1"}});
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->headers.at("x-request-id"), "ui-file-1");
  EXPECT_EQ(script->headers.at("access-control-allow-origin"), own);
  EXPECT_EQ(script->headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(script->headers.at("referrer-policy"), "no-referrer");
  // A script takes the whole security table, framing and policies included, like a page.
  EXPECT_EQ(script->headers.at("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(script->headers.at("cross-origin-opener-policy"), "same-origin");
  EXPECT_EQ(script->headers.at("cross-origin-embedder-policy"), "credentialless");
  EXPECT_TRUE(script->headers.at("content-security-policy").starts_with("connect-src 'self' blob:"));
  EXPECT_EQ(script->headers.at("cache-control"), "no-cache, max-age=0, must-revalidate");
  EXPECT_NE(script->headers.at("vary").find("accept-encoding"), std::string::npos);
  EXPECT_NE(script->headers.at("vary").find("origin"), std::string::npos);
  ASSERT_TRUE(script->headers.contains("etag"));
  EXPECT_FALSE(script->body.empty());

  const std::string tag = script->headers.at("etag");
  const auto again = http_request(port, "GET", "/main.js", {{"If-None-Match", tag}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  EXPECT_TRUE(again->headers.contains("x-request-id"));

  const auto packed = http_request(port, "GET", "/main.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->status, 200);
  EXPECT_EQ(packed->headers.at("content-encoding"), "gzip");
  EXPECT_EQ(packed->headers.at("etag"), tag);  // the identity form's validator, as before

  const auto refused = http_request(port, "GET", "/api/providers", {{"Origin", own}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->headers.at("access-control-allow-origin"), own);
  EXPECT_FALSE(refused->headers.contains("x-request-id"));
  EXPECT_FALSE(refused->headers.contains("x-content-type-options"));
}

}  // namespace
}  // namespace sivo::e2e
