#include "server/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "server/route_table.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::TestServer;

// A handler that names itself and echoes what the router passed on.
RouteHandler named(std::string name) {
  return [name](http::Request& request, AppState&) -> boost::asio::awaitable<http::Response> {
    json params = json::object();
    for (const auto& [k, v] : request.params) params[k] = v;
    json body = {{"handler", name}, {"params", params}, {"body_size", request.body.size()}};
    co_return http::Response::json(200, body.dump());
  };
}

// A router shaped like the real table where it matters for matching.
Router sample_router() {
  Router r;
  r.add("/jobs/", MethodRouter().get(named("jobs")));
  r.add("/api/health", MethodRouter().get(named("health")));
  r.add("/index.html", MethodRouter().get(named("index")));
  r.add("/api/conversations/{id}", MethodRouter().get(named("conv-get")).del(named("conv-del")));
  r.add("/chat/conversations/{id}", MethodRouter().del(named("chat-del")));
  r.add("/chat/conversations/{id}", MethodRouter().put(named("chat-put")));
  r.add("/chat/conversations/{id}", MethodRouter().patch(named("chat-patch")));
  r.add("/api/agents/{id}", MethodRouter().get(named("agent")));
  r.add("/api/agents/search", MethodRouter().get(named("agent-search")));
  r.add("/api/agents/{id}/runs", MethodRouter().get(named("agent-runs")));
  r.add("/api/files/{*path}", MethodRouter().get(named("files-rest")));
  r.add("/swarm/preview/{token}/{job_id}/{*path}", MethodRouter().any(named("preview")));
  r.add("/kb/pages/{*page_path}", MethodRouter().get(named("kb-page")));
  r.add("/api/upload", MethodRouter().post(named("upload")).body_limit(kUploadBodyLimit));
  r.add("/api/echo", MethodRouter().post(named("echo")));
  return r;
}

