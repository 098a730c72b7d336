#include "tools/native_tool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

TEST(NativeTool, ShapeAndIntentProperty) {
  const json t =
      make_native_tool("x", "d", {{"a", string_param("A")}, {"b", nonempty_string_param("B")}}, {"a", "_i"});
  EXPECT_EQ(t["type"], "function");
  const json& p = t["function"]["parameters"];
  EXPECT_EQ(p["required"], json::array({"_i", "a"}));
  EXPECT_EQ(p["additionalProperties"], false);
  EXPECT_EQ(p["properties"]["_i"]["type"], "string");
  EXPECT_EQ(p["properties"]["b"]["minLength"], 1);
  EXPECT_EQ(make_native_tool("y", "d", {}, {})["function"]["parameters"]["required"], json::array({"_i"}));
  EXPECT_EQ(
      t.dump().find(
          "{\"function\":{\"description\":\"d\",\"name\":\"x\",\"parameters\":{\"additionalProperties\""),
      0u);
  const json c = consequence_param();
  EXPECT_EQ(c["enum"], json::array({"reversible", "irreversible", "unknown"}));
  EXPECT_TRUE(c["description"].get<std::string>().starts_with("REQUIRED."));
}

TEST(CatalogueTools, EmbeddedDefinitions) {
  struct Case {
    json definition;
    const char* name;
    size_t description_chars;
    json required;
    size_t properties;  // own properties, without _i
  };
  const Case cases[] = {
      {glob_tool_definition(), "glob", 205, json::array({"_i", "pattern"}), 3},
      {describe_image_tool_definition(), "describe_image", 241, json::array({"_i", "path"}), 2},
      {delegate_parallel_tool_definition(), "delegate_parallel", 172, json::array({"_i", "tasks"}), 2},
      {blender_setup_tool_definition(), "blender_setup", 234, json::array({"_i"}), 1},
      {blender_run_tool_definition(), "blender_run", 223, json::array({"_i", "script"}), 6},
  };
  for (const auto& c : cases) {
    const json& fn = c.definition["function"];
    EXPECT_EQ(fn["name"], c.name);
    EXPECT_EQ(text::char_count(fn["description"].get<std::string>()), c.description_chars) << c.name;
    EXPECT_EQ(fn["parameters"]["required"], c.required) << c.name;
    EXPECT_EQ(fn["parameters"]["properties"].size(), c.properties + 1) << c.name;
  }
  const json tasks = delegate_parallel_tool_definition()["function"]["parameters"]["properties"]["tasks"];
  EXPECT_EQ(tasks["minItems"], 2);
  EXPECT_EQ(tasks["items"]["type"], "string");
  EXPECT_TRUE(catalogue_tool_available());
}

TEST(JsonMode, InstructionAndSchemas) {
  EXPECT_EQ(text::char_count(json_mode_instruction()), 186u);
  EXPECT_TRUE(json_mode_instruction().starts_with("TOOL-CALL JSON MODE: "));

  const json tools =
      json::array({make_native_tool("bash", "", {}, {}), json{{"name", " read_file "}},
                   make_native_tool("edit_file", "", {}, {}), json{{"name", 5}}, json{{"x", 1}},
                   json{{"function", {{"name", nullptr}}}, {"name", "task_complete"}}});
  const auto all = tool_argument_schemas(tools, std::nullopt);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].first, "task_complete");
  EXPECT_EQ(all[1].first, "read_file");
  EXPECT_EQ(all[1].second["properties"]["offset"]["minimum"], 1);
  EXPECT_EQ(all[2].second,
            (json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", true}}));
  EXPECT_EQ(tool_argument_schemas(tools, "bash").size(), 1u);
  EXPECT_TRUE(tool_argument_schemas(tools, "write_file").empty());
}

TEST(JsonMode, InstructionGoesFirstOnce) {
  json body{{"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})}};
  add_json_schema_tool_instruction(body);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], std::string(json_mode_instruction()));
  EXPECT_EQ(body["messages"][1]["role"], "user");

  json system{{"messages", json::array({json{{"role", "system"}, {"content", "Be brief."}}})}};
  add_json_schema_tool_instruction(system);
  add_json_schema_tool_instruction(system);
  EXPECT_EQ(system["messages"][0]["content"], std::string(json_mode_instruction()) + "\n\nBe brief.");
  EXPECT_EQ(system["messages"].size(), 1u);

  json no_messages{{"messages", "x"}};
  add_json_schema_tool_instruction(no_messages);
  EXPECT_EQ(no_messages, (json{{"messages", "x"}}));
}

TEST(NativeTool, NormaliseAndSwitches) {
  const auto flat = normalize_native_tool(json{{"name", "  my_tool  "}});
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ((*flat)["function"]["name"], "my_tool");
  EXPECT_EQ((*flat)["function"]["description"], "");
  EXPECT_EQ((*flat)["function"]["parameters"]["required"], json::array());
  EXPECT_FALSE(normalize_native_tool(json{{"type", "function"}}).has_value());
  EXPECT_FALSE(normalize_native_tool(json{{"name", "  "}}).has_value());
  const json wrapped{{"type", "function"}, {"function", {{"name", "t"}, {"parameters", "odd"}}}};
  EXPECT_EQ((*normalize_native_tool(wrapped))["function"]["parameters"], "odd");

  EXPECT_TRUE(is_live_browser_tool("browser_click"));
  EXPECT_FALSE(is_live_browser_tool("browser_read"));
  EXPECT_TRUE(is_not_live_browser_tool(json::object()));
  EXPECT_FALSE(is_not_live_browser_tool(make_native_tool("browser_page", "", {}, {})));

  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false},   {" off ", false}, {"0", false},
                        {"1", true},           {"yes", true}, {"False", true}};
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env = MapEnv{{"SIVO_FILE_AND_VISION_TOOLS", *c.value}};
    EXPECT_EQ(file_and_vision_tools_enabled(env), c.on) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace sivo::tools
