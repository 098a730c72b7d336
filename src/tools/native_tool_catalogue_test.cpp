#include "tools/native_tool_catalogue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "tools/tool_registry.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

json body_with_system(const std::string& text) {
  return json{{"messages", json::array({{{"role", "system"}, {"content", text}}})}};
}

std::vector<std::string> names_of(const json& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["function"]["name"]);
  return names;
}

bool has_name(const json& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t["function"]["name"] == name) return true;
  }
  return false;
}

TEST(NativeToolCatalogue, VariantCounts) {
  const std::string research = "Use only READ-ONLY tools during the research phase.";
  const std::string artifact = "STANDALONE_ARTIFACT_BUILD_HARD_ROUTE";
  const std::string creative = "CREATIVE_ARTIFACT_BUILD_HARD_ROUTE";
  const std::string code = "You are Sivo Code Agent.";
  struct Case {
    std::string system;
    std::optional<std::string> browser;
    size_t count;
  };
  const Case cases[] = {
      {"", std::nullopt, 113},
      {"", "off", 105},
      {"", " off ", 105},
      {"", "", 113},
      {"", "OFF", 113},
      {artifact, std::nullopt, 109},
      {creative, "0", 101},
      {research, std::nullopt, 38},
      {research, "no", 30},
      {research + artifact, std::nullopt, 34},
      {code, std::nullopt, 12},
      {code + artifact, std::nullopt, 10},
      {research + code, std::nullopt, 38},
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.browser) env.set("SIVO_BROWSER_TOOLS", *c.browser);
    const json tools = build_native_tools(body_with_system(c.system), env);
    EXPECT_EQ(tools.size(), c.count) << c.system << " / " << c.browser.value_or("(unset)");
  }

  MapEnv env;
  const json code_tools = build_native_tools(body_with_system(code), env);
  EXPECT_EQ(names_of(code_tools),
            (std::vector<std::string>{"read_file", "list_files", "count_lines", "search_content", "bash",
                                      "write_file", "edit_file", "replace_lines", "insert_after_line",
                                      "delete_lines", "apply_patch", "task_complete"}));
  EXPECT_FALSE(has_name(build_native_tools(body_with_system(research + code), env), "task_complete"));

  const json research_tools = build_native_tools(body_with_system(research), env);
  EXPECT_EQ(names_of(research_tools)[35], "glob");
  EXPECT_EQ(names_of(research_tools)[36], "describe_image");
  const json routed = build_native_tools(body_with_system(research + artifact), env);
  EXPECT_FALSE(has_name(routed, "glob"));
  EXPECT_FALSE(has_name(routed, "read_file"));
}

TEST(NativeToolCatalogue, OddBodiesGiveTheFullList) {
  MapEnv env;
  const json bodies[] = {
      json::object(),
      json{{"messages", json::array()}},
      json{{"messages",
            json::array(
                {{{"role", "system"},
                  {"content", json::array({{{"type", "text"}, {"text", "You are Sivo Code Agent"}}})}}})}},
      json("not an object"),
  };
  for (const auto& body : bodies) EXPECT_EQ(build_native_tools(body, env).size(), 113u) << body.dump();
}

TEST(NativeToolCatalogue, EveryDefinitionHasTheSharedShape) {
  MapEnv env;
  const json tools = build_native_tools(json::object(), env);
  std::set<std::string> names;
  for (const auto& tool : tools) {
    const std::string name = tool["function"]["name"];
    EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
    EXPECT_TRUE(is_registered_tool(name)) << name;
    EXPECT_EQ(tool["type"], "function");
    EXPECT_FALSE(tool["function"]["description"].get<std::string>().empty()) << name;
    const json& params = tool["function"]["parameters"];
    EXPECT_EQ(params["additionalProperties"], false) << name;
    ASSERT_FALSE(params["required"].empty()) << name;
    EXPECT_EQ(params["required"][0], "_i") << name;
    for (const auto& required : params["required"]) {
      EXPECT_TRUE(params["properties"].contains(required.get<std::string>())) << name << " " << required;
    }
    for (const auto& [key, schema] : params["properties"].items()) {
      EXPECT_TRUE(schema.contains("type")) << name << "." << key;
    }
    EXPECT_TRUE(dump_json(tool).starts_with(R"({"function":{"description":)")) << name;
  }
  // The registry's tools that the catalogue leaves out.
  std::vector<std::string> missing;
  for (auto name : builtin_tool_registry().names()) {
    if (!names.contains(std::string(name))) missing.emplace_back(name);
  }
  // watch_video and learn_skill_from_video are offered by the build loop's own schemas, not by this
  // catalogue.
  EXPECT_EQ(missing, (std::vector<std::string>{"str_replace", "watch_video", "learn_skill_from_video"}));
}

