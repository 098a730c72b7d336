// Reading one text member of an outside JSON value: only a string member of an object gives a
// text; anything else gives nothing, the fallback, or "" once trimmed.
#include "core/json_member.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sivo {
namespace {

using nlohmann::json;

TEST(JsonMember, OnlyAStringMemberOfAnObjectIsRead) {
  const struct {
    const char* name;
    json value;
    std::optional<std::string> text;  // what text_member gives for the key "k"
  } cases[] = {
      {"a string member", json{{"k", "  two words "}}, "  two words "},
      {"an empty string", json{{"k", ""}}, ""},
      {"a missing member", json{{"other", "x"}}, std::nullopt},
      {"a number", json{{"k", 3}}, std::nullopt},
      {"a null", json{{"k", nullptr}}, std::nullopt},
      {"an object member", json{{"k", json{{"k", "x"}}}}, std::nullopt},
      {"an array", json::array({"k", "x"}), std::nullopt},
      {"a bare string", json("k"), std::nullopt},
      {"null", json(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_member(c.value, "k"), c.text) << c.name;
    EXPECT_EQ(text_member_or(c.value, "k"), c.text.value_or("")) << c.name;
    EXPECT_EQ(text_member_or(c.value, "k", "fallback"), c.text.value_or("fallback")) << c.name;
    EXPECT_EQ(trimmed_text_member(c.value, "k"), c.text ? std::string(text::trim(*c.text)) : "") << c.name;
  }
  EXPECT_EQ(trimmed_text_member(json{{"k", " \t\n "}}, "k"), "");
  EXPECT_EQ(trimmed_text_member(json{{"k", " a b "}}, "k"), "a b");
}

}  // namespace
}  // namespace sivo
