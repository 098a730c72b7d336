#include "server/security_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "core/text.h"

#include "server/cors_layer.h"
#include "server/layered_router.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

constexpr std::string_view kStrictCsp =
    "connect-src 'self' blob: ws: wss: http://127.0.0.1:* http://localhost:* https://127.0.0.1:* "
    "https://localhost:*; frame-ancestors 'self'; object-src 'none'; base-uri 'self'; form-action 'self'";
constexpr std::string_view kRelaxedCsp =
    "connect-src 'self' blob: ws: wss: http://127.0.0.1:* http://localhost:* https://127.0.0.1:* "
    "https://localhost:*; frame-ancestors 'self' http://sivo.localhost https://sivo.localhost "
    "http://127.0.0.1:* http://localhost:*; object-src 'none'; base-uri 'self'; form-action 'self'";

// A handler that sets its own framing headers and, for one path, its own cache policy.
boost::asio::awaitable<http::Response> own_headers(http::Request& request, AppState&) {
  http::Response r = http::Response::text(200, "body", "application/javascript");
  r.headers.set("content-security-policy", "default-src *");
  r.headers.set("x-frame-options", "ALLOW");
  if (request.path == "/kept.js") r.headers.set("cache-control", "max-age=60");
  co_return r;
}

TEST(SecurityHeaders, PathRules) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // path, relaxed framing, UI code
      {"/", false, true},
      {"/index.html", false, true},
      {"/vendor/lib/x.txt", false, true},
      {"/app.mjs", false, true},
      {"/style.css", false, true},
      {"/i18n/de.json", false, true},
      {"/manifest.json", false, false},
      {"/logo.png", false, false},
      {"/api/uploads/a.png", true, false},
      {"/api/uploads", false, false},
      {"/uploads/media/mix.mp4", false, false},
      {"/swarm/preview/1/index.html", true, true},
      {"/api/artifacts/7", true, false},
      {"/api/chat", false, false},
      {"/apps/4/index.html", false, true},
      {"/api/swarm/jobs/3/artifacts/page.html", false, true},
      {"/api/swarm/jobs/3", false, false},
  };
  for (const auto& [path, relaxed, ui] : cases) {
    EXPECT_EQ(is_relaxed_framing_path(path), relaxed) << path;
    EXPECT_EQ(is_ui_code_path(path), ui) << path;
    // Pages a model wrote (uploads, a job's previews, deployed apps and artifact files) run
    // sandboxed in an origin of their own.
    const std::set<std::string_view> sandboxed_paths = {"/api/uploads/a.png", "/uploads/media/mix.mp4",
                                                        "/swarm/preview/1/index.html", "/apps/4/index.html",
                                                        "/api/swarm/jobs/3/artifacts/page.html"};
    const std::string sandbox = sandboxed_paths.contains(path) ? "sandbox allow-scripts; " : "";
    EXPECT_EQ(content_security_policy(path), sandbox + std::string(relaxed ? kRelaxedCsp : kStrictCsp))
        << path;
  }
  // Showcase pages run sandboxed, in an origin of their own.
  EXPECT_EQ(content_security_policy("/showcase/demo.html"),
            "sandbox allow-scripts allow-forms allow-popups; " + std::string(kStrictCsp));
  EXPECT_EQ(content_security_policy("/showcases.html"), kStrictCsp);
}

// Files of the open uploads folder (pages a model wrote among them) run in an origin of their own.
const std::string kUploadsCsp = "sandbox allow-scripts; " + std::string(kRelaxedCsp);

