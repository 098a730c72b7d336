// A page that shows a 3D model, through the binary: before the page's author writes a line, the
// build drives the node's own 3D Studio in Chromium with the script the request's words give,
// moves the exported model and its screenshot into the page's "models" folder and tells the
// author their exact paths; when the studio makes nothing, the page is still built, its author
// told of no seeded file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "image_runtime_standin.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kMugPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\"><title>Mug</title></head>\n<body><h1>Our coffee mug</h1>\n<p>Download the model and "
    "print it.</p></body></html>\n";

TEST(OperatorStudioSeed, APageWithA3DModelHasItsModelMadeInTheStudioFirst) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  const uint16_t port = free_port();
  Lane lane(kModel,
            {Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", kMugPage}})}),
             Lane::turn({Lane::tool_call("d", "task_complete", {{"summary", "Built index.html with the mug."}})})},
            {{"makes", "image"},
             {"interactive", false},
             {"changes_files", true},
             {"needs_tools", true},
             {"needs_generated_pictures", true},
             {"how_much", "small"},
             {"answerable_from_the_message_alone", false},
             {"say", "I built the page."}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  // The page's required picture is made before its author's first turn.
  for (const auto& [k, v] : install_image_runtime_standin(work.path(), data).env) env[k] = v;
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const json status = run_operator_task(
      port, owner, "Make a landing page with a generated picture and a downloadable 3D model of a coffee mug",
      kModel, "visual", project);
  ASSERT_TRUE(status.is_object()) << node.output();
  EXPECT_EQ(status.value("status", ""), "done") << status << node.output();

  // The model and its screenshot sit in the page's models folder, checked as what they claim.
  std::vector<fs::path> models;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(project / "models", ec)) models.push_back(entry.path());
  std::sort(models.begin(), models.end());
  ASSERT_EQ(models.size(), 2u) << node.output();
  EXPECT_TRUE(models[0].filename().string().ends_with("-proof.png")) << models[0];
  EXPECT_EQ(read_file_bytes(models[0]).substr(1, 3), "PNG");
  ASSERT_EQ(models[1].extension(), ".gltf") << "a page model that is not for printing is glTF";
  const json gltf = json::parse(read_file_bytes(models[1]));
  EXPECT_EQ(gltf["asset"]["version"], "2.0");
  EXPECT_EQ(gltf["nodes"][0]["name"], "shell") << "the mug is the vessel the studio cut";
  EXPECT_FALSE(fs::exists(work.path() / ".sivora/studio-artifacts" / models[1].filename()))
      << "moved, not copied";

  std::vector<std::string> labels;
  for (const auto& e : stored_operator_events(data, "op_thinking")) labels.push_back(e.value("label", ""));
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      "Hybrid page+asset: deterministically pre-generating the embedded 3D/STL asset via 3d-studio "
                      "before authoring the page..."),
            labels.end());
  const std::string done = "\u2713 pre-generated embedded asset(s): models/" + models[0].filename().string() +
                           ", models/" + models[1].filename().string();
  EXPECT_NE(std::find(labels.begin(), labels.end(), done), labels.end()) << json(labels).dump(1);

  // The page's author was told the exact paths.
  bool told = false;
  for (const json& body : lane.completions())
    told = told || body.dump().find("EMBEDDED STUDIO ASSET ALREADY GENERATED") != std::string::npos;
  EXPECT_TRUE(told) << "the model's prompt names the seeded files";
}

// What the full-file loop's request for a whole page says, and the page the lane writes for it.
constexpr const char* kWholeFileMarker = "Return ONLY the COMPLETE contents of";
std::string whole_mug_page() { return std::string(kMugPage) + "<!--" + std::string(600, 'x') + "-->\n"; }

// A node whose page is written whole by the full-file loop in one pass: the tool loop and the
// clean build loop off, the chat lane's own port free.
std::map<std::string, std::string> whole_page_node_env(const fs::path& data, uint16_t port, uint16_t lane_port) {
  auto env = operator_node_env(data, port, lane_port);
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  env["SIVO_TOOL_LOOP"] = "0";
  env["SIVO_FULL_FILE_MAX_PASSES"] = "1";
  return env;
}

