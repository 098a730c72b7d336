// The chat tool list: fourteen tools in a fixed order, their required lists and parameter types,
// and the summaries shown where only names and descriptions are wanted.
#include "chat/tools/chat_tool_schemas.h"

#include <gtest/gtest.h>

#include <set>

namespace sivo::chat::tools {
namespace {

TEST(ChatToolSchemas, ListsTheFourteenToolsInOrderWithTheirTypes) {
  const auto tools = build_chat_tool_schemas();
  const std::vector<std::string> names = {"record_capability_gap", "system_status", "recall_memory", "remember_fact",
                                          "set_timer",  "web_search",   "generate_image", "read_self_source",
                                          "audit_live_ui", "watch_video", "operator_status", "calculate",
                                          "random_number", "date_offset"};
  ASSERT_EQ(tools.size(), names.size());
  const std::set<std::string> integers = {"due_in_secs", "min", "max", "days"};
  const std::set<std::string> none_required = {"system_status", "audit_live_ui", "operator_status", "random_number"};
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& tool = tools[i];
    EXPECT_EQ(tool["name"], names[i]);
    EXPECT_TRUE(tool["description"].is_string());
    const auto& schema = tool["input_schema"];
    EXPECT_EQ(schema["type"], "object");
    for (const auto& [param, spec] : schema["properties"].items()) {
      EXPECT_EQ(spec["type"], integers.count(param) ? "integer" : "string") << names[i] << "." << param;
      EXPECT_TRUE(spec["description"].is_string());
    }
    for (const auto& req : schema["required"]) EXPECT_TRUE(schema["properties"].contains(req.get<std::string>()));
    if (none_required.count(names[i])) {
      EXPECT_EQ(schema["required"], nlohmann::json::array()) << names[i];
    }
  }
  EXPECT_EQ(tools[0]["input_schema"]["required"], nlohmann::json({"app", "missing_capability"}));
  EXPECT_EQ(tools[4]["input_schema"]["required"], nlohmann::json({"label"}));
  EXPECT_TRUE(tools[0]["description"].get<std::string>().starts_with(
      "Write down something you cannot do yet. Call this the MOMENT you conclude Sivo is"));
  EXPECT_EQ(tools[11]["input_schema"]["properties"]["expression"]["description"],
            "The arithmetic to evaluate, e.g. \"48.50*0.20\" or \"(120+45)/4\".");
  // Built fresh each time: changing one list leaves the next alone.
  auto changed = build_chat_tool_schemas();
  changed[0]["name"] = "x";
  EXPECT_EQ(build_chat_tool_schemas()[0]["name"], "record_capability_gap");
}

TEST(ChatToolSchemas, SummariesSkipNamelessElementsAndBlankMissingDescriptions) {
  const nlohmann::json tools = {{{"name", "a"}, {"description", "first"}, {"input_schema", {}}},
                                {{"description", "no name"}},
                                {{"name", 5}},
                                {{"name", "b"}},
                                "text"};
  EXPECT_EQ(chat_tool_summaries(tools),
            nlohmann::json({{{"name", "a"}, {"description", "first"}}, {{"name", "b"}, {"description", ""}}}));
}

}  // namespace
}  // namespace sivo::chat::tools
