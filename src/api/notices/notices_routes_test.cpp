#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/notices/routes.h"
#include "background/proactive_delivery.h"
#include "core/testing/run_awaitable.h"
#include "core/time.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::notices {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

server::RouteHandler route(const char* method, const char* path) {
  for (const auto& r : routes())
    if (r.method == method && r.path == path) return r.handler;
  ADD_FAILURE() << method << " " << path << " is not a notices route";
  return routes().front().handler;
}

// The messages a page missed: the window since the given time (by default the last five seconds),
// at most `limit` of them (8 by default, 1 to 16), never one older than 45 s, oldest first.
TEST(ProactiveRecent, TheWindowAndTheLimitPickTheNewestMessagesOldestFirst) {
  ManualClock clock;
  auto state = server::testing::make_state(nullptr);
  state->auth.clock = &clock;
  const int64_t now = unix_millis(clock.system_now());
  const background::ProactiveCandidate candidate{"x", "", "k", background::ProactiveKind::check_in, 1};
  // Four older than five seconds, then fourteen within them; the buffer keeps the sixteen newest.
  for (int i = 0; i < 4; ++i)
    background::deliver_proactive_message(*state, kOwnerAccountId, candidate, "old" + std::to_string(i),
                                          now - 20'000 + i);
  for (int i = 0; i < 14; ++i)
    background::deliver_proactive_message(*state, kOwnerAccountId, candidate, "new" + std::to_string(i),
                                          now - 2'000 + i);

  const auto recent = [&](const std::string& query) {
    http::Request request;
    request.method = "GET";
    request.path = "/api/proactive/recent";
    request.query = query;
    const http::Response answer =
        sivo::testing::run_awaitable(route("GET", "/api/proactive/recent")(request, *state));
    EXPECT_EQ(answer.status, 200) << answer.body;
    const json body = json::parse(answer.body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["now_ms"], unix_millis(clock.system_now()));
    std::vector<std::string> said;
    for (const json& m : body["messages"]) said.push_back(m["message"]);
    return said;
  };
  const struct {
    std::string query;
    size_t count;
    std::string first;
    std::string last;
  } cases[] = {
      {"", 8, "new6", "new13"},
      {"limit=0", 1, "new13", "new13"},
      {"limit=abc", 8, "new6", "new13"},
      {"limit=100", 14, "new0", "new13"},
      {"since_ms=abc&limit=100", 14, "new0", "new13"},
      {"since_ms=0&limit=100", 16, "old2", "new13"},
      {"since_ms=" + std::to_string(now - 20'000 + 3) + "&limit=16", 15, "old3", "new13"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> said = recent(c.query);
    ASSERT_EQ(said.size(), c.count) << c.query;
    EXPECT_EQ(said.front(), c.first) << c.query;
    EXPECT_EQ(said.back(), c.last) << c.query;
  }
  // Reading leaves the buffer as it was; 46 s later nothing is recent any more.
  EXPECT_EQ(state->recent_proactive_events.snapshot().size(), 16u);
  clock.advance(46s);
  EXPECT_TRUE(recent("since_ms=0").empty());
}

}  // namespace
}  // namespace sivo::api::notices
