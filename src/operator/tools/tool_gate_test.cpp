// The tool gate's pieces that need no engine: the catalogue it reads (the build-loop schemas
// summarised), the search for its model file, and a node without a gate model, whose malformed
// calls are refused without any lane start.
#include "screens/tool_gate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/test_lane_config.h"
#include "operator/tools/build_loop_schemas.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ToolGateCatalogue, SummariesFollowTheSchemas) {
  const json schemas = json::array(
      {{{"name", "b_tool"},
        {"description", "does b"},
        {"input_schema",
         {{"properties", {{"zeta", {{"type", "integer"}}}, {"alpha", {{"description", "untyped"}}}}},
          {"required", json::array({"zeta", 3})}}}},
       {{"description", "no name"}},
       {{"name", 5}},
       {{"name", "bare"}}});
  const json out = screens::summarize_tool_schemas(schemas);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(),
            R"({"description":"does b","name":"b_tool","parameters":{"alpha":{"required":false,"type":"string"},)"
            R"("zeta":{"required":true,"type":"integer"}}})");
  EXPECT_EQ(out[1].dump(), R"({"description":"","name":"bare","parameters":{}})");
}

// The build-loop tools are rows of an embedded data file: each required name is one of the
// tool's own properties, and each description says something.
TEST(ToolGateCatalogue, BuildLoopRowsRequireOnlyTheirOwnProperties) {
  const json tools = build_loop_tool_schemas();
  ASSERT_EQ(tools.size(), 14u);
  for (const auto& t : tools) {
    const std::string name = t.value("name", "");
    EXPECT_FALSE(t.value("description", "").empty()) << name;
    const json& schema = t["input_schema"];
    for (const auto& required : schema.value("required", json::array())) {
      ASSERT_TRUE(required.is_string()) << name;
      EXPECT_TRUE(schema["properties"].contains(required.get<std::string>())) << name << " requires " << required;
    }
  }
}

TEST(ToolGateCatalogue, BuildLoopSchemasHaveTheirFixedShape) {
  const json tools = build_loop_tool_schemas();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t.size(), 3u) << t["name"];
    EXPECT_EQ(t["input_schema"]["additionalProperties"], false) << t["name"];
    EXPECT_EQ(t["input_schema"]["type"], "object");
    for (const auto& [key, property] : t["input_schema"]["properties"].items()) {
      EXPECT_TRUE(property.contains("type") && property.contains("description")) << t["name"] << "." << key;
      EXPECT_FALSE(property.contains("enum") || property.contains("default")) << t["name"] << "." << key;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"write_file", "read_file", "str_replace", "replace_lines",
                                             "insert_after_line", "delete_lines", "generate_image", "generate_video",
                                             "web_search", "web_fetch", "watch_video", "learn_skill_from_video",
                                             "drive_studio_app", "run_and_verify"}));
  EXPECT_FALSE(tools[1]["input_schema"].contains("required"));
  EXPECT_FALSE(tools[13]["input_schema"].contains("required"));
  EXPECT_EQ(tools[13]["input_schema"]["properties"], json::object());
  EXPECT_EQ(tools[4]["input_schema"]["properties"]["line"]["minimum"], 0);
  EXPECT_EQ(tools[3]["input_schema"]["properties"]["first_line"]["minimum"], 1);
  EXPECT_EQ(tools[3]["input_schema"]["properties"]["content"]["minLength"], 1);
  EXPECT_FALSE(tools[0]["input_schema"]["properties"]["content"].contains("minLength"));
  EXPECT_EQ(tools[0]["input_schema"]["required"], json::array({"content"}));
  EXPECT_EQ(tools[6]["input_schema"]["properties"]["reference_images"]["items"]["type"], "string");
}

// What each tool is for is the model's only guide to choosing it: the descriptions name every
// capability the model may rely on.
TEST(ToolGateCatalogue, BuildLoopDescriptionsNameWhatTheToolsDo) {
  std::map<std::string, std::string> described;
  for (const auto& t : build_loop_tool_schemas()) described[t["name"]] = t["description"];
  const std::pair<const char*, const char*> rows[] = {
      {"drive_studio_app", "semantic creature, character, equipment and house presets"},
      {"drive_studio_app", "non-destructive modifiers, subdivision and stack baking"},
      {"drive_studio_app", "LOD variants"},
      {"drive_studio_app", "collision-derived navigation"},
      {"drive_studio_app", "event rules"},
      {"drive_studio_app", "rigid-body physics, possession, player combat, enemy abilities, destruction"},
      {"drive_studio_app", "Prefer this over hand-writing Three.js meshes."},
      {"generate_video", "builds a multi-reference performer profile"},
      {"generate_video", "For a single clip, choose the engine and camera controls directly."},
      {"run_and_verify",
       "Load the artifact in a real browser and verify the requested result. This is the only arbiter of "
       "success."},
      {"learn_skill_from_video",
       "Accepts ANY internet video URL (YouTube or any supported site) OR a path to a video file on THIS "
       "device. Sivo watches the frames (vision model), reads the narration (captions or on-device "
       "transcription), then distills a grounded, step-by-step SKILL.md"},
      {"learn_skill_from_video",
       "Use when the user says things like 'watch this and learn it', 'make a skill from this video', 'learn "
       "how to do X from this video/link/recording'."},
  };
  for (const auto& [tool, phrase] : rows)
    EXPECT_NE(described[tool].find(phrase), std::string::npos) << tool << " lacks: " << phrase;
}

