// The SSE turn's web step against a stand-in judge lane and a stand-in SearXNG: a message under 9
// characters is never judged, a "search" verdict gives the lookup block, "no search" gives nothing,
// and a judge that cannot answer is logged and skipped.
#include "chat/turn/turn_web_step.h"

#include <gtest/gtest.h>

#include "chat/local/testing/local_fixtures.h"
#include "core/log.h"
#include "lanes/lane_runtime_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

struct WebStepRig {
  sivo::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "db.sqlite").string()));
  std::string verdict;  // the judge's answer; empty: it fails with 503
  std::atomic<int> judged{0};
  StubHttpServer judge{[this](const StubRequest& r, StubConnection& c) {
    // Health and slot probes are answered, only completions count as judging.
    if (r.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", "{}");
      return;
    }
    ++judged;
    if (verdict.empty()) {
      c.send_response(503, "application/json", "{}");
      return;
    }
    c.send_response(200, "application/json", testing::openai_reply(verdict));
  }};
  StubHttpServer searx{[](const StubRequest&, StubConnection& c) {
    c.send_response(200, "application/json",
                    R"({"results":[{"title":"Paris weather","url":"https://weather.example/paris","content":"paris weather today sunny"}]})");
  }};
  uint16_t chat_port = testing::dead_port();

  WebStepRig() {
    // Decisions reach the judge as the chat lane's sibling: the chat lane itself is not running.
    state->lanes->ports.main = chat_port;
    state->lanes->ports.operator_lane = judge.port();
    state->web_search.urls.searxng = "http://127.0.0.1:" + std::to_string(searx.port());
  }
  std::optional<std::string> run(std::string message) {
    return sivo::testing::run_awaitable(sse_turn_web_lookup(*state, std::move(message), chat_port));
  }
};

TEST(SseTurnWebStep, SearchesOnlyWhenTheJudgeSaysSo) {
  {
    WebStepRig rig;
    rig.verdict = R"({"can_state_it":true,"could_have_changed":true})";
    EXPECT_FALSE(rig.run("  8 chars  ").has_value());
    EXPECT_EQ(rig.judged.load(), 0);
    log::Capture capture;
    auto block = rig.run("paris weather today");
    ASSERT_TRUE(block.has_value());
    EXPECT_TRUE(block->starts_with("[Web lookup] Searched the web for \"paris weather today\" (via searxng). Results:"))
        << *block;
    EXPECT_TRUE(capture.contains("[SSE] pre-search ran in "));
    EXPECT_EQ(rig.judged.load(), 1);
  }
  {
    WebStepRig rig;
    rig.verdict = R"({"can_state_it":true,"could_have_changed":false})";
    EXPECT_FALSE(rig.run("who wrote the odyssey").has_value());
    EXPECT_EQ(rig.judged.load(), 1);
  }
  {
    WebStepRig rig;
    log::Capture capture;
    EXPECT_FALSE(rig.run("who wrote the odyssey").has_value());
    EXPECT_TRUE(capture.contains("[SSE] web judge unavailable - answering without a search"));
  }
}

}  // namespace
}  // namespace sivo::chat
