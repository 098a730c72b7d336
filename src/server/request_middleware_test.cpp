#include "server/request_middleware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/log.h"
#include "server/route_table.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

using namespace std::chrono_literals;

TEST(RequestMiddleware, RouteKeys) {
  const std::string long_path = "/" + std::string(199, 'a');  // 200 bytes
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"GET", "/api/orgs/42/members/7", "GET /api/orgs/{n}/members/{n}"},
      {"DELETE", "/api/tasks/12", "DELETE /api/tasks/{n}"},
      {"DELETE", "/api/tasks/9999", "DELETE /api/tasks/{n}"},
      {"DELETE", "/api/tasks/12a", "DELETE /api/tasks/12a"},
      {"GET", "/", "GET /"},
      {"GET", "/api//7/", "GET /api//{n}/"},
      {"GET", "/-1", "GET /-1"},
      {"GET", long_path, "GET " + long_path},
      {"GET", long_path + "b", "(other)"},
  };
  for (const auto& [method, path, key] : cases) EXPECT_EQ(route_key(method, path), key) << path;
}

// Fast, successful answers are logged only under "/api/" and "/chat/", the UI's polling routes
// left out; slow or failed ones always.
TEST(RequestMiddleware, WhichRequestsAreLogged) {
  const std::tuple<const char*, int, uint64_t, bool> cases[] = {
      {"/api/chat", 200, 5, true},
      {"/chat/ws", 101, 1, true},
      {"/api/operator/status", 200, 15, false},
      {"/api/operator/status", 500, 15, true},
      {"/api/operator/status", 200, 1000, true},
      {"/api/agents/3/operator-sessions", 200, 10, false},
      {"/api/notifications", 399, 10, false},
      {"/api/notifications/x", 200, 10, true},
      {"/api/proactive/recent", 200, 10, false},
      {"/api/mesh/devices", 200, 10, false},
      {"/api/models/active", 200, 10, false},
      {"/api/models/active/x", 200, 10, true},
      {"/api/undo/status", 200, 10, true},
      {"/auth/login", 200, 10, false},
      {"/files/read", 200, 10, false},
      {"/v1/chat/completions", 200, 10, false},
      {"/index.html", 200, 5, false},
      {"/index.html", 200, 1500, true},
      {"/index.html", 404, 5, true},
      {"/api", 200, 5, false},
      {"/chatter", 200, 5, false},
  };
  for (const auto& [path, status, ms, logged] : cases)
    EXPECT_EQ(should_log_request(path, status, ms), logged)
        << path << " " << status << " " << ms;
}

TEST(RequestMiddleware, ClientRequestIds) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abc-DEF-123", "abc-DEF-123"},
      {"  spaced-id  ", "spaced-id"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"under_score", std::nullopt},
      {"dot.ted", std::nullopt},
      {"   ", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& [value, accepted] : cases) {
    http::Headers h;
    h.set("x-request-id", value);
    EXPECT_EQ(accepted_request_id(h), accepted) << value;
  }
  EXPECT_EQ(accepted_request_id(http::Headers{}), std::nullopt);
}

// Ids made on several threads at once: every one is a well-formed version-4 UUID, none repeats
// within or across threads, and every random digit takes many values.
TEST(RequestMiddleware, NewIdsAreVersionFourUuids) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_request_id());
      });
    for (auto& thread : threads) thread.join();
  }
  std::set<std::string> seen;
  std::array<std::set<char>, 36> digits;
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      ASSERT_EQ(id.size(), 36u);
      for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
      EXPECT_EQ(id[14], '4') << id;
      EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
      for (size_t k = 0; k < id.size(); ++k) digits[k].insert(id[k]);
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (size_t k = 0; k < digits.size(); ++k) {
    if (k == 8 || k == 13 || k == 18 || k == 23 || k == 14) continue;  // hyphens and the version
    const size_t expected = k == 19 ? 4u : 16u;                          // the variant digit: 8, 9, a, b
    EXPECT_EQ(digits[k].size(), expected) << "position " << k;
  }
}

TEST(RequestMiddleware, StatisticsAreBoundedAndSaturate) {
  RouteLatencyStats stats(std::chrono::steady_clock::time_point{});
  for (int i = 0; i < 256; ++i) stats.record("GET /r" + std::to_string(i), false, 200, 1);
  stats.record("GET /new", true, 404, 7);
  stats.record("GET /r5", true, 500, 9);
  auto snap = stats.snapshot();
  EXPECT_EQ(snap.routes.size(), 257u);
  EXPECT_FALSE(snap.routes.contains("GET /new"));
  EXPECT_EQ(snap.routes.at("(other)"), (RouteStats{1, 1, 1, 7, 7}));
  EXPECT_EQ(snap.routes.at("GET /r5"), (RouteStats{2, 1, 1, 10, 9}));

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  stats.record("GET /r1", false, 200, kMax - 1);
  stats.record("GET /r1", false, 200, 5);
  EXPECT_EQ(stats.snapshot().routes.at("GET /r1").total_ms, kMax);
  EXPECT_EQ(stats.snapshot().routes.at("GET /r1").max_ms, kMax - 1);
}