TEST(ToolGateCatalogue, PromptFitsTheGateContext) {
  const json catalogue = gate_prompt_catalogue();
  ASSERT_EQ(catalogue.size(), 14u);
  for (const auto& entry : catalogue) {
    const std::string description = entry["description"];
    EXPECT_LE(description.size(), 160u) << entry["name"];
    EXPECT_EQ(description.find(". "), std::string::npos) << entry["name"];
  }
  EXPECT_EQ(catalogue[0]["parameters"],
            screens::summarize_tool_schemas(build_loop_tool_schemas())[0]["parameters"]);
  // The whole prompt for a call stays well inside 2048 tokens (about four bytes a token).
  const std::string prompt = tool_gate_prompt({"read_file", {{"path", json::array({"notes.txt"})}}});
  EXPECT_LT(prompt.size(), 5600u) << prompt.size();
}

void touch_gate_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "GGUF";
}

TEST(ToolGateModel, SearchOrder) {
  sivo::testing::TempDir dir;
  lanes::FolderContext f;
  f.data_dir = dir.path();
  const fs::path models = lanes::app_models_dir(f);
  MapEnv env{{"SIVO_TOOLGATE_GGUF", (dir.path() / "missing.gguf").string()}};
  EXPECT_FALSE(lanes::find_tool_gate_model(env, f));
  touch_gate_file(models / "toolgate_gate.Q4_K_M.gguf");
  EXPECT_EQ(lanes::find_tool_gate_model(env, f), models / "toolgate_gate.Q4_K_M.gguf")
      << "a missing named file falls back to the models folder";
  touch_gate_file(models / "sivo-tools-1.0.Q4_K_M.gguf");
  EXPECT_EQ(lanes::find_tool_gate_model(env, f), models / "sivo-tools-1.0.Q4_K_M.gguf");
  touch_gate_file(dir.path() / "mine.gguf");
  env.set("SIVO_TOOLGATE_GGUF", (dir.path() / "mine.gguf").string());
  EXPECT_EQ(lanes::find_tool_gate_model(env, f), dir.path() / "mine.gguf");

  const auto launch = lanes::tool_gate_lane_launch(dir.path() / "mine.gguf", MapEnv{{"SIVO_AUX_LANE_GPU", "1"}}, 4321);
  EXPECT_EQ(launch.args, (std::vector<std::string>{"-c", "2048", "-ngl", "99", "--no-warmup", "-np", "1"}));
  EXPECT_EQ(launch.env.at("CUDA_VISIBLE_DEVICES"), "1");
  EXPECT_EQ(launch.rounds, 40u);
  EXPECT_EQ(launch.start_line, "[Sivo-Tools 1.0] starting tool-call gate lane on port 4321 (mine.gguf)");
}

TEST(ToolGateModel, WithoutAModelNothingStartsAndNothingAnswers) {
  sivo::testing::TempDir dir;
  log::Capture capture;
  MapEnv env{{"SIVO_LLAMA_SERVER_BIN", "/bin/true"}};
  lanes::LaneSupervisor supervisor(lanes::testing::test_lane_config(dir.path(), &env));
  HttpClient http;
  screens::ToolGateServices gate{http, &supervisor, &supervisor.runtime().api_keys,
                                 lanes::test_ports::quiet_free_port()};
  EXPECT_FALSE(screens::ask_tool_gate(gate, "<tool_gate>\n"));
  EXPECT_FALSE(capture.contains("starting tool-call gate lane"));
  EXPECT_TRUE(supervisor.lane_statuses().empty());
  screens::ToolGateServices none{http};
  EXPECT_FALSE(screens::ask_tool_gate(none, "<tool_gate>\n"));
  supervisor.shutdown();
}

}  // namespace
}  // namespace sivo::operator_
