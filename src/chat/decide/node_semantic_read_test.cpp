// The node's semantic read: with SIVO_SEMANTIC_ALLOW_MAIN_LANE set to "1" a read that no small lane
// answered is asked of the chat lane through the node's background-call scheduler.
#include "chat/decide/node_semantic_read.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/local/testing/local_fixtures.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

using namespace testing;

TEST(NodeSemanticRead, TheChatLaneBackgroundCallAnswersOnlyWhenAllowed) {
  struct Case {
    const char* allow;  // nullptr: unset
    bool answered;
  };
  for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.allow ? c.allow : "unset");
    std::atomic<size_t> posts{0};
    StubHttpServer lane([&](const StubRequest& r, StubConnection& conn) {
      if (r.method == "POST") ++posts;
      conn.send_response(200, "application/json", R"({"choices":[{"message":{"content":" {\"pick\":\"a\"} "}}]})");
    });
    if (c.allow)
      ::setenv("SIVO_SEMANTIC_ALLOW_MAIN_LANE", c.allow, 1);
    else
      ::unsetenv("SIVO_SEMANTIC_ALLOW_MAIN_LANE");
    server::AppState state{server::AppStateInit{}};
    state.lanes->ports.main = lane.port();
    const SemanticReadOutcome outcome = run_awaitable(await_semantic_lane_read(
        state, json::array({{{"role", "system"}, {"content", "Classify."}}, {{"role", "user"}, {"content", "hi"}}}),
        64, lane.port()));
    ::unsetenv("SIVO_SEMANTIC_ALLOW_MAIN_LANE");
    EXPECT_EQ(outcome.answered, c.answered) << outcome.text;
    if (c.answered) {
      EXPECT_EQ(outcome.text, "{\"pick\":\"a\"}");
      EXPECT_EQ(posts.load(), 1u);
    } else {
      EXPECT_EQ(outcome.text, "semantic intent lane unavailable within 280ms");
      EXPECT_EQ(posts.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace sivo::chat