TEST(NativeToolCatalogue, RequiredParameters) {
  struct Case {
    const char* tool;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"edit_file", {"_i", "path"}},
      {"replace_lines", {"_i", "path", "first_line", "last_line", "content"}},
      {"browser_click", {"_i", "consequence"}},
      {"browser_press_key", {"_i", "key", "consequence"}},
      {"browser_page", {"_i"}},
      {"browser_wait_for", {"_i"}},
      {"computer_click", {"_i"}},
      {"computer_scroll", {"_i"}},
      {"computer_drag", {"_i", "from_x", "from_y", "to_x", "to_y"}},
      {"drive_studio_app", {"_i", "app", "commands"}},
      {"create_3d_asset", {"_i"}},
      {"generate_video", {"_i", "prompt"}},
      {"configure_email", {"_i"}},
      {"configure_whatsapp", {"_i"}},
      {"mcp_call_tool", {"_i", "server_name", "tool_name", "arguments"}},
      {"provider_add", {"_i", "id", "api_key"}},
      {"model_switch", {"_i", "model", "target"}},
      {"task_complete", {"_i", "summary"}},
      {"bash", {"_i", "command"}},
      {"monitor", {"_i", "command", "duration_seconds"}},
  };
  for (const auto& c : cases) {
    const auto tool = native_tool_definition(c.tool);
    ASSERT_TRUE(tool) << c.tool;
    EXPECT_EQ((*tool)["function"]["parameters"]["required"], json(c.required)) << c.tool;
  }
  EXPECT_FALSE(native_tool_definition("str_replace"));
}

TEST(NativeToolCatalogue, ParameterSchemas) {
  auto prop = [](const char* tool, const char* name) {
    return (*native_tool_definition(tool))["function"]["parameters"]["properties"][name];
  };
  for (const char* tool : {"write_file", "replace_lines", "insert_after_line"}) {
    EXPECT_EQ(prop(tool, "content")["minLength"], 1) << tool;
  }
  EXPECT_FALSE(prop("edit_file", "new_string").contains("minLength"));
  const json edit_item = prop("multi_edit", "edits")["items"];
  EXPECT_EQ(edit_item["additionalProperties"], false);
  EXPECT_EQ(edit_item["required"], json({"file_path", "old_string", "new_string"}));
  EXPECT_EQ(prop("browser_click", "consequence")["enum"], json({"reversible", "irreversible", "unknown"}));
  EXPECT_TRUE(
      prop("browser_click", "consequence")["description"].get<std::string>().starts_with("REQUIRED."));
  EXPECT_EQ(prop("drive_studio_app", "app")["enum"].size(), 10u);
  EXPECT_EQ(prop("drive_studio_app", "commands")["items"],
            json({{"type", "object"}, {"additionalProperties", true}}));
  EXPECT_EQ(prop("drive_studio_app", "export")["enum"].back(), "edl");
  EXPECT_EQ(dump_json(prop("create_3d_asset", "guidance_scale")),
            R"({"maximum":10,"minimum":1,"type":"number"})");
  EXPECT_EQ(dump_json(prop("create_3d_asset", "seed")), R"({"minimum":0,"type":"integer"})");
  EXPECT_EQ(prop("create_3d_asset", "lod_faces")["maximum"], 90000);
  EXPECT_FALSE(prop("create_3d_asset", "asset_type").contains("description"));
  const json views = prop("create_3d_asset", "reference_views");
  EXPECT_EQ(views["additionalProperties"], false);
  EXPECT_FALSE(views.contains("required"));
  EXPECT_EQ(views["properties"].size(), 4u);
  EXPECT_EQ(prop("calendar_delete_event", "id")["type"], "integer");
  EXPECT_EQ(prop("mcp_call_tool", "arguments")["type"], "object");
  EXPECT_EQ(prop("sleep", "seconds")["type"], "number");
  EXPECT_EQ(prop("provider_add", "type")["type"], "string");
  EXPECT_EQ(prop("browser_upload", "paths")["items"]["type"], "string");
  for (const char* tool : {"model_download", "model_switch", "provider_add", "provider_remove"}) {
    EXPECT_TRUE((*native_tool_definition(tool))["function"]["description"].get<std::string>().ends_with(
        "Requires approval."))
        << tool;
  }
}

