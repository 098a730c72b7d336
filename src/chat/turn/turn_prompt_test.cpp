#include "chat/turn/turn_prompt.h"

#include <gtest/gtest.h>

#include "context/context_budget.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

TEST(TurnPrompt, ShapedListLeadsWithOneMergedSystemMessage) {
  const context::MessageList in = {role_message("system", "SAFETY"), role_message("user", "hi"),
                                   role_message("system", "client note"), role_message("user", "again")};
  const context::MessageList out = shape_turn_messages(in);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), role_message("system", "SAFETY"));
  size_t leading_systems = 0;
  for (const json& m : out)
    if (m["role"] == "system") ++leading_systems;
  EXPECT_EQ(leading_systems, 1u) << json(out).dump();
  EXPECT_EQ(out.back()["role"], "user");
}

// The next turn's prompt starts with exactly the list built without its message: that list is what
// the chat lane is prefilled with after a turn, so any difference would make the engine read the
// conversation again.
TEST(TurnPrompt, ThePromptWithoutItsMessageIsTheStartOfThePromptWithIt) {
  struct Case {
    const char* what;
    context::MessageList running;
  };
  const std::vector<Case> cases = {
      {"no system message yet", {role_message("user", "hi"), role_message("assistant", "hello")}},
      {"the session's system message", {role_message("system", "SESSION"), role_message("user", "hi"),
                                        role_message("assistant", "hello")}},
      {"an empty conversation", {}},
      {"a summary system message among the turns",
       {role_message("system", "SESSION"), role_message("system", "earlier turns condensed"),
        role_message("user", "hi"), role_message("assistant", "hello")}},
      {"an answer left without its question", {role_message("system", "SESSION"),
                                               role_message("assistant", "left over"),
                                               role_message("user", "hi"), role_message("assistant", "hello")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const context::MessageList start = turn_prompt_messages(c.running, "SYSTEM", std::nullopt);
    const context::MessageList whole = turn_prompt_messages(c.running, "SYSTEM", std::string_view("next one"));
    ASSERT_EQ(whole.size(), start.size() + 1) << json(whole).dump();
    for (size_t i = 0; i < start.size(); ++i) EXPECT_EQ(start[i], whole[i]) << i;
    EXPECT_EQ(whole.back(), role_message("user", "next one"));
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(start.front()["role"], "system");
  }
}

TEST(TurnPrompt, ReplyRoomIsTheReserveAndTheAllowanceOfTheWindow) {
  struct Case {
    uint32_t window;
    uint32_t prompt;
  };
  for (const Case& c : {Case{0, 0}, Case{4096, 100}, Case{4096, 4000}, Case{131072, 20000}}) {
    const TurnReplyRoom room = turn_reply_room(c.window, c.prompt);
    const uint32_t reserve = context::reply_reserve_tokens(c.window);
    EXPECT_EQ(room.reserve, reserve) << c.window;
    EXPECT_GE(room.allowance, reserve) << c.window << " " << c.prompt;
    if (c.window == 4096 && c.prompt == 100) {
      EXPECT_GT(room.allowance, reserve);
    }
  }
}

}  // namespace
}  // namespace sivo::chat
