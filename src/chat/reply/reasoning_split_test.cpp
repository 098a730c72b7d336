#include "chat/reply/reasoning_split.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(CleanReasoningLine, StripsMarksEmphasisAndOneOpener) {
  const struct {
    const char* line;
    const char* cleaned;
  } cases[] = {
      {"  ## **Okay, Let me check**  ", "let me check"},
      {"- > 12) So wait", "wait"},
      {"\xE2\x80\xA2 1. Then `count` it", "count it"},
      {"123. not a list number", "123. not a list number"},
      {"so, so what", "so what"},
      {"Actually, the_word", "theword"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_reasoning_line(c.line), c.cleaned) << c.line;
}

TEST(IsReasoningLine, ByStartsAndObligations) {
  const struct {
    const char* line;
    bool reasoning;
  } cases[] = {
      {"Wait, that is wrong.", true},
      {"Hmm.", true},
      {"**Let me check** the rule", true},
      {"Okay so the user wants a haiku", true},
      {"Let me know if you need more.", false},
      {"Let me be clear about this.", false},
      {"I need to count the letters.", true},
      {"I need to buy bread.", false},
      {"We need to ensure it rhymes.", true},
      {"Paris is the capital.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reasoning_line(c.line), c.reasoning) << c.line;
}

TEST(SplitReasoningFromAnswer, SplitsAtTheFirstAnswerLine) {
  const struct {
    const char* name;
    const char* input;
    std::optional<ReasoningSplit> expected;
  } cases[] = {
      {"label removed from the answer", "Let me check the count.\nThat is five.\nHere is the answer: Five.",
       ReasoningSplit{"Let me check the count.\nThat is five.", "Five."}},
      {"does not open with reasoning", "Five.\nWait, no.", std::nullopt},
      {"all blank", "\n  \n", std::nullopt},
      {"everything is reasoning", "\nHmm, let me see.\n\nI think it works.",
       ReasoningSplit{"Hmm, let me see.\n\nI think it works.", ""}},
      {"an empty cleaned line ends the reasoning", "Wait.\n***\nThe result.",
       ReasoningSplit{"Wait.", "***\nThe result."}},
      {"final answer label any case", "Let me verify.\nFINAL ANSWER: yes",
       ReasoningSplit{"Let me verify.", "yes"}},
  };
  for (const auto& c : cases) {
    const auto got = split_reasoning_from_answer(c.input);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->reasoning, c.expected->reasoning) << c.name;
    EXPECT_EQ(got->answer, c.expected->answer) << c.name;
  }
}

}  // namespace
}  // namespace sivo::chat