// With the tool loop off the same page is written whole by the full-file loop: its first request
// carries the asset block after the request: the picture the page needs (the hero background,
// made first by the node's image route, the sd-server stand-in), then the seeded files, with the
// rule to embed one of them. One pass is allowed; the test reads only what the page's author was
// asked.
TEST(OperatorStudioSeed, APageWrittenWholeIsAskedWithTheSeededFilesAsItsAssetBlock) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  const uint16_t port = free_port();
  Lane lane(kModel, {},
            {{"makes", "image"},
             {"interactive", false},
             {"changes_files", true},
             {"needs_tools", true},
             {"needs_generated_pictures", true},
             {"how_much", "small"},
             {"answerable_from_the_message_alone", false},
             {"say", "I built the page."}});
  lane.answer_prompts_containing(kWholeFileMarker, {whole_mug_page()});
  auto env = whole_page_node_env(data, port, lane.port());
  for (const auto& [k, v] : install_image_runtime_standin(work.path(), data).env) env[k] = v;
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const std::string task = "Make a landing page with a generated picture and a downloadable 3D model of a coffee mug";
  const json status = run_operator_task(port, owner, task, kModel, "visual", project);
  ASSERT_TRUE(status.is_object()) << node.output();
  std::vector<std::string> models;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(project / "models", ec))
    models.push_back("models/" + entry.path().filename().string());
  ASSERT_EQ(models.size(), 2u) << node.output();

  const auto whole = lane.completions_containing(kWholeFileMarker);
  ASSERT_FALSE(whole.empty()) << status << node.output();
  const std::string asked = whole[0]["messages"][1]["content"].get<std::string>();
  EXPECT_TRUE(asked.starts_with("Task:\n" + task + "\n\nGenerated local image assets are available.")) << asked;
  const size_t hero = asked.find("- role: hero; path: images/hero-background.png; prompt: ");
  const size_t seeded = asked.find("\n\nEMBEDDED STUDIO ASSET ALREADY GENERATED");
  ASSERT_NE(hero, std::string::npos) << asked;
  ASSERT_NE(seeded, std::string::npos) << asked;
  EXPECT_LT(hero, seeded) << "the pictures come first in the asset block";
  EXPECT_EQ(read_file_bytes(project / "images" / "hero-background.png").substr(0, 8),
            std::string("\x89PNG\r\n\x1a\n", 8));
  for (const auto& m : models) EXPECT_NE(asked.find("- " + m + "\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("\n\nGenerated asset rule: embed at least one exact listed generated asset relative path"),
            std::string::npos)
      << asked;
}

// A studio that makes nothing (the node has no browser) leaves the page to its author: the run
// says why the seeding gave no asset, and the author is asked for the page with no seeded paths.
TEST(OperatorStudioSeed, AStudioThatMakesNothingLeavesThePageToItsAuthorWithNoSeededPaths) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  const uint16_t port = free_port();
  Lane lane(kModel, {},
            {{"makes", "web_page"},
             {"interactive", false},
             {"changes_files", true},
             {"needs_tools", true},
             {"how_much", "small"},
             {"answerable_from_the_message_alone", false},
             {"say", "I built the page."}});
  lane.answer_prompts_containing(kWholeFileMarker, {whole_mug_page()});
  auto env = whole_page_node_env(data, port, lane.port());
  env["SIVO_CHROMIUM_PATH"] = (work.path() / "no-chromium-here").string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const std::string task = "Make a web page with a 3D printable gear and an STL download link";
  const json status = run_operator_task(port, owner, task, kModel, "gear", project);
  ASSERT_TRUE(status.is_object()) << node.output();

  std::vector<std::string> labels;
  for (const auto& e : stored_operator_events(data, "op_thinking")) labels.push_back(e.value("label", ""));
  const std::string why = "Hybrid pre-generation produced no studio asset (ERROR: drive_studio_app produced no artifact "
                          "file.";
  const std::string rest = "); the page build proceeds and the model is asked to create it as a first step.";
  EXPECT_TRUE(std::ranges::any_of(labels, [&](const std::string& l) {
    return l.starts_with(why) && l.ends_with(rest);
  })) << json(labels).dump(1);
  EXPECT_FALSE(fs::exists(project / "models")) << "nothing was relocated";

  // The page's author was asked for its first step, and told of no seeded file.
  int authored = 0;
  std::vector<json> asked = lane.completions();
  for (json& side : lane.side_requests()) asked.push_back(std::move(side));
  for (const json& body : asked) {
    const std::string text = body.dump();
    if (text.find("Task: " + task) == std::string::npos || text.find("This is step 1 of") == std::string::npos)
      continue;
    ++authored;
    EXPECT_EQ(text.find("EMBEDDED STUDIO ASSET ALREADY GENERATED"), std::string::npos) << text;
  }
  EXPECT_GT(authored, 0) << json(asked).dump(1);
}

}  // namespace
}  // namespace sivo::e2e
