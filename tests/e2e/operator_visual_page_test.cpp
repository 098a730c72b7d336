// A visual page that needs pictures, through the binary: with the clean build loop off the
// interactive build does not take it, so the run hands it to the builder as its one page, says so
// on the panel, and the builder writes that page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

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
constexpr const char* kFoxPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\"><title>Red fox</title></head>\n<body><h1>The red fox</h1>\n<p>A small wild dog of the "
    "northern woods.</p></body></html>\n";

TEST(OperatorVisualPage, AVisualPageIsHandedToTheBuilderAsItsOnePage) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  const uint16_t port = free_port();
  Lane lane(
      kModel,
      {Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", kFoxPage}})}),
       Lane::turn(
           {Lane::tool_call("d", "task_complete", {{"summary", "Built index.html about the red fox."}})})},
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
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const json status = run_operator_task(
      port, owner, "Make a landing page with a generated picture of a red fox", kModel, "visual", project);
  EXPECT_EQ(status.value("status", ""), "done") << status << node.output();
  EXPECT_EQ(status["result"]["files_changed"], json::array({(project / "index.html").string()})) << status;
  std::vector<std::string> labels;
  for (const auto& e : stored_operator_events(data, "op_thinking")) labels.push_back(e.value("label", ""));
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      "Fresh visual single-page build - authoring the complete file in one large pass, then "
                      "verifying the artifact..."),
            labels.end())
      << node.output();
  EXPECT_TRUE(fs::exists(project / "index.html")) << "the builder wrote the one page it was aimed at\n"
                                                  << node.output();
}

}  // namespace
}  // namespace sivo::e2e
