// The near-miss repair: the gate prompt carries the fourteen chat tools in their compact form and
// the end of the answer, and only a gate answer naming a tool is taken as a call.
#include "chat/tools/tool_call_repair.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "chat/tools/chat_tool_schemas.h"
#include "core/text.h"

namespace sivo::chat::tools {
namespace {

using nlohmann::json;

json catalogue_of_prompt(const std::string& prompt) {
  const size_t from = prompt.find("tools:\n") + 7;
  const size_t to = prompt.find("\nattempt:\n");
  return json::parse(prompt.substr(from, to - from));
}

TEST(NearMissRepairPrompt, CarriesTheChatToolsAndTheAnswer) {
  const std::string answer = R"(  Sure <tool_call>{"name": "calculate", "arguments": {expression: 6*7}}  )";
  const std::string prompt = near_miss_repair_prompt(answer);
  EXPECT_TRUE(prompt.starts_with("<tool_gate>\ntools:\n[")) << prompt.substr(0, 30);
  EXPECT_TRUE(
      prompt.ends_with("\nattempt:\n```tool\n" + std::string(text::trim(answer)) + "\n```\noutput:\n"));

  const json catalogue = catalogue_of_prompt(prompt);
  const json schemas = build_chat_tool_schemas();
  ASSERT_EQ(catalogue.size(), schemas.size());
  for (size_t i = 0; i < catalogue.size(); ++i) {
    SCOPED_TRACE(schemas[i]["name"].get<std::string>());
    EXPECT_EQ(catalogue[i]["name"], schemas[i]["name"]);
    // Each description is cut to its first sentence, and each property keeps its type.
    const std::string description = catalogue[i]["description"];
    EXPECT_LE(description.size(), 160u);
    EXPECT_EQ(description.find(". "), std::string::npos) << description;
    for (const auto& [name, property] : schemas[i]["input_schema"]["properties"].items())
      EXPECT_EQ(catalogue[i]["parameters"][name]["type"], property["type"]) << name;
  }
}

TEST(NearMissRepairPrompt, KeepsTheEndOfALongAnswerInWholeCharacters) {
  // Two-byte characters in front, the call at the end: the cut drops characters, never bytes.
  std::string long_answer;
  for (int i = 0; i < 2000; ++i) long_answer += "é";
  long_answer += R"({"name":"calculate" "arguments":{"expression":"1+1"}})";
  const std::string prompt = near_miss_repair_prompt(long_answer);
  const size_t from = prompt.find("```tool\n") + 8;
  const std::string attempt = prompt.substr(from, prompt.rfind("\n```\noutput:") - from);
  EXPECT_EQ(text::char_count(attempt), kRepairAttemptChars);
  EXPECT_TRUE(attempt.ends_with(R"("expression":"1+1"}})"));
  EXPECT_TRUE(attempt.starts_with("é"));
  // The whole prompt stays inside what the gate lane's context can hold with its answer.
  EXPECT_LT(prompt.size(), 6000u) << prompt.size();
}

TEST(ReadRepairedToolCall, TakesOnlyANamedCall) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::pair<std::string, json>> call;
  };
  const std::vector<Case> cases = {
      {"plain object", R"({"name":"calculate","arguments":{"expression":"6*7"}})",
       std::pair<std::string, json>{"calculate", {{"expression", "6*7"}}}},
      {"fenced", "```json\n{\"name\":\"system_status\",\"arguments\":{}}\n```",
       std::pair<std::string, json>{"system_status", json::object()}},
      {"first of an array", R"([{"name":"date_offset","arguments":{"days":1}},{"name":"x"}])",
       std::pair<std::string, json>{"date_offset", {{"days", 1}}}},
      {"no arguments", R"({"name":"operator_status"})",
       std::pair<std::string, json>{"operator_status", json::object()}},
      {"blank name", R"({"name":"  ","arguments":{}})", std::nullopt},
      {"name not a text", R"({"name":7,"arguments":{}})", std::nullopt},
      {"prose", "I could not tell which tool was meant.", std::nullopt},
      {"empty array", "[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ChatToolCall> call = read_repaired_tool_call(c.output);
    ASSERT_EQ(call.has_value(), c.call.has_value());
    if (!call) continue;
    EXPECT_EQ(call->name, c.call->first);
    EXPECT_EQ(call->arguments, c.call->second);
  }
}

}  // namespace
}  // namespace sivo::chat::tools
