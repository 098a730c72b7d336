// Every clean-up function takes any text: random mixtures of markers, labels, fences and
// multi-byte characters never make one throw, and valid UTF-8 in gives valid UTF-8 out (no cut
// inside a character).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chat/reply/model_answer_clean.h"
#include "chat/reply/output_contracts.h"
#include "chat/reply/progress_text.h"
#include "chat/reply/reasoning_split.h"
#include "chat/reply/repetition.h"
#include "chat/reply/think_blocks.h"
#include "chat/reply/tool_markup.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

const std::vector<std::string> kPieces = {
    "a",
    "Z",
    " ",
    "\n",
    "\n\n\n",
    ".",
    "!!!!!!!!!!",
    "\xC3\xA9",
    "\xF0\x9F\x98\x80",
    "\xE4\xBD\xA0",
    "\xE2\x80\xA6",
    "<think>",
    "</think>",
    "<THINK x>",
    "<|im_start|>",
    "<|im_end|>",
    "<|tool_call_start|>",
    "<|",
    "|>",
    "<search>",
    "</search>",
    "<web_search q>",
    "</web_search>",
    "```",
    "```tool_call\n",
    "$$",
    "\\frac{a}{b}",
    "Final answer:",
    "Wait, the user asks ",
    "Let me check ",
    "[1]",
    "[99]",
    "Reading your message...",
    "Reading the conversation 12 tokens",
    "{\"plan\":[\"x\"]}",
    "Turn 3:",
    "I will help. ",
};

std::string random_text(std::mt19937& rng, size_t pieces) {
  std::string text;
  for (size_t i = 0; i < pieces; ++i) text += kPieces[rng() % kPieces.size()];
  return text;
}

void check_valid(const std::string& out, const std::string& in, const char* what) {
  EXPECT_TRUE(text::is_valid_utf8(out)) << what << " on " << in;
}

TEST(ReplyRobustness, ValidTextStaysValid) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const std::string in = random_text(rng, rng() % 120);
    check_valid(strip_think_blocks(in), in, "strip_think_blocks");
    check_valid(strip_special_tokens(in), in, "strip_special_tokens");
    check_valid(clean_model_answer(in), in, "clean_model_answer");
    check_valid(strip_tool_markup(in), in, "strip_tool_markup");
    check_valid(strip_search_markup(in), in, "strip_search_markup");
    check_valid(clean_progress_text(in), in, "clean_progress_text");
    check_valid(cut_repetition(in), in, "cut_repetition");
    check_valid(clean_reasoning_line(in), in, "clean_reasoning_line");
    if (auto tail = repeated_tail(in)) check_valid(*tail, in, "repeated_tail");
    if (auto split = split_reasoning_from_answer(in)) {
      check_valid(split->reasoning, in, "reasoning");
      check_valid(split->answer, in, "answer");
    }
    check_valid(std::string(strip_turn_label(in)), in, "strip_turn_label");
  }
}

TEST(ReplyRobustness, ArbitraryBytesNeverThrow) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string in = random_text(rng, rng() % 40);
    for (size_t i = rng() % 8; i > 0; --i)
      in.insert(rng() % (in.size() + 1), 1, static_cast<char>(0x80 + rng() % 0x80));
    EXPECT_NO_THROW({
      clean_model_answer(in);
      strip_search_markup(in);
      split_reasoning_from_answer(in);
      cut_repetition(in);
      ends_in_loop(in);
      is_reasoning_leak_line(in);
      keep_readable_line(in);
      has_output_contract(in);
    }) << in;
  }
}

}  // namespace
}  // namespace sivo::chat
