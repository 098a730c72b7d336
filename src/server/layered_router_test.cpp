#include "server/layered_router.h"

#include <gtest/gtest.h>

#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

boost::asio::awaitable<http::Response> long_text(http::Request&, AppState&) {
  co_return http::Response::text(200, std::string(2000, 'a'));
}

boost::asio::awaitable<http::Response> picture(http::Request&, AppState&) {
  co_return http::Response::text(200, std::string(2000, 'p'), "image/png");
}

TEST(LayeredRouter, CompressesAnswersAsTheClientAccepts) {
  testing::TempDir ui;
  ui.write("big.css", std::string(4000, 'c'));
  Router router;
  router.add("/text", MethodRouter().get(long_text));
  router.add("/picture", MethodRouter().get(picture));
  router.set_fallback(ui.path());
  testing::TestServer server(std::move(router), testing::make_state(nullptr));

  http::Headers gzip;
  gzip.set("accept-encoding", "gzip");
  struct Case {
    const char* target;
    bool accept;
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"/text", true, "gzip"},
      {"/text", false, std::nullopt},
      {"/picture", true, std::nullopt},  // images other than SVG stay as they are
      {"/big.css", true, "gzip"},        // the fallback's answers pass the layers too
  };
  for (const auto& c : cases) {
    auto r = server.send("GET", c.target, c.accept ? gzip : http::Headers{});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.headers.get("content-encoding"), c.encoding) << c.target << " accept=" << c.accept;
    if (!c.encoding) {
      EXPECT_EQ(r.body.size(), c.target == std::string_view("/big.css") ? 4000u : 2000u);
    }
  }
}

boost::asio::awaitable<http::Response> event_stream(http::Request&, AppState&) {
  co_return http::Response::text(200, std::string(2000, 'e'), "text/event-stream");
}

boost::asio::awaitable<http::Response> sized(http::Request& request, AppState&) {
  co_return http::Response::text(200, std::string(std::stoul(std::string(*request.param("n"))), 's'));
}

TEST(LayeredRouter, NegotiatesTheEncoding) {
  Router router;
  router.add("/text", MethodRouter().get(long_text));
  router.add("/events", MethodRouter().get(event_stream));
  router.add("/sized/{n}", MethodRouter().get(sized));
  testing::TestServer server(std::move(router), testing::make_state(nullptr));
  struct Case {
    const char* target;
    const char* accept;
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"/text", "gzip, deflate, br, zstd", "br"},
      {"/text", "gzip;q=1.0, br;q=0.5", "gzip"},
      {"/text", "deflate;q=0.9, zstd;q=0.8", "deflate"},
      {"/text", "zstd", "zstd"},
      {"/text", "gzip, identity;q=0", "gzip"},
      {"/text", "identity;q=1, gzip;q=0.5", std::nullopt},
      {"/text", "gzip;q=0", std::nullopt},
      {"/text", "*;q=0", std::nullopt},
      {"/events", "gzip, br", std::nullopt},  // server-sent events are never compressed
      {"/sized/31", "gzip", std::nullopt},    // below the 32-byte floor
      {"/sized/32", "gzip", "gzip"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.set("accept-encoding", c.accept);
    const auto r = server.send("GET", c.target, h);
    EXPECT_EQ(r.status, 200) << c.target << " " << c.accept;
    EXPECT_EQ(r.headers.get("content-encoding"), c.encoding) << c.target << " " << c.accept;
  }
}

TEST(LayeredRouter, StaticFilesPassEveryLayer) {
  testing::TempDir ui;
  ui.write("app.css", std::string(500, 'c'));
  Router router;
  router.set_fallback(ui.path());
  testing::TestServer server(std::move(router), testing::make_state(nullptr));
  http::Headers h;
  h.set("accept-encoding", "gzip");
  h.set("origin", "http://localhost:" + std::to_string(server.port()));
  const auto r = server.send("GET", "/app.css", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-encoding"), "gzip");
  EXPECT_TRUE(r.headers.has("x-request-id"));
  EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.headers.get("cache-control"), "no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(r.headers.get("access-control-allow-origin"),
            "http://localhost:" + std::to_string(server.port()));
}

// Each layer that refuses a request ends it there: its answer passes only the layers outside it
// (CORS adds its headers to every refusal but the Host check's), never the middleware's id or the
// security headers of the layers inside.
TEST(LayeredRouter, ARefusalPassesOnlyTheLayersOutsideIt) {
  Router router;
  router.add("/private", MethodRouter().get(long_text));
  router.add("/open",
             MethodRouter().get(long_text).post(long_text).meta(RouteMeta{.access = RouteAccess::public_}));
  LayerOptions options;
  options.read_database_status = [] {
    return std::optional<DatabaseEphemeralState>(
        DatabaseEphemeralState{.reason = "disk full", .path = "/x.db"});
  };
  auto state = testing::make_state(nullptr);
  state->local_key = "another-key";  // the requests come without the owner's key
  testing::TestServer server(std::move(router), state, std::move(options));
  const std::string own = "http://localhost:" + std::to_string(server.port());
  struct Case {
    const char* method;
    const char* target;
    const char* host;  // nullptr: the server's own
    int status;
    bool cors;     // allow-origin and vary of the CORS layer
    bool handled;  // the middleware's id and the security headers
  };
  const Case cases[] = {
      {"GET", "/open", "evil.example", 421, false, false},  // the Host check, outermost
      {"OPTIONS", "/private", nullptr, 200, true, false},   // CORS answers every preflight itself
      {"GET", "/private", nullptr, 401, true, false},       // the account layer
      {"POST", "/open", nullptr, 503, true, false},         // the in-memory database guard
      {"GET", "/open", nullptr, 200, true, true},           // a read passes the guard
      {"GET", "/missing", nullptr, 404, true, true},        // the router's own answer
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.set("origin", own);
    if (c.host) h.set("host", c.host);
    const auto r = server.send(c.method, c.target, h);
    const std::string label = std::string(c.method) + " " + c.target;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.headers.get("access-control-allow-origin").has_value(), c.cors) << label;
    EXPECT_EQ(r.headers.get("vary").has_value(), c.cors) << label;
    EXPECT_EQ(r.headers.has("x-request-id"), c.handled) << label;
    EXPECT_EQ(r.headers.has("x-content-type-options"), c.handled) << label;
    EXPECT_EQ(r.headers.has("content-security-policy"), c.handled) << label;
  }
}

TEST(LayeredRouter, CarriesTheRouteBodyLimit) {
  Router router;
  router.add("/files/upload", MethodRouter().post(long_text).body_limit(kUploadBodyLimit));
  router.add("/text", MethodRouter().get(long_text));
  auto layered = build_layered_router(std::move(router), testing::make_state(nullptr), 18000);
  EXPECT_EQ(layered->body_limit("POST", "/files/upload"), kUploadBodyLimit);
  EXPECT_EQ(layered->body_limit("GET", "/text"), std::nullopt);
}

}  // namespace
}  // namespace sivo::server