// A cached file's answer starts from headers frozen with every layer's: passing the layers again
// leaves them as they are, shared and uncopied. An answer whose frozen or own headers differ from
// the layers' still gets the layers' values, in the order it always had.
TEST(SecurityHeaders, AnAnswerFrozenWithTheLayersHeadersPassesThemUncopied) {
  http::Response probe = http::Response::text(200, std::string(2000, 'x'), "text/javascript; charset=utf-8");
  probe.ui_subresource = true;
  add_layer_headers(probe, "/main.js");
  const auto frozen = http::FrozenHeaders::make(probe.headers);
  http::Response cached;
  cached.headers = http::Headers(frozen);
  add_security_headers(cached.headers, "/main.js", true);
  add_cors_headers(std::nullopt, cached);
  EXPECT_EQ(cached.headers.frozen(), frozen.get());
  EXPECT_TRUE(cached.headers.own_items().empty());
  EXPECT_EQ(cached.headers.items(), probe.headers.items());

  http::Headers other_value;
  other_value.set("x-content-type-options", "other");
  http::Headers stale(http::FrozenHeaders::make(other_value));
  add_security_headers(stale, "/main.js", true);
  EXPECT_EQ(stale.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(stale.frozen(), nullptr);

  // A handler's own header of the same value moves behind the others, as it always did.
  http::Headers own;
  own.set("x-content-type-options", "nosniff");
  own.set("content-type", "text/css");
  add_security_headers(own, "/app.css", true);
  EXPECT_EQ(own.items().front().first, "content-type");
  EXPECT_EQ(own.get("x-content-type-options"), "nosniff");
}

// Every answer, a script or style sheet as much as a page or an API answer, takes the whole
// security table in the table's order; a handler's own framing header gives way.
TEST(SecurityHeaders, EveryAnswerTakesTheWholeTableInItsOrder) {
  const std::vector<std::string_view> table = {"x-content-type-options",       "x-frame-options",
                                               "referrer-policy",              "cross-origin-opener-policy",
                                               "cross-origin-embedder-policy", "cross-origin-resource-policy",
                                               "content-security-policy"};
  struct Case {
    const char* path;
    bool ui_subresource;
    bool own_frame_options;
  };
  const Case cases[] = {{"/main.js", true, false},
                        {"/app.css", true, false},
                        {"/index.html", false, true},
                        {"/api/chat", false, false}};
  for (const auto& c : cases) {
    http::Headers h;
    if (c.own_frame_options) h.set("x-frame-options", "DENY");
    add_security_headers(h, c.path, c.ui_subresource);
    std::vector<std::string_view> names;
    for (const auto& [name, value] : h.items())
      if (std::find(table.begin(), table.end(), name) != table.end()) names.push_back(name);
    EXPECT_EQ(names, table) << c.path;
    EXPECT_EQ(h.get("x-frame-options"), "SAMEORIGIN") << c.path;
    EXPECT_EQ(h.get("cross-origin-embedder-policy"), "credentialless") << c.path;
    EXPECT_EQ(h.get("content-security-policy"), kStrictCsp) << c.path;
  }
}

TEST(SecurityHeaders, OverTheWire) {
  testing::TempDir ui;
  ui.write("index.html", "<html></html>");
  ui.write("logo.png", "png");
  Router router;
  router.add("/api/uploads/{*rest}", MethodRouter().get(own_headers));
  router.add("/app.js", MethodRouter().get(own_headers));
  router.add("/kept.js", MethodRouter().get(own_headers));
  router.set_fallback(ui.path());
  testing::TestServer server(std::move(router), testing::make_state(nullptr));

  struct Case {
    const char* target;
    std::optional<std::string_view> frame_options;
    std::string_view csp;
    std::optional<std::string_view> cache_control;
  };
  const Case cases[] = {
      {"/api/uploads/a.png", std::nullopt, kUploadsCsp, std::nullopt},
      {"/index.html", "SAMEORIGIN", kStrictCsp, kUiNoCache},
      {"/app.js", "SAMEORIGIN", kStrictCsp, kUiNoCache},  // the handler's own CSP and framing replaced
      {"/kept.js", "SAMEORIGIN", kStrictCsp, "max-age=60"},
      {"/logo.png", "SAMEORIGIN", kStrictCsp, std::nullopt},
      {"/missing.txt", "SAMEORIGIN", kStrictCsp, std::nullopt},  // the router's own 404 too
  };
  for (const auto& c : cases) {
    const auto r = server.send("GET", c.target);
    EXPECT_EQ(r.status, std::string_view(c.target) == "/missing.txt" ? 404 : 200) << c.target;
    EXPECT_EQ(r.headers.get("x-frame-options"), c.frame_options) << c.target;
    EXPECT_EQ(r.headers.get("content-security-policy"), c.csp) << c.target;
    EXPECT_EQ(r.headers.get("cache-control"), c.cache_control) << c.target;
    EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(r.headers.get("referrer-policy"), "no-referrer") << c.target;
    EXPECT_EQ(r.headers.get("cross-origin-opener-policy"), "same-origin") << c.target;
    EXPECT_EQ(r.headers.get("cross-origin-embedder-policy"), "credentialless") << c.target;
    EXPECT_EQ(r.headers.get("cross-origin-resource-policy"), "cross-origin") << c.target;
    EXPECT_FALSE(r.headers.has("strict-transport-security")) << c.target;
    // Whether set one by one or taken as the common block, each header is there once.
    std::map<std::string, int> counts;
    for (const auto& [name, value] : r.headers.items()) ++counts[text::ascii_lower(name)];
    for (const auto& [name, count] : counts) EXPECT_EQ(count, 1) << c.target << " " << name;
  }

  const std::pair<const char*, bool> protos[] = {
      {"HTTPS ", true}, {"https", true}, {"http", false}, {"httpss", false}};
  for (const auto& [proto, hsts] : protos) {
    http::Headers h;
    h.set("x-forwarded-proto", proto);
    const auto r = server.send("GET", "/index.html", h);
    EXPECT_EQ(r.headers.get("strict-transport-security"),
              hsts ? std::optional<std::string_view>(kHstsValue) : std::nullopt)
        << proto;
  }
}

}  // namespace
}  // namespace sivo::server
