// The special-tag step of the Ollama stream, piece by piece.
#include "chat/turn/ollama_tag_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::chat {
namespace {

std::vector<std::string> feed_all(const std::vector<std::string>& pieces) {
  OllamaTagFilter filter;
  std::vector<std::string> out;
  for (const std::string& piece : pieces) out.push_back(filter.feed(piece));
  return out;
}

TEST(OllamaTagFilter, HidesTagsAndTheTextTheyOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> emitted;
  };
  const Case cases[] = {
      {"plain text passes", {"Hello", " world"}, {"Hello", " world"}},
      {"a _start tag waits for its _end tag across pieces",
       {"before <|tool_call_start|>hidden", "<|tool_call_end|>after"},
       {"before ", "after"}},
      {"another name waits for its slash tag, both sides join",
       {"one <|note|>secret<|/note|> two"},
       {"one  two"}},
      {"a closing tag nothing awaits is dropped alone", {"a<|/x|>b", "c<|x_end|>d"}, {"ab", "cd"}},
      {"a trailing < is held for the next piece", {"x <", "b"}, {"x ", "<b"}},
      {"a split tag is held until it completes", {"a<|im", "_end|>b"}, {"a", "b"}},
      {"hidden text never shows without its close", {"<|think_start|>abc", "def"}, {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(feed_all(c.pieces), c.emitted) << c.name;
}

}  // namespace
}  // namespace sivo::chat
