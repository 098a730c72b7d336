// Context items from messages: kinds, system block markers and positions.
#include "context/context_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


namespace sivo::context {
namespace {

using nlohmann::json;

json msg(std::string role, json content) {
  return json{{"role", std::move(role)}, {"content", std::move(content)}};
}

TEST(ContextItems, KindsByRoleAndUserWords) {
  struct Case {
    const char* role;
    const char* content;
    uint8_t kind;
  };
  const Case cases[] = {
      {"system", "anything", 0},
      {"tool", "pytest failed", 5},
      {"assistant", "x", 15},
      {"developer", "x", 14},
      {"User", "x", 14},                                        // roles compare exactly
      {"user", "My PyTest run failed; Source: the CI log", 4},  // test output wins over research words
      {"user", "see arXiv 2401.00001", 7},
      {"user", "[Web Research Context] notes", 7},
      {"user", "Traceback (most recent call last)", 4},
      {"user", "hello there", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_message_kind(c.role, c.content), c.kind) << c.role << ": " << c.content;
  }
}

TEST(ContextItems, ItemsCarryTheirKindsValuesAndPositions) {
  const std::vector<json> messages = {
      msg("system", "You are helpful."),
      msg("user", json::array({{{"type", "text"}, {"text", "parts"}}})),  // no item, still counted
      msg("assistant", "reply"),
      json{{"content", "no role"}},
      msg("tool", "output"),
  };
  const auto items = context_items_from_messages(messages);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (ContextItem{"message:0:system", "You are helpful.", true, true, 0, 100, 100}));
  EXPECT_EQ(items[1], (ContextItem{"message:2:assistant", "reply", false, false, 15, 46, 45}));
  EXPECT_EQ(items[2], (ContextItem{"message:3:unknown", "no role", false, false, 14, 50, 55}));
  EXPECT_EQ(items[3], (ContextItem{"message:4:tool", "output", false, false, 5, 42, 60}));

  // Kinds made by other producers keep their start values.
  EXPECT_EQ(new_context_item(11, "n", "t"), (ContextItem{"n", "t", false, false, 11, 78, 76}));
  EXPECT_EQ(new_context_item(3, "n", "t"), (ContextItem{"n", "t", true, true, 3, 82, 84}));
}

TEST(ContextItems, SystemBlocksAreRecognised) {
  struct Case {
    const char* text;
    uint8_t kind, priority, protect;
    bool flags;
  };
  const Case cases[] = {
      {"Intro\n[Stable facts about this person]\n- likes tea", 9, 100, 96, true},
      {"Relevant memory: the user moved", 8, 82, 76, false},
      {"Context\nRelevant memory: x", 8, 82, 76, false},
      {"Use this recalled context only when it helps", 8, 82, 76, false},
      {"  \n [WEB research CONTEXT] results", 6, 92, 92, false},
      {"Agentic context plan: step 1", 13, 92, 90, false},
      {"[Earlier conversation compressed] summary", 13, 74, 74, true},
      {"Notes with relevant memory: inside a line", 0, 100, 100, true},  // not after a new line
      {"Plain system prompt", 0, 100, 100, true},
  };
  for (const auto& c : cases) {
    const auto items = context_items_from_messages({msg("system", c.text)});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, c.kind) << c.text;
    EXPECT_EQ(items[0].priority, c.priority) << c.text;
    EXPECT_EQ(items[0].protect_priority, c.protect) << c.text;
    EXPECT_EQ(items[0].stable, c.flags) << c.text;
    EXPECT_EQ(items[0].cache_prefix, c.flags) << c.text;
  }
}

}  // namespace
}  // namespace sivo::context
