#include "server/ephemeral_guard.h"

#include <gtest/gtest.h>

#include <atomic>

#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

boost::asio::awaitable<http::Response> reached(http::Request& request, AppState&) {
  co_return http::Response::text(200, "reached " + request.method);
}

// The layer as the stack builds it: with the process-wide database status.
class EphemeralGuard : public ::testing::Test {
 protected:
  void TearDown() override { clear_database_ephemeral_state(); }

  // "/auth/login" is a repair route; the other two repair paths are served by no route here.
  static Router router() {
    Router r;
    for (const char* path : {"/api/agents", "/api/chat", "/api/tasks/1", "/api/self_update/install/x"})
      r.add(path, MethodRouter().any(reached));
    r.add("/auth/login", MethodRouter().any(reached).meta({.repair = true}));
    return r;
  }
};

TEST_F(EphemeralGuard, RefusesWritesWhileTheDatabaseIsInMemory) {
  testing::TestServer server(router(), testing::make_state(nullptr));
  set_database_ephemeral_state({"disk I/O error", "/data/sivora.db"});

  struct Case {
    const char* method;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {"GET", "/api/agents", true},
      {"HEAD", "/api/agents", true},
      {"OPTIONS", "/api/chat", true},
      {"POST", "/api/chat", false},
      {"PUT", "/api/chat", false},
      {"PATCH", "/api/chat", false},
      {"DELETE", "/api/tasks/1", false},
      {"PROPFIND", "/api/agents", false},
      {"POST", "/api/database/retry-open", true},
      {"POST", "/api/database/retry-open?now=1", true},  // the query is not part of the path
      {"POST", "/auth/login", true},
      {"POST", "/api/self_update/install", true},
      {"POST", "/api/self_update/install/x", false},  // exact paths only
  };
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  for (const auto& c : cases) {
    http::Headers headers;
    headers.set("origin", origin);
    const auto r = server.send(c.method, c.target, headers);
    const std::string name = std::string(c.method) + " " + c.target;
    if (c.passes) {
      EXPECT_NE(r.status, 503) << name;
      continue;
    }
    EXPECT_EQ(r.status, 503) << name;
    EXPECT_EQ(r.headers.get("content-type"), "application/json") << name;
    EXPECT_EQ(
        r.body,
        R"({"error":"database_ephemeral","ok":false,"path":"/data/sivora.db","reason":"disk I/O error",)"
        R"("repair":"/api/database/retry-open","state":"database_ephemeral"})")
        << name;
    // Refused outside the inner layers, inside CORS.
    EXPECT_EQ(r.headers.get("access-control-allow-origin"), origin) << name;
    EXPECT_FALSE(r.headers.has("x-request-id")) << name;
    EXPECT_FALSE(r.headers.has("x-content-type-options")) << name;
  }

  // A successful reopen clears the status; the very next write passes.
  clear_database_ephemeral_state();
  EXPECT_EQ(server.send("POST", "/api/chat").body, "reached POST");
}

TEST_F(EphemeralGuard, NeverRefusesWithTheDatabaseOnFile) {
  testing::TestServer server(router(), testing::make_state(nullptr));
  for (const char* method : {"POST", "PUT", "DELETE", "PROPFIND"})
    EXPECT_EQ(server.send(method, "/api/chat").status, 200) << method;
}

TEST_F(EphemeralGuard, ReadsTheStatusAfreshForEveryRequest) {
  std::atomic<int> reads = 0;
  LayerOptions options;
  options.read_database_status = [&reads]() -> std::optional<DatabaseEphemeralState> {
    ++reads;
    return DatabaseEphemeralState{"r", "p"};
  };
  testing::TestServer server(router(), testing::make_state(nullptr), std::move(options));
  EXPECT_EQ(server.send("POST", "/api/chat").status, 503);
  EXPECT_EQ(server.send("POST", "/api/chat").status, 503);
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace sivo::server
