// The readers of a provider's whole answer: the excerpt of a body, the reply text of each wire
// format, and an Ollama message's native tool calls as tool-call text.
#include "providers/reply_readers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::providers {
namespace {

using nlohmann::json;

TEST(ReplyReaders, ExcerptKeepsFourThousandCharactersAndNamesTheWholeSize) {
  EXPECT_EQ(response_body_excerpt("   \n "), "[empty body]");
  EXPECT_EQ(response_body_excerpt("  short  "), "short");
  // Characters are counted, not bytes: 4000 two-byte letters are kept whole.
  std::string umlauts;
  for (int i = 0; i < 4000; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(response_body_excerpt(umlauts), umlauts);
  const std::string long_body = umlauts + "x";
  EXPECT_EQ(response_body_excerpt(long_body), umlauts + "...[truncated; 8001 bytes total]");
}

TEST(ReplyReaders, TheReplyTextOfEachWireFormat) {
  struct Case {
    std::string_view type;
    json answer;
    std::string text;
  } cases[] = {
      {"openai-compat", json::parse(R"({"choices":[{"message":{"content":"hi"}}]})"), "hi"},
      {"openai-compat", json::parse(R"({"choices":[{"message":{"content":null}}]})"), ""},
      {"anthropic",
       json::parse(R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"A"},
                       {"type":"tool_use","name":"x","input":{}},{"type":"text","text":"B"}]})"),
       "AB"},
      {"anthropic", json::parse(R"({"content":"not a list"})"), ""},
      {"google", json::parse(R"({"candidates":[{"content":{"parts":[{"text":"g"}]}}]})"), "g"},
      {"ollama", json::parse(R"({"message":{"content":"o"}})"), "o"},
      {"carrier-pigeon", json::parse(R"({"message":{"content":"o"}})"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_reply_text(c.type, c.answer), c.text) << c.type << " " << c.answer;
}

TEST(ReplyReaders, NativeToolCallsBecomeToolCallTextWithTheirArguments) {
  const json message = json::parse(R"({"tool_calls":[
      {"function":{"name":" read_file ","arguments":"{\"path\": \"x\"}"}},
      {"function":{"name":"  ","arguments":{}}},
      {"function":{"name":"run","arguments":"not json"}},
      {"function":{"name":"list"}},
      {"function":{"name":"grep","arguments":{"q":1}}}]})");
  EXPECT_EQ(ollama_tool_calls_as_text(message),
            "<tool_call>{\"args\":{\"path\":\"x\"},\"name\":\"read_file\"}</tool_call>\n"
            "<tool_call>{\"args\":{\"raw_arguments\":\"not json\"},\"name\":\"run\"}</tool_call>\n"
            "<tool_call>{\"args\":{},\"name\":\"list\"}</tool_call>\n"
            "<tool_call>{\"args\":{\"q\":1},\"name\":\"grep\"}</tool_call>");
  EXPECT_EQ(ollama_tool_calls_as_text(json::parse(R"({"tool_calls":[{"function":{"name":" "}}]})")), "");
  EXPECT_EQ(ollama_tool_calls_as_text(json::parse(R"({"content":"x"})")), "");
}

}  // namespace
}  // namespace sivo::providers