TEST(RouterMatch, PrecedenceTrailingSlashAndCatchAll) {
  const Router r = sample_router();
  struct Case {
    const char* path;
    const char* pattern_handler;  // nullptr: no match
    std::vector<std::pair<std::string, std::string>> params;
  };
  const Case cases[] = {
      {"/jobs/", "jobs", {}},
      {"/jobs", nullptr, {}},
      {"/api/health/", nullptr, {}},
      {"/API/health", nullptr, {}},
      {"/api/agents/search", "agent-search", {}},  // literal beats parameter
      {"/api/agents/42", "agent", {{"id", "42"}}},
      {"/api/agents/", nullptr, {}},  // a parameter never matches an empty segment
      {"/api/agents/search/runs", "agent-runs", {{"id", "search"}}},  // the literal led nowhere: backtrack
      {"/api/files/a/b/c.txt", "files-rest", {{"path", "a/b/c.txt"}}},
      {"/api/files/", nullptr, {}},  // a catch-all needs a non-empty rest
      {"/swarm/preview/t1/7/x/y/z", "preview", {{"token", "t1"}, {"job_id", "7"}, {"path", "x/y/z"}}},
      {"/kb/pages/guide/intro", "kb-page", {{"page_path", "guide/intro"}}},
      {"relative", nullptr, {}},
      {"", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto m = r.match(c.path);
    if (!c.pattern_handler) {
      EXPECT_FALSE(m.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(m->params, c.params) << c.path;
  }
}

TEST(RouterBuild, ProgrammingFaultsThrow) {
  const char* bad_patterns[] = {"api/health", "", "/a/{*rest}/b", "/a/{}", "/a/x{id}", "/a/{i/d}", "/a/{*}"};
  for (const char* p : bad_patterns) {
    Router r;
    EXPECT_THROW(r.add(p, MethodRouter().get(named("x"))), std::logic_error) << p;
  }
  Router r;
  r.add("/a/{id}", MethodRouter().get(named("x")));
  EXPECT_THROW(r.add("/a/{id}", MethodRouter().get(named("y"))), std::logic_error);     // GET twice
  EXPECT_THROW(r.add("/a/{name}", MethodRouter().post(named("y"))), std::logic_error);  // renamed parameter
  EXPECT_THROW(MethodRouter().get(named("x")).get(named("y")), std::logic_error);
  EXPECT_THROW(MethodRouter().on("PROPFIND", named("x")), std::logic_error);
}

TEST(RouterBuild, AllowTextFollowsRegistrationOrder) {
  Router r = sample_router();
  EXPECT_EQ(r.match("/chat/conversations/1")->methods->allowed_methods(), "DELETE,PUT,PATCH");
  EXPECT_EQ(r.match("/api/conversations/1")->methods->allowed_methods(), "GET,HEAD,DELETE");
  EXPECT_EQ(r.match("/api/health")->methods->allowed_methods(), "GET,HEAD");
}

TEST(RouterBodyLimit, OnlyTheUploadRegistrationCarriesOne) {
  Router r = sample_router();
  r.add("/api/upload", MethodRouter().get(named("upload-status")));  // merged later: no limit of its own
  EXPECT_EQ(r.body_limit("POST", "/api/upload"), kUploadBodyLimit);
  EXPECT_EQ(r.body_limit("GET", "/api/upload"), std::nullopt);
  EXPECT_EQ(r.body_limit("POST", "/api/echo"), std::nullopt);
  EXPECT_EQ(r.body_limit("POST", "/nowhere"), std::nullopt);
}

TEST(RouteTable, RowsAndAliasesCarryTheirMetaToTheLookup) {
  Router r;
  add_routes(r, {
                    {.method = "POST",
                     .path = "/auth/login",
                     .handler = named("login"),
                     .access = RouteAccess::public_,
                     .repair = true},
                    {.method = "GET",
                     .path = "/api/files/{id}",
                     .aliases = {"/files/{id}"},
                     .handler = named("file"),
                     .access = RouteAccess::owner,
                     .body_limit = kUploadBodyLimit},
                    {.method = "DELETE", .path = "/api/files/{id}", .handler = named("file-del")},
                });
  const RouteLookup login = r.lookup("POST", "/auth/login");
  ASSERT_NE(login.route, nullptr);
  EXPECT_EQ(login.route->access, RouteAccess::public_);
  EXPECT_TRUE(login.route->repair);

  // Another method on the same path: no route of its own, but the path's open and repair routes show.
  const RouteLookup put_login = r.lookup("PUT", "/auth/login");
  EXPECT_EQ(put_login.route, nullptr);
  EXPECT_TRUE(put_login.path_known);
  EXPECT_TRUE(put_login.path_open);
  EXPECT_TRUE(put_login.path_repair);

  for (const char* path : {"/api/files/7", "/files/7"}) {
    const RouteLookup head = r.lookup("HEAD", path);  // HEAD reads its GET row
    ASSERT_NE(head.route, nullptr) << path;
    EXPECT_EQ(head.route->access, RouteAccess::owner) << path;
    EXPECT_EQ(r.body_limit("GET", path), kUploadBodyLimit) << path;
  }
  const RouteLookup del = r.lookup("DELETE", "/api/files/7");
  ASSERT_NE(del.route, nullptr);
  EXPECT_EQ(del.route->access, RouteAccess::token) << "the default";
  EXPECT_FALSE(del.path_open);
  EXPECT_EQ(r.lookup("DELETE", "/files/7").route, nullptr) << "the alias belongs to the GET row only";
  EXPECT_EQ(r.match("/api/files/7")->methods->allowed_methods(), "GET,HEAD,DELETE");

  const RouteLookup nowhere = r.lookup("GET", "/nowhere");
  EXPECT_EQ(nowhere.route, nullptr);
  EXPECT_FALSE(nowhere.path_known);
  EXPECT_EQ(r.handler_count(), 4u);
}

// Everything below goes through the real transport and the layer stack.
class RouterOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.write("index.html", "<html>home</html>");
    ui_.write("docs/index.html", "<html>docs</html>");
    Router r = sample_router();
    r.set_fallback(ui_.path());
    server_ = std::make_unique<TestServer>(std::move(r), testing::make_state(nullptr));
  }
  http::LoopbackResponse send(std::string method, std::string target, std::string body = {}) {
    return server_->send(std::move(method), std::move(target), {}, std::move(body));
  }
  static std::string handler_of(const http::LoopbackResponse& r) { return json::parse(r.body).at("handler"); }

  TempDir ui_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RouterOverSocket, TrailingSlashIsExact) {
  auto with = send("GET", "/jobs/");
  EXPECT_EQ(with.status, 200);
  EXPECT_EQ(handler_of(with), "jobs");
  auto without = send("GET", "/jobs");
  EXPECT_EQ(without.status, 404);
  EXPECT_EQ(without.body, "");
}

TEST_F(RouterOverSocket, HeadRunsGetWithoutBody) {
  auto get = send("GET", "/api/health");
  auto head = send("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("content-type"), get.headers.get("content-type"));
}

TEST_F(RouterOverSocket, MethodNotAllowedCarriesAllow) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {"DELETE", "/api/health", "GET,HEAD"},
      {"POST", "/index.html", "GET,HEAD"},
      {"PUT", "/no/such/route", "GET,HEAD"},  // from the fallback
      {"GET", "/chat/conversations/9", "DELETE,PUT,PATCH"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.get("allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "") << c.method << " " << c.target;
  }
  auto ok = send("GET", "/api/conversations/9");
  EXPECT_EQ(handler_of(ok), "conv-get");
  EXPECT_EQ(json::parse(ok.body)["params"]["id"], "9");
}

TEST_F(RouterOverSocket, CatchAllTakesEveryMethodAndTheRest) {
  for (const char* method : {"GET", "DELETE", "POST", "PATCH"}) {
    auto r = send(method, "/swarm/preview/tok/12/a/b/c");
    ASSERT_EQ(r.status, 200) << method;
    EXPECT_EQ(json::parse(r.body)["params"]["path"], "a/b/c") << method;
  }
  auto kb = send("GET", "/kb/pages/one/two");
  EXPECT_EQ(json::parse(kb.body)["params"]["page_path"], "one/two");
}

TEST_F(RouterOverSocket, ParametersArePercentDecoded) {
  auto r = send("GET", "/api/agents/a%20b%2Fc");
  EXPECT_EQ(json::parse(r.body)["params"]["id"], "a b/c");
  auto bad = send("GET", "/api/agents/%FF");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(RouterOverSocket, UploadRouteAcceptsMoreThanTheDefaultLimit) {
  const std::string three_mib(3 * 1024 * 1024, 'x');
  auto upload = send("POST", "/api/upload", three_mib);
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(json::parse(upload.body)["body_size"], three_mib.size());
  auto ordinary = send("POST", "/api/echo", three_mib);
  EXPECT_EQ(ordinary.status, 413);
  EXPECT_TRUE(ordinary.body.starts_with("Failed to buffer the request body")) << ordinary.body;
}

TEST_F(RouterOverSocket, FallbackServesFoldersAndConfines) {
  auto docs = send("GET", "/docs/");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "<html>docs</html>");
  auto redirect = send("GET", "/docs");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers.get("location"), "/docs/");
  EXPECT_EQ(send("GET", "/").body, "<html>home</html>");
  for (const char* escape : {"/../etc/passwd", "/%2e%2e/etc/passwd", "/docs/..%2F..%2Fetc%2Fpasswd"}) {
    auto r = send("GET", escape);
    EXPECT_EQ(r.status, 404) << escape;
    EXPECT_EQ(r.body, "") << escape;
  }
}

}  // namespace
}  // namespace sivo::server
