// The grammar-constrained tool call: the order of its alternatives by the artifact's state, the
// response format it adds to the request, and the call rebuilt from a reply that came back as text.
#include "operator/kernel/tool_grammar.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

json kernel_def(const std::string& name) {
  return {{"name", name},
          {"description", "d"},
          {"input_schema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
}

TEST(ToolGrammar, TheRankFollowsTheArtifactsState) {
  struct Case {
    std::string name;
    uint32_t exists, missing;
  };
  for (const Case& c : {Case{"replace_lines", 0, 2}, Case{"str_replace", 1, 1}, Case{"read_file", 2, 3},
                        Case{"insert_after_line", 3, 10}, Case{"delete_lines", 4, 10},
                        Case{"write_file", 5, 0}, Case{"task_complete", 6, 4}, Case{"bash", 10, 10}}) {
    EXPECT_EQ(grammar_tool_rank(kernel_def(c.name), GrammarArtifactState::exists), c.exists) << c.name;
    EXPECT_EQ(grammar_tool_rank(kernel_def(c.name), GrammarArtifactState::missing), c.missing) << c.name;
    EXPECT_EQ(grammar_tool_rank(kernel_def(c.name), GrammarArtifactState::none), c.missing) << c.name;
  }
  // The wire form's function object is read the same way; a definition without a name is last.
  EXPECT_EQ(grammar_tool_rank({{"type", "function"}, {"function", {{"name", "write_file"}}}},
                              GrammarArtifactState::missing),
            0u);
  EXPECT_EQ(grammar_tool_rank({{"description", "no name"}}, GrammarArtifactState::missing), 10u);
}

TEST(ToolGrammar, TheResponseFormatOffersEachToolInRankOrder) {
  const json tools = json::array({kernel_def("bash"), kernel_def("task_complete"), kernel_def("write_file"),
                                  json{{"description", "nameless"}}, kernel_def("read_file")});
  const std::optional<json> format = tool_grammar_response_format(tools, GrammarArtifactState::missing);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ((*format)["type"], "json_schema");
  EXPECT_EQ((*format)["json_schema"]["name"], "sivo_tool_call");
  EXPECT_EQ((*format)["json_schema"]["strict"], true);
  const json& alternatives = (*format)["json_schema"]["schema"]["oneOf"];
  ASSERT_EQ(alternatives.size(), 4u);
  std::vector<std::string> order;
  for (const auto& a : alternatives) order.push_back(a["properties"]["name"]["const"]);
  EXPECT_EQ(order, (std::vector<std::string>{"write_file", "read_file", "task_complete", "bash"}));
  EXPECT_EQ(alternatives[0]["properties"]["args"], kernel_def("write_file")["input_schema"]);
  EXPECT_EQ(alternatives[0]["required"], json::array({"reason", "name", "args"}));
  EXPECT_EQ(alternatives[0]["additionalProperties"], false);
  EXPECT_FALSE(
      tool_grammar_response_format(json::array({json{{"description", "x"}}}), GrammarArtifactState::missing));
}

TEST(ToolGrammar, ACallIsRebuiltFromTheReplysText) {
  const auto reply = [](json content) {
    return json{{"message", {{"role", "assistant"}, {"content", content}}}};
  };
  const std::optional<ReplyToolCall> call = grammar_fallback_call(reply(
      "I will write it: {\"reason\":\"start\",\"name\":\"write_file\",\"args\":{\"path\":\"a.html\"}} ok"));
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, "grammar_write_file");
  EXPECT_EQ(call->name, "write_file");
  EXPECT_EQ(call->arguments, json({{"path", "a.html"}}));
  // Blocks are read one after the other; a call without args has an empty object.
  const std::optional<ReplyToolCall> blocks = grammar_fallback_call(
      reply(json::array({{{"type", "text"}, {"text", "{\"name\":"}}, "\"task_complete\"}"})));
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->name, "task_complete");
  EXPECT_EQ(blocks->arguments, json::object());
  for (const char* text : {"no braces here", "{not json}", "{\"name\": 3}", "} backwards {"})
    EXPECT_FALSE(grammar_fallback_call(reply(text)).has_value()) << text;
}

}  // namespace
}  // namespace sivo::operator_::kernel
