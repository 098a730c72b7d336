#include "context/history_halving.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::context {
namespace {

nlohmann::json msg(const char* role, const char* content = "x") {
  return {{"role", role}, {"content", content}};
}

TEST(DropOlderHistoryHalf, KeepsSystemMessagesAndTheNewerHalf) {
  const auto sys = msg("system", "s");
  const struct {
    const char* name;
    MessageList input;
    std::optional<size_t> dropped;
    size_t kept_from;  // index in input of the first kept history message
  } cases[] = {
      {"history of one", {sys, msg("user")}, std::nullopt, 0},
      {"user, assistant, user, assistant",
       {sys, msg("user", "1"), msg("assistant"), msg("user", "3"), msg("assistant")},
       2U,
       3},
      {"no user from the middle on",
       {sys, msg("user"), msg("assistant"), msg("assistant"), msg("assistant")},
       std::nullopt,
       0},
      {"an opening assistant message is dropped",
       {sys, msg("assistant"), msg("user"), msg("assistant")},
       1U,
       2},
      {"odd history rounds the middle down",
       {msg("user"), msg("assistant"), msg("user", "2"), msg("assistant"), msg("user", "4")},
       2U,
       2},
      {"a message without a role is history",
       {nlohmann::json{{"content", "c"}}, msg("assistant"), msg("user", "u")},
       2U,
       2},
      {"empty", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto halved = drop_older_history_half(c.input);
    ASSERT_EQ(halved.has_value(), c.dropped.has_value()) << c.name;
    if (!halved) continue;
    EXPECT_EQ(halved->dropped, *c.dropped) << c.name;
    MessageList expected;
    for (const auto& m : c.input) {
      if (message_role_text(m) == "system") expected.push_back(m);
    }
    expected.insert(expected.end(), c.input.begin() + static_cast<std::ptrdiff_t>(c.kept_from),
                    c.input.end());
    EXPECT_EQ(halved->messages, expected) << c.name;
  }
}

TEST(MessageRoleText, StringRolesOnly) {
  EXPECT_EQ(message_role_text(msg("tool")), "tool");
  EXPECT_EQ(message_role_text(nlohmann::json{{"role", 3}}), "");
  EXPECT_EQ(message_role_text(nlohmann::json("text")), "");
}

}  // namespace
}  // namespace sivo::context
