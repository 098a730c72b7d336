// Every spelling of a context mode that the settings, the chat frames and the agent records send.
#include "context/context_mode.h"

#include <gtest/gtest.h>

namespace sivo::context {
namespace {

TEST(ContextMode, EachSpelling) {
  struct Case {
    std::string_view text;
    std::optional<ContextMode> mode;
    std::string_view normalized;
    bool is_auto;
  };
  const Case cases[] = {
      {"max", ContextMode::max, "max", false},
      {"MAX", ContextMode::max, "max", false},
      {" Max\t", ContextMode::max, "max", false},
      {"manual", ContextMode::manual, "manual", false},
      {" Manual ", ContextMode::manual, "manual", false},
      {"auto", ContextMode::automatic, "auto", true},
      {" AUTO ", ContextMode::automatic, "auto", true},
      {"adaptive", ContextMode::automatic, "auto", true},
      {"Adaptive", ContextMode::automatic, "auto", true},
      {"", ContextMode::automatic, "auto", true},
      {"   ", ContextMode::automatic, "auto", true},
      // Unknown spellings plan as "auto" but are not the automatic mode's own words.
      {"maximum", std::nullopt, "auto", false},
      {"fixed", std::nullopt, "auto", false},
      {"man ual", std::nullopt, "auto", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_context_mode(c.text), c.mode) << '"' << c.text << '"';
    EXPECT_EQ(normalize_context_mode(c.text), c.normalized) << '"' << c.text << '"';
    EXPECT_EQ(context_mode_is_auto(c.text), c.is_auto) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace sivo::context
