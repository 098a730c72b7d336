// The visible text of a fetched page: markup, scripts and styles dropped, white space collapsed,
// the length capped in characters; and the translation's turn on the main lane's engine.
#include "api/chat/page_text_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "api/chat/testing/chat_route_fixtures.h"
#include "core/json.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::chat {
namespace {

TEST(VisiblePageText, DropsMarkupScriptsAndStyles) {
  EXPECT_EQ(visible_page_text("a<script>x</script>b<p>c</p>"), "abc");
  EXPECT_EQ(visible_page_text("<STYLE>p{}</STYLE>  one\n\n two <b>three</b> "), "one two three");
  EXPECT_EQ(visible_page_text(std::string(12000, 'a')).size(), 10000u);
  // The cap counts characters, and a cut never splits one.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(visible_page_text(wide, 5), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

// A translation on the main lane takes its turn on the engine first (its body pins no slot: the
// whole port) and gives it back after the lane's answer, whatever the answer is.
TEST(TranslateRoute, WaitsWhileTheMainLaneIsBusyAndGivesTheTurnBack) {
  struct Case {
    const char* name;
    std::string reply;
    std::string field;  // "translation" or "error"
  };
  const std::vector<Case> cases = {
      {"an answer", R"({"choices":[{"message":{"content":"Hallo"}}]})", "translation"},
      {"an answer that does not read", "not json", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> asked{0};
    sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& conn) {
      ++asked;
      if (r.target != "/v1/chat/completions") {
        conn.send_response(404, "text/plain", "no");
        return;
      }
      conn.send_response(200, "application/json", c.reply);
    });
    server::testing::TempDir dir;
    std::shared_ptr<server::AppState> state = server::testing::make_state(server::testing::open_db(dir.file("s.db")));
    state->lanes->ports.main = lane.port();
    const auto gate = state->lanes->turn_gates.gate(lane.port());
    std::optional<lanes::EngineTurn> other = gate->try_acquire(lanes::EngineClaim::of_slot(0));
    ASSERT_TRUE(other);
    const server::RouteTable routes = page_text_routes();
    const auto route = std::find_if(routes.begin(), routes.end(), [](const auto& r) { return r.path == "/api/translate"; });
    ASSERT_NE(route, routes.end());
    http::Request request = testing::bare_request("/api/translate", R"({"text":"Hello","target_language":"German"})");
    request.headers.add("x-sivo-local-key", std::string(server::testing::kOwnerTestKey));
    std::optional<http::Response> response;
    std::thread caller([&] { response = sivo::testing::run_awaitable(route->handler(request, *state)); });
    // The Ollama probes of the fixed ports come first; the lane is not asked while it is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(asked.load(), 0u) << "the translation reached a busy engine";
    other.reset();
    caller.join();
    ASSERT_TRUE(response);
    const nlohmann::json body = nlohmann::json::parse(response->body, nullptr, false);
    EXPECT_TRUE(body.contains(c.field)) << response->body;
    if (c.field == "translation") {
      EXPECT_EQ(body["translation"], "Hallo");
    } else {
      // The JSON reader's own words, not a text of the route's.
      EXPECT_EQ(body["error"], parse_json(c.reply).error().message) << response->body;
    }
    EXPECT_GE(asked.load(), 1u);
    EXPECT_EQ(gate->holding() + gate->waiting(), 0u) << "the translation kept its turn";
  }
}

}  // namespace
}  // namespace sivo::api::chat
