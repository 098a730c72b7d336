#include "chat/reply/think_blocks.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

struct TextCase {
  const char* input;
  const char* expected;
};

TEST(StripThinkBlocks, KeepsTheTextOutsideBlocks) {
  const TextCase cases[] = {
      {"x</think>y</think> z", "z"},
      {"a<think>b</think>c<think>d</think>e", "ace"},
      {"keep<think>open", "keep"},
      {"no tags at all", "no tags at all"},
      {"</think>\n  answer", "answer"},
      {"<think>a</think></think>b", "</think>b"},
      {"", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(strip_think_blocks(c.input), c.expected) << c.input;
}

TEST(StripSpecialTokens, RemovesTokensAndTheSpansTheyOpen) {
  const TextCase cases[] = {
      {"Hi<|tool_call_start|>f(x)<|tool_call_end|> there", "Hi there"},
      {"a<|tool_call_start|>never closed", "anever closed"},
      {"<|/assistant|>text", "text"},
      {"x<|special|>inside<|/special|>y", "xy"},
      {"x<|eot_id|>y", "xy"},
      {"one\n\n\n\n\ntwo", "one\n\ntwo"},
      {"  padded  ", "padded"},
      {"a <| not a token |> b", "a <| not a token |> b"},
      {"tail <|", "tail <|"},
      {"\xC3\xA9t\xC3\xA9<|im_end|>", "\xC3\xA9t\xC3\xA9"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(strip_special_tokens(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace sivo::chat
