// Two nodes in one process: each node's chat state keeps its own caches, so what one node's turns
// leave (prompt lists, measured reuse, checkpoints, the stable prefix hash, the pinned identity)
// never reaches the other.
#include "chat/state/chat_caches.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "chat/state/chat_state.h"
#include "core/log.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

struct TwoNodes {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  ChatCaches& a() { return chat_state(first).caches; }
  ChatCaches& b() { return chat_state(second).caches; }
};

TEST(ChatCachesTest, PromptListsAndMeasuredReuseStayWithTheirNode) {
  TwoNodes nodes;
  const context::MessageList first_list{json{{"role", "system"}, {"content", "A"}},
                                        json{{"role", "user"}, {"content", "hi"}}};
  nodes.a().prompt_prefixes.check("7", first_list);
  EXPECT_TRUE(nodes.a().prompt_prefixes.contains("7"));
  EXPECT_FALSE(nodes.b().prompt_prefixes.contains("7"));

  // The second node never saw conversation 7, so a rewritten head there is no prefix break.
  const context::MessageList rewritten{json{{"role", "system"}, {"content", "B"}},
                                       json{{"role", "user"}, {"content", "hi"}}};
  log::Capture capture;
  nodes.b().prompt_prefixes.check("7", rewritten);
  EXPECT_FALSE(capture.contains("[PrefixBreak]"));

  nodes.a().measured_reuse.record(7, 100, 20, std::chrono::steady_clock::time_point{});
  EXPECT_TRUE(nodes.a().measured_reuse.find(7).has_value());
  EXPECT_FALSE(nodes.b().measured_reuse.find(7).has_value());
}

TEST(ChatCachesTest, CheckpointsHashAndIdentityStayWithTheirNode) {
  TwoNodes nodes;
  ContextCheckpoint checkpoint;
  checkpoint.markers.push_back({});
  nodes.a().context_checkpoints.put(7, checkpoint);
  EXPECT_EQ(nodes.b().context_checkpoints.size(), 0u);
  EXPECT_TRUE(nodes.b().context_checkpoints.take(7).markers.empty());
  EXPECT_EQ(nodes.a().context_checkpoints.take(7).markers.size(), 1u);

  nodes.a().stable_prefix_hash.note("abc");
  EXPECT_EQ(nodes.b().stable_prefix_hash.last(), std::nullopt);
  EXPECT_FALSE(nodes.b().stable_prefix_hash.note("abc"));

  EXPECT_EQ(nodes.a().pinned_identity.get([] { return std::string("first policy"); }), "first policy");
  EXPECT_EQ(nodes.b().pinned_identity.get([] { return std::string("second policy"); }), "second policy");
}

}  // namespace
}  // namespace sivo::chat
