#include "chat/reply/model_answer_clean.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::chat {
namespace {

struct CleanCase {
  const char* name;
  std::string input;
  std::string expected;
};

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(CleanModelAnswer, CleansOrMarksForRetry) {
  const std::string poem = "Roses are red,\nviolets are blue.";
  const CleanCase cases[] = {
      {"think tag with attributes, any case", "<THINK foo=1>plan</think>Hi", "Hi"},
      {"unclosed think block leaves nothing", "<think>plan", std::string(kRetryEmptyOrGarbled)},
      {"two punctuation marks are garbled", "!!", std::string(kRetryEmptyOrGarbled)},
      {"two letters are an answer", "ok", "ok"},
      {"one digit is an answer", "7", "7"},
      {"empty input", "", std::string(kRetryEmptyOrGarbled)},
      {"leaked first line dropped", "Wait, the user asks for a poem.\n" + poem, poem},
      {"blank lines before the leak dropped too", "\n\nOkay, I need to answer the question.\n\nHello!",
       "Hello!"},
      {"only leaked lines: text kept", "I need to answer the user.", "I need to answer the user."},
      {"label after leaked reasoning", "Let me think about the answer here.\nFinal answer: 42", "42"},
      {"label without leaked reasoning is kept", "Answer: the sky is blue.", "Answer: the sky is blue."},
      {"run of 20 marks cut to 7", "Wow" + std::string(20, '!'), "Wow!!!!!!!"},
      {"run of a multi-byte character cut to 7", "x" + repeat("\xC3\xA9", 10), "x" + repeat("\xC3\xA9", 7)},
      {"indentation is not a run to cut", "```\nif x:\n        y()\n```", "```\nif x:\n        y()\n```"},
      {"space after a sentence end", "done.Next thing!Then", "done. Next thing! Then"},
      {"single letters either side", "a.B", "a. B"},
      {"no spacing inside code", "```\nobj.Method()\n```\nx.Y", "```\nobj.Method()\n```\nx.Y"},
      {"emoji-only line dropped", "Hello\n\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\nBye",
       "Hello\nBye"},
      {"template tokens removed", "<|im_start|>assistant<|im_end|>Sure.", "Sure."},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(clean_model_answer(c.input), c.expected) << c.name;
}

TEST(CleanModelAnswer, RunawayMathNeedsLengthAndShare) {
  // 2001 bytes or more, over 400 counted characters, over 30 % math symbols.
  const std::string math_line = repeat("\\frac{a}{b}^2 ", 20);  // 14 chars, 6 of them math symbols
  std::string runaway;
  while (runaway.size() < 2100) runaway += math_line + "\n";
  EXPECT_EQ(clean_model_answer(runaway), kRetryRunawayMath);

  // The same math inside a fence or a display block is not counted.
  const std::string prose = repeat("Plain words make up this line. ", 3);
  std::string fenced = prose + "\n```\n" + runaway + "```\n" + prose;
  EXPECT_FALSE(is_retry_marker(clean_model_answer(fenced)));
  std::string display = prose + "\n$$\n" + runaway + "$$\n" + prose;
  EXPECT_FALSE(is_retry_marker(clean_model_answer(display)));

  // Below 2001 bytes the share does not matter.
  const std::string short_math = runaway.substr(0, 1500);
  EXPECT_FALSE(is_retry_marker(clean_model_answer(short_math)));
}

TEST(ReasoningLeakLine, NeedsAStartAndAWord) {
  const struct {
    const char* line;
    bool leak;
  } cases[] = {
      {"Wait, the user asks for a poem.", true},
      {"  OKAY, I need to answer carefully", true},
      {"Let me reveal the plan", true},
      {"The user is asking about Rome.", true},
      {"I need to buy milk.", false},
      {"The user manual is on page 3.", false},
      {"Hmm, nice weather", false},
      {"", false},
      {"The answer is 4.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reasoning_leak_line(c.line), c.leak) << c.line;
}

TEST(ReadableLine, KeepsTextAndDropsSymbolWalls) {
  const struct {
    std::string line;
    bool kept;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"plain text", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true},     // Cyrillic letters
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true},                             // CJK ideographs count as letters
      {"\xE2\x96\xA0\xE2\x96\xA0\xE2\x96\xA0\xE2\x96\xA0", false},    // black squares
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 a", true},                   // 2 of 4 characters ASCII: above 0.4
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80 a", false},  // 2 of 5: exactly 0.4 is not above
  };
  for (const auto& c : cases) EXPECT_EQ(keep_readable_line(c.line), c.kept) << c.line;
}

}  // namespace
}  // namespace sivo::chat