TEST(NativeToolCatalogue, SearchContentForms) {
  struct Case {
    std::optional<std::string> value;
    bool extended;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false},   {" off ", false}, {"0", false},
                        {"1", true},           {"yes", true}, {"False", true}};
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_FILE_AND_VISION_TOOLS", *c.value);
    const json tools = build_native_tools(json::object(), env);
    const json& search = tools[3];
    ASSERT_EQ(search["function"]["name"], "search_content");
    EXPECT_EQ(search["function"]["parameters"]["properties"].contains("max_depth"), c.extended)
        << c.value.value_or("(unset)");
    EXPECT_EQ(search["function"]["parameters"]["required"], json({"_i", "pattern"}));
  }
  EXPECT_EQ((*native_tool_definition("search_content", true))["function"]["parameters"]["properties"].size(),
            (*native_tool_definition("search_content"))["function"]["parameters"]["properties"].size() + 6);
}

TEST(NativeToolCatalogue, ComputerKeyTexts) {
  const json tool = *native_tool_definition("computer_key");
  const std::string description = tool["function"]["description"];
  EXPECT_EQ(description,
            "Send a key or shortcut, such as Return, Escape, or ctrl+a for select-all. On this machine the "
            "modifier that runs an application shortcut is ctrl.");
  EXPECT_EQ(
      tool["function"]["parameters"]["properties"]["keys"]["description"],
      "Key or shortcut string, xdotool names. Application shortcuts use ctrl on this machine, for example "
      "ctrl+a.");
  EXPECT_TRUE(computer_key_description("super").ends_with(
      "is super (the command key) - ctrl here is the real control key and will do something different, so "
      "ctrl+a is NOT select-all on this machine."));
}

TEST(NativeToolCatalogue, PermissionRulesGateTheTableTools) {
  MapEnv env;
  const json tools =
      build_native_tools(json::object(), env, [](std::string_view name) { return name != "glob"; });
  EXPECT_EQ(tools.size(), 112u);
  EXPECT_FALSE(has_name(tools, "glob"));
  EXPECT_TRUE(has_name(tools, "blender_run"));
}

TEST(NativeToolCatalogue, ShapeForOllama) {
  MapEnv env;
  {
    json body = {
        {"messages", json::array()},       {"tools", json::array({{{"name", "  "}}, {{"type", "function"}}})},
        {"tool_choice", "auto"},           {"parallel_tool_calls", true},
        {"_model_fallback_attempt", 1},    {"context_mode", "max"},
        {"context_window_override", 4096}, {"max_tokens", 500}};
    shape_ollama_native_request(body, env);
    EXPECT_EQ(body["tools"].size(), 113u);
    for (const char* gone : {"tool_choice", "parallel_tool_calls", "_model_fallback_attempt", "context_mode",
                             "context_window_override", "max_tokens"}) {
      EXPECT_FALSE(body.contains(gone)) << gone;
    }
    EXPECT_EQ(body["options"], json({{"num_predict", 500}}));
  }
  {
    json body = {{"max_tokens", 500}, {"options", {{"num_predict", 64}, {"temperature", 0}}}};
    shape_ollama_native_request(body, env);
    EXPECT_EQ(body["options"]["num_predict"], 64);
    EXPECT_FALSE(body.contains("max_tokens"));
  }
  {
    json body = {{"max_tokens", "500"}, {"options", "bad"}};
    shape_ollama_native_request(body, env);
    EXPECT_FALSE(body.contains("max_tokens"));
    EXPECT_EQ(body["options"], "bad");
    body = {{"max_tokens", -5}, {"options", "bad"}};
    shape_ollama_native_request(body, env);
    EXPECT_FALSE(body.contains("max_tokens"));
    EXPECT_EQ(body["options"], "bad");
  }
  {
    json body = {{"max_tokens", 10},
                 {"options", "bad"},
                 {"tools", json::array({{{"name", "  my_tool  "}, {"parameters", {{"type", "object"}}}}})}};
    shape_ollama_native_request(body, env);
    EXPECT_EQ(
        body["tools"],
        json::array({{{"type", "function"},
                      {"function",
                       {{"name", "my_tool"}, {"description", ""}, {"parameters", {{"type", "object"}}}}}}}));
    EXPECT_EQ(body["options"], json({{"num_predict", 10}}));
  }
}

}  // namespace
}  // namespace sivo::tools
