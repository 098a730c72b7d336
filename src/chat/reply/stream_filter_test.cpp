#include "chat/reply/stream_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"

namespace sivo::chat {
namespace {

// Runs the chunks through one filter; each shown piece is recorded, and the flush at the end
// adds the held tail when there is one.
std::vector<std::string> shown(const std::vector<std::string>& chunks) {
  StreamFilterState state;
  std::vector<std::string> out;
  for (const std::string& chunk : chunks) {
    if (auto piece = filter_stream_chunk(state, chunk)) out.push_back(*piece);
  }
  if (auto tail = flush_stream_filter(state)) out.push_back(*tail);
  return out;
}

struct StreamCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

TEST(StreamFilter, ShowsOnlyTheVisibleTextOfEachChunk) {
  const std::vector<StreamCase> cases = {
      {"think block across chunks", {"Hel", "lo <think>pl", "an</think> there"}, {"Hel", "lo ", " there"}},
      {"closing tag without opening discards the chunk's earlier text",
       {"reasoning...</think>Answer"},
       {"Answer"}},
      {"end-of-turn marker does not end the stream", {"a<|im_end|>b"}, {"ab"}},
      {"every end-of-turn kind is skipped", {"x<|eot_id|>y<|endoftext|>z"}, {"xyz"}},
      {"tool-call block dropped",
       {"Sure <|tool_call_start|>[f()]", "more<|tool_call_end|> done"},
       {"Sure ", " done"}},
      {"white space before the first visible text is not shown", {"  ", "\n", "Hi"}, {"Hi"}},
      {"white space after visible text is shown", {"Hi", " ", "there"}, {"Hi", " ", "there"}},
      {"think opening before a tool call in one chunk stays hidden",
       {"a<think>secret<|tool_call_start|>x<|tool_call_end|>"},
       {"a"}},
      {"unclosed think block hides the rest of the stream", {"ok <think>never", " closed"}, {"ok "}},
  };
  for (const StreamCase& c : cases) EXPECT_EQ(shown(c.chunks), c.expected) << c.name;
}

TEST(StreamFilter, HoldsMarkerAndCharacterTailsAcrossChunks) {
  const std::vector<StreamCase> cases = {
      {"think opening split", {"Hi <thi", "nk>hidden</think> there"}, {"Hi ", " there"}},
      {"think closing split inside a block", {"<think>x</th", "ink>Answer"}, {"Answer"}},
      {"end-of-turn marker split three ways", {"one<|im", "_e", "nd|>two"}, {"one", "two"}},
      {"tool-call start split", {"a<|tool_", "call_start|>f()<|tool_call_end|>b"}, {"a", "b"}},
      {"a lone angle bracket that is not a marker is shown with the next chunk", {"x <", "5"}, {"x ", "<5"}},
      {"a marker start left at the end of the stream is text", {"a <|im"}, {"a ", "<|im"}},
      {"two-byte character split", {"caf\xC3", "\xA9!"}, {"caf", "\xC3\xA9!"}},
      {"three-byte character split twice", {"\xE2", "\x82", "\xAC"}, {"\xE2\x82\xAC"}},
      {"four-byte character split", {"ok \xF0\x9F", "\x98\x80"}, {"ok ", "\xF0\x9F\x98\x80"}},
  };
  for (const StreamCase& c : cases) EXPECT_EQ(shown(c.chunks), c.expected) << c.name;
}

TEST(StreamFilter, FlushDropsATailInsideABlock) {
  StreamFilterState state;
  EXPECT_EQ(filter_stream_chunk(state, "<think>plan </thi"), std::nullopt);
  EXPECT_TRUE(state.in_think);
  EXPECT_EQ(flush_stream_filter(state), std::nullopt);
  EXPECT_TRUE(state.held.empty());
}

TEST(StreamFilter, ClosingTagResetsVisibility) {
  StreamFilterState state;
  EXPECT_EQ(filter_stream_chunk(state, "draft"), "draft");
  EXPECT_TRUE(state.visible);
  EXPECT_EQ(filter_stream_chunk(state, "more</think>  "), std::nullopt);
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(filter_stream_chunk(state, "Final"), "Final");
}

// However a reply is cut into chunks (inside characters and markers included), the client sees
// the same text, and never a piece that ends or starts inside a character.
TEST(StreamFilter, ChunkingDoesNotChangeWhatIsShown) {
  const std::vector<std::string> tokens = {
      "a",
      "\xC3\xA9",
      "\xF0\x9F\x98\x80",
      " ",
      "\n",
      "<think>plan</think>",
      "<|im_end|>",
      "<|tool_call_start|>f()<|tool_call_end|>",
      "<",
      "|",
      "<|",
      "\xE4\xBD\xA0",
  };
  std::mt19937 rng(20261217);
  for (int round = 0; round < 300; ++round) {
    std::string text = "a";  // visible from the start, so leading white space rules do not differ
    const size_t length = 1 + rng() % 40;
    for (size_t i = 0; i < length; ++i) text += tokens[rng() % tokens.size()];

    const std::vector<std::string> whole = shown({text});
    std::string expected;
    for (const std::string& piece : whole) expected += piece;

    std::vector<std::string> chunks;
    for (size_t at = 0; at < text.size();) {
      const size_t size = 1 + rng() % 6;
      chunks.push_back(text.substr(at, size));
      at += size;
    }
    std::string got;
    for (const std::string& piece : shown(chunks)) {
      EXPECT_TRUE(text::is_valid_utf8(piece)) << "round " << round;
      got += piece;
    }
    EXPECT_EQ(got, expected) << "round " << round << " text " << text;
  }
}

}  // namespace
}  // namespace sivo::chat
