// The mirror channel over a real application event channel: when a frame is published at all, its
// shape, and what a receiving session does with it (account, conversation, origin, the _mirror
// mark); and the fixed error frames.
#include "chat/turn/chat_mirror.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/state/chat_turn_state.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

class ChatMirrorTest : public ::testing::Test {
 protected:
  server::AppState state{server::AppStateInit{}};
  RequestContext ctx;
  ChatMirrorTest() { ctx.account_id = 7; }
};

TEST_F(ChatMirrorTest, PublishesOnlyForASavedConversationWithAnotherListener) {
  auto first = state.app_events.subscribe();
  mirror_chat_event(state, ctx, 5, 1, json{{"type", "token"}});
  EXPECT_EQ(first.try_recv().status, server::AppEventReceived::Status::empty) << "only the sender listens";

  auto second = state.app_events.subscribe();
  mirror_chat_event(state, ctx, 0, 1, json{{"type", "token"}});
  EXPECT_EQ(first.try_recv().status, server::AppEventReceived::Status::empty) << "conversation 0";

  mirror_done_event(state, ctx, 5, 3, "the reply");
  auto got = second.try_recv();
  ASSERT_EQ(got.status, server::AppEventReceived::Status::event);
  EXPECT_EQ(got.event, (json{{"type", "mirror"},
                             {"cid", 5},
                             {"origin", 3},
                             {"account_id", 7},
                             {"event", {{"type", "done"}, {"content", "the reply"}, {"_plain", true}}}}));
}

TEST_F(ChatMirrorTest, ReceivingSessionKeepsOnlyOtherSessionsFramesOfItsAccountAndConversation) {
  const json done{{"type", "done"}, {"content", "r"}, {"_plain", true}};
  const json frame{{"type", "mirror"}, {"cid", 5}, {"origin", 3}, {"account_id", 7}, {"event", done}};
  auto with = [&](const char* key, json value) {
    json f = frame;
    if (value.is_null())
      f.erase(key);
    else
      f[key] = std::move(value);
    return f;
  };
  const MirrorSessionView session{7, 5, 9};
  struct Case {
    const char* name;
    json received;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"kept and marked", frame, R"({"_mirror":true,"_plain":true,"content":"r","type":"done"})"},
      {"another account", with("account_id", 8), std::nullopt},
      {"another conversation", with("cid", 6), std::nullopt},
      {"no conversation", with("cid", nullptr), std::nullopt},
      {"own origin", with("origin", 9), std::nullopt},
      {"no event", with("event", nullptr), std::nullopt},
      {"event that is not an object", with("event", "plain"), R"("plain")"},
      {"not a mirror frame", json{{"type", "sivo_proactive"}, {"message", "hi"}},
       R"({"message":"hi","type":"sivo_proactive"})"},
      {"an event of this account", json{{"type", "sivo_proactive"}, {"account_id", 7}, {"message", "hi"}},
       R"({"account_id":7,"message":"hi","type":"sivo_proactive"})"},
      {"an event of another account", json{{"type", "sivo_proactive"}, {"account_id", 8}, {"message", "hi"}},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mirror_text_for_session(c.received, session), c.want) << c.name;
}

TEST(ChatFramesTest, FixedErrorFramesAndSessionOrigins) {
  EXPECT_EQ(json::parse(build_grant_revoked_frame()),
            (json{{"type", "error"},
                  {"error", "This device is no longer signed in to the account. Sign in again to reconnect."},
                  {"code", "grant_revoked"}}));
  EXPECT_EQ(build_database_ephemeral_frame({"disk full", "/x/sivora.db"}),
            (json{{"type", "error"},
                  {"code", "database_ephemeral"},
                  {"content", "database_ephemeral"},
                  {"reason", "disk full"}}));
  ChatTurnState turns;
  const uint64_t a = turns.take_session_origin();
  const uint64_t b = turns.take_session_origin();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sivo::chat
