// Fence labels pulled back onto their backticks, and the colour swatch of an answer about colours.
#include "chat/turn/colour_swatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::chat {
namespace {

TEST(FenceLabels, LabelsMoveOntoTheirBackticks) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blank before a label", "See:\n``` python\nprint(1)\n```\n", "See:\n```python\nprint(1)\n```\n"},
      {"tab before a label", "```\tjson\n{}\n```", "```json\n{}\n```"},
      {"label already in place", "```python\nx\n```", "```python\nx\n```"},
      {"visual on the next line", "```\nvisual\n{\"a\":1}\n```", "```visual\n{\"a\":1}\n```"},
      {"sivo-widget after blank lines", "```\n\n sivo-widget\n{}\n```", "```sivo-widget\n{}\n```"},
      {"visual at the very end stays", "```\nvisual", "```\nvisual"},
      {"plain code stays", "```\nx = 1\n```", "```\nx = 1\n```"},
      {"no fence", "just text", "just text"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalise_fence_labels(c.answer), c.expected) << c.name;
}

TEST(ColourSwatch, OneToEightNamedColoursAreShown) {
  const std::string block_start = "\n\n```visual\n{\"type\":\"swatch\",\"colors\":[";
  struct Case {
    const char* name;
    std::string user;
    std::string answer;
    std::string colours;  // the entries, empty when no swatch
  };
  const std::vector<Case> cases = {
      {"order of first mention", "What colour goes with navy?", "Try gold or Navy blue.",
       R"({"name":"Gold","hex":"#ffb300"},{"name":"Navy","hex":"#1a237e"},{"name":"Blue","hex":"#1e88e5"})"},
      {"a plural counts", "favourite colors?", "Many like reds and greens.",
       R"({"name":"Red","hex":"#e53935"},{"name":"Green","hex":"#43a047"})"},
      {"other letters do not", "colour?", "Redder, greenery and bluest.", ""},
      {"each name once", "colour?", "red, red and red", R"({"name":"Red","hex":"#e53935"})"},
      {"no colour asked", "what fruit?", "An orange.", ""},
      {"nine colours", "colours?", "red blue yellow green orange purple violet pink cyan", ""},
      {"eight colours", "colours?", "red blue yellow green orange purple violet pink",
       R"({"name":"Red","hex":"#e53935"},{"name":"Blue","hex":"#1e88e5"},{"name":"Yellow","hex":"#fdd835"},)"
       R"({"name":"Green","hex":"#43a047"},{"name":"Orange","hex":"#fb8c00"},{"name":"Purple","hex":"#8e24aa"},)"
       R"({"name":"Violet","hex":"#7e57c2"},{"name":"Pink","hex":"#ec407a"})"},
      {"a block already there", "colour?", "Red.\n```visual\n{}\n```", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = add_colour_swatch(c.user, c.answer);
    if (c.colours.empty()) {
      EXPECT_EQ(out, c.answer);
    } else {
      EXPECT_EQ(out, c.answer + block_start + c.colours + "]}\n```");
    }
  }
}

}  // namespace
}  // namespace sivo::chat
