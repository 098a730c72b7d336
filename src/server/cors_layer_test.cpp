#include "server/cors_layer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

TEST(CorsLayer, AllowedOrigins) {
  // The desktop web view's origins belong to a server the window started, and to no other. An
  // origin of another port (a UI development server) only once the owner trusts it in settings.
  const CorsPolicy headless(18001);
  const CorsPolicy desktop(18001, /*desktop_shell=*/true);
  const CorsPolicy trusting(18001, /*desktop_shell=*/false, {"http://localhost:3000"});
  struct Case {
    const char* origin;
    bool headless_allows;
    bool desktop_allows;
    bool trusting_allows;
  };
  const Case cases[] = {
      {"http://localhost:18001", true, true, true},
      {"http://127.0.0.1:18001", true, true, true},
      {"http://localhost:3000", false, false, true},
      {"http://127.0.0.1:3000", false, false, false},
      {"sivo://localhost", false, true, false},
      {"http://sivo.localhost", false, true, false},
      {"https://sivo.localhost", false, true, false},
      {"sivo://localhost/", false, false, false},
      {"SIVO://localhost", false, false, false},
      {"http://localhost:3001", false, false, false},
      {"http://localhost:18000", false, false, false},
      {"http://LOCALHOST:3000", false, false, false},
      {" http://localhost:3000", false, false, false},
      {"http://localhost:3000/", false, false, false},
      {"null", false, false, false},
      {"", false, false, false},
  };
  EXPECT_EQ(headless.allowed_origins().size(), 2u);
  EXPECT_EQ(desktop.allowed_origins().size(), 5u);
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_cors_origin(c.origin, headless.allowed_origins()), c.headless_allows) << c.origin;
    EXPECT_EQ(is_allowed_cors_origin(c.origin, desktop.allowed_origins()), c.desktop_allows) << c.origin;
    EXPECT_EQ(is_allowed_cors_origin(c.origin, trusting.allowed_origins()), c.trusting_allows) << c.origin;
  }
}

struct Counter {
  std::atomic<int> calls{0};
};

boost::asio::awaitable<http::Response> counted(Counter* counter, int status) {
  counter->calls++;
  co_return http::Response::text(status, std::string(100, 'x'));
}

TEST(CorsLayer, PreflightAndHeadersOverTheWire) {
  Counter counter;
  Router router;
  router.add("/api/thing",
             MethodRouter()
                 .get([&counter](http::Request&, AppState&) { return counted(&counter, 200); })
                 .post([&counter](http::Request&, AppState&) { return counted(&counter, 500); }));
  testing::TestServer server(std::move(router), testing::make_state(nullptr));
  const std::string own = "http://localhost:" + std::to_string(server.port());

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::optional<std::string> allow_origin;
  };
  const Case cases[] = {
      {"preflight",
       "OPTIONS",
       "/api/thing",
       {{"origin", own}, {"access-control-request-method", "POST"}},
       200,
       own},
      {"bare OPTIONS, unknown path", "OPTIONS", "/nowhere", {}, 200, std::nullopt},
      {"preflight from a foreign page",
       "OPTIONS",
       "/api/thing",
       {{"origin", "http://localhost:3001"}},
       200,
       std::nullopt},
      {"GET from a development server nobody trusted",
       "GET",
       "/api/thing",
       {{"origin", "http://localhost:3000"}},
       200,
       std::nullopt},
      {"GET from a foreign page",
       "GET",
       "/api/thing",
       {{"origin", "http://localhost:3001"}},
       200,
       std::nullopt},
      {"inner failure still carries CORS", "POST", "/api/thing", {{"origin", own}}, 500, own},
      {"router 404 carries CORS", "GET", "/api/none", {{"origin", own}}, 404, own},
  };
  for (const auto& c : cases) {
    const int before = counter.calls;
    http::Headers headers;
    for (const auto& [name, value] : c.headers) headers.set(name, value);
    const auto r = server.send(c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.get("access-control-allow-origin"), c.allow_origin) << c.name;
    EXPECT_FALSE(r.headers.has("access-control-allow-credentials")) << c.name;
    ASSERT_TRUE(r.headers.get("vary")) << c.name;
    EXPECT_TRUE(r.headers.get("vary")->ends_with(kCorsVary)) << c.name;
    if (std::string_view(c.method) == "OPTIONS") {
      EXPECT_EQ(counter.calls, before) << c.name;
      EXPECT_TRUE(r.body.empty()) << c.name;
      EXPECT_EQ(r.headers.get("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(r.headers.get("access-control-allow-headers"),
                "authorization,content-type,accept,origin,x-sivo-local-key");
      EXPECT_EQ(r.headers.get("access-control-max-age"), "86400");
      // Answered before the request middleware and the security headers.
      EXPECT_FALSE(r.headers.has("x-request-id")) << c.name;
      EXPECT_FALSE(r.headers.has("x-content-type-options")) << c.name;
    } else {
      EXPECT_TRUE(r.headers.has("x-request-id")) << c.name;
      EXPECT_FALSE(r.headers.has("access-control-allow-methods")) << c.name;
    }
  }
}

// The desktop web view's origin over the wire: readable and allowed to write only on a server the
// desktop shell started; on a headless node it is as foreign as any other page.
TEST(CorsLayer, TheWindowsOriginOnlyOnTheWindowsServer) {
  for (const bool desktop : {false, true}) {
    Counter counter;
    Router router;
    router.add("/api/thing",
               MethodRouter()
                   .get([&counter](http::Request&, AppState&) { return counted(&counter, 200); })
                   .post([&counter](http::Request&, AppState&) { return counted(&counter, 200); }));
    auto state = testing::make_state(nullptr);
    if (desktop) state->desktop_state = std::make_shared<Guarded<DesktopState>>();
    testing::TestServer server(std::move(router), state);
    http::Headers headers;
    headers.set("origin", "sivo://localhost");
    const auto read = server.send("GET", "/api/thing", headers);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.headers.get("access-control-allow-origin"),
              desktop ? std::optional<std::string>("sivo://localhost") : std::nullopt)
        << "desktop " << desktop;
    const auto write = server.send("POST", "/api/thing", headers);
    EXPECT_EQ(write.status, desktop ? 200 : 403) << "desktop " << desktop;
    EXPECT_EQ(counter.calls, desktop ? 2 : 1) << "desktop " << desktop;
  }
}

TEST(CorsLayer, VaryKeepsTheCompressionEntry) {
  Counter counter;
  Router router;
  router.add("/api/thing",
             MethodRouter().get([&counter](http::Request&, AppState&) { return counted(&counter, 200); }));
  testing::TestServer server(std::move(router), testing::make_state(nullptr));
  http::Headers headers;
  headers.set("accept-encoding", "gzip");
  const auto r = server.send("GET", "/api/thing", headers);
  EXPECT_EQ(r.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(r.headers.get("vary"),
            "accept-encoding, origin, access-control-request-method, access-control-request-headers");
}

}  // namespace
}  // namespace sivo::server
