// Reading the local tagger's /classify answer: which bodies give no tags, and how the members are
// read when some are missing or of another type.
#include "chat/decide/local_tagger.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

struct TagCase {
  const char* body;
  bool answered;
  std::vector<std::string> gating;
  std::vector<std::string> advisory;
  bool needs_thought;
};

TEST(LocalTurnTags, ReadFromTheClassifierAnswer) {
  const std::vector<TagCase> cases = {
      {R"({"gating": {"weather": 0.9, "ask_time": 0.7}, "advisory_class_a": {"chat": 1}, "needs_thought": true})",
       true, {"ask_time", "weather"}, {"chat"}, true},
      {R"({})", true, {}, {}, false},
      {R"({"gating": ["weather"], "advisory_class_a": "chat", "needs_thought": "yes"})", true, {}, {}, false},
      {R"({"gating": {}, "needs_thought": 1})", true, {}, {}, false},
      {R"({"needs_thought": false, "advisory_class_a": {"a": 0, "b": 0}})", true, {}, {"a", "b"}, false},
      {"not json", false, {}, {}, false},
      {"", false, {}, {}, false},
      {R"(["weather"])", false, {}, {}, false},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<LocalTurnTags> tags = read_local_turn_tags(c.body);
    ASSERT_EQ(tags.has_value(), c.answered);
    if (!tags) continue;
    EXPECT_EQ(tags->gating, c.gating);
    EXPECT_EQ(tags->advisory_class_a, c.advisory);
    EXPECT_EQ(tags->needs_thought, c.needs_thought);
  }
}

}  // namespace
}  // namespace sivo::chat