// Threads count into shards of their own; a snapshot adds them up, and the bound on route keys
// holds for the whole table, not per thread.
TEST(RequestMiddleware, StatisticsFromManyThreadsAddUp) {
  RouteLatencyStats stats(std::chrono::steady_clock::time_point{});
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 60;  // 8 x 60 overlapping keys: 300 distinct ones
  constexpr int kRounds = 5;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&stats, t] {
        for (int round = 0; round < kRounds; ++round)
          for (int k = 0; k < kKeysPerThread; ++k)
            stats.record("GET /r" + std::to_string(t * 30 + k), round == 0, k == 0 ? 500 : 200,
                         static_cast<uint64_t>(t + 1));
      });
    for (auto& thread : threads) thread.join();
  }
  const auto routes = stats.snapshot().routes;
  EXPECT_EQ(routes.size(), kMaxRouteKeys + 1);
  ASSERT_TRUE(routes.contains(std::string(kOtherRouteKey)));
  RouteStats total;
  for (const auto& [key, s] : routes) {
    total.count += s.count;
    total.logged += s.logged;
    total.errors += s.errors;
    total.total_ms += s.total_ms;
    total.max_ms = std::max(total.max_ms, s.max_ms);
  }
  EXPECT_EQ(total.count, uint64_t{kThreads * kKeysPerThread * kRounds});
  EXPECT_EQ(total.logged, uint64_t{kThreads * kKeysPerThread});
  EXPECT_EQ(total.errors, uint64_t{kThreads * kRounds});
  EXPECT_EQ(total.total_ms, uint64_t{kKeysPerThread * kRounds * (kThreads * (kThreads + 1) / 2)});
  EXPECT_EQ(total.max_ms, uint64_t{kThreads});
  // A key two threads share is one entry with both threads' counts ("GET /r30" is thread 0's
  // 31st key and thread 1's first); a restart empties every shard.
  if (routes.contains("GET /r30")) {
    EXPECT_EQ(routes.at("GET /r30").count, uint64_t{2 * kRounds});
  }
  stats.restart(std::chrono::steady_clock::time_point{});
  EXPECT_TRUE(stats.snapshot().routes.empty());
  stats.record("GET /after", false, 200, 3);
  EXPECT_EQ(stats.snapshot().routes.at("GET /after"), (RouteStats{1, 0, 0, 3, 3}));
}

// The layer alone, on an injected clock: the duration, the log line and the counters.
TEST(RequestMiddleware, LogsAndCountsByDurationAndStatus) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::chrono::milliseconds took;
    bool logged;
  };
  const Case cases[] = {
      {"POST", "/api/chat", 200, 1834ms, true},         {"GET", "/api/operator/status", 200, 15ms, false},
      {"GET", "/api/operator/status", 500, 15ms, true}, {"GET", "/index.html", 200, 5ms, false},
      {"GET", "/index.html", 200, 1500ms, true},        {"GET", "/chat/ws", 200, 0ms, true},
  };
  RouteLatencyStats stats(std::chrono::steady_clock::time_point{});
  ManualClock clock;
  for (const auto& c : cases) {
    log::Capture capture;
    http::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers.set("x-request-id", "client-id-1");
    const RequestTrace trace = begin_request_trace(clock, request);
    clock.advance(c.took);
    http::Response response = http::Response::text(c.status, "ok");
    finish_request_trace(stats, clock, trace, response);
    EXPECT_EQ(response.headers.get("x-request-id"), "client-id-1");
    const auto lines = capture.lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.path;
      EXPECT_EQ(lines[0].stream, log::Stream::out);
      EXPECT_EQ(lines[0].text, "[Req] id=client-id-1 " + std::string(c.method) + " " + c.path + " " +
                                   std::to_string(c.status) + " " + std::to_string(c.took.count()) + "ms");
    } else {
      EXPECT_TRUE(lines.empty()) << c.path;
    }
  }
  const auto routes = stats.snapshot().routes;
  EXPECT_EQ(routes.at("GET /api/operator/status"), (RouteStats{2, 1, 1, 30, 15}));
  EXPECT_EQ(routes.at("GET /index.html"), (RouteStats{2, 1, 0, 1505, 1500}));
  EXPECT_EQ(routes.at("POST /api/chat"), (RouteStats{1, 1, 0, 1834, 1834}));
  EXPECT_EQ(routes.at("GET /chat/ws"), (RouteStats{1, 1, 0, 0, 0}));
}

boost::asio::awaitable<http::Response> echo_request_id(http::Request& request, AppState&) {
  co_return http::Response::text(
      200, std::string(request.headers.get("x-request-id").value_or("")) + "|" + request.context.request_id);
}

TEST(RequestMiddleware, IdsOverTheWire) {
  Router router;
  router.add("/api/id", MethodRouter().get(echo_request_id));
  RouteLatencyStats stats(std::chrono::steady_clock::time_point{});
  LayerOptions options;
  options.route_stats = &stats;
  testing::TestServer server(std::move(router), testing::make_state(nullptr), std::move(options));

  http::Headers kept;
  kept.set("x-request-id", "my-id-7");
  auto r = server.send("GET", "/api/id", kept);
  EXPECT_EQ(r.headers.get("x-request-id"), "my-id-7");
  EXPECT_EQ(r.body, "my-id-7|my-id-7");

  for (const std::string& bad : std::vector<std::string>{"bad_id", std::string(65, 'b')}) {
    http::Headers replaced;
    replaced.set("x-request-id", bad);
    r = server.send("GET", "/api/id", replaced);
    const std::string id(r.headers.get("x-request-id").value_or(""));
    EXPECT_EQ(id.size(), 36u) << bad;
    EXPECT_EQ(r.body, id + "|" + id) << bad;  // the handler sees the new id
  }
  // Counted under the route's key; a refused or preflight request is not counted.
  server.send("OPTIONS", "/api/id");
  EXPECT_EQ(stats.snapshot().routes.at("GET /api/id").count, 3u);
  EXPECT_EQ(stats.snapshot().routes.size(), 1u);
}

}  // namespace
}  // namespace sivo::server
