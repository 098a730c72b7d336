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
