// A visual page that needs pictures, through the binary: with the clean build loop off the
// interactive build does not take it, so the run hands it to the builder as its one page, says so
// on the panel, and the builder has the kernel write that page (the tool loop is on). Its pictures
// are made first: the hero background and the art director's planned picture, by the node's image
// route (the sd-server stand-in), beside the page; the kernel's first request lists them with their
// exact paths, and the build's files lead with them. With no image runtime the required pictures
// stop the build before the kernel's first turn, each named with its role.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
constexpr const char* kFoxPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\"><title>Red fox</title></head>\n<body><h1>The red fox</h1>\n<p>A small wild dog of the "
    "northern woods.</p></body></html>\n";

constexpr const char* kArtDirector = "You are an art director planning local image assets";
constexpr const char* kFoxTask = "Make a landing page with a generated picture of a red fox";
// The art director's plan: one picture besides the hero background the required pictures bring.
constexpr const char* kFoxPlan =
    R"({"assets":[{"id":"fox-portrait","role":"portrait","prompt":"a red fox sitting in autumn leaves",)"
    R"("width":512,"height":512,"filename":"assets/Fox Portrait.png"}]})";

json fox_read() {
  return {{"makes", "image"},
          {"interactive", false},
          {"changes_files", true},
          {"needs_tools", true},
          {"needs_generated_pictures", true},
          {"how_much", "small"},
          {"answerable_from_the_message_alone", false},
          {"say", "I built the page."}};
}

// The fox page embedding both pictures the build makes for it.
std::string fox_page_with_pictures() {
  std::string page = kFoxPage;
  page.replace(page.find("<h1>"), 4,
               "<img src=\"images/hero-background.png\" alt=\"Woods at dawn\" width=\"320\">\n"
               "<img src=\"assets/fox-portrait.png\" alt=\"A red fox\" width=\"160\">\n<h1>");
  return page;
}

// The kernel's turns: the lane's requests that offer tools; the first carries no earlier turn.
std::vector<json> kernel_turns(const Lane& lane) {
  std::vector<json> out;
  for (const json& body : lane.completions())
    if (body.contains("tools") && body["tools"].is_array() &&
        body.dump().find(kArtDirector) == std::string::npos)
      out.push_back(body);
  return out;
}

struct VisualJob {
  json status;
  std::string output;
};

void run_visual_job(Lane& lane, TempDir& work, const std::map<std::string, std::string>& extra,
                    const fs::path& project, VisualJob& job) {
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  for (const auto& [k, v] : extra) env[k] = v;
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty()) << node.output();
  job.status = run_operator_task(port, owner, kFoxTask, kModel, "visual", project);
  job.output = node.output();
}

TEST(OperatorVisualPage, AVisualPageIsHandedToTheBuilderAsItsOnePageWithItsPicturesMadeFirst) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  const ImageRuntimeStandin media = install_image_runtime_standin(work.path(), data);
  Lane lane(kModel,
            {Lane::turn({Lane::tool_call("w", "write_file",
                                         {{"path", "index.html"}, {"content", fox_page_with_pictures()}})}),
             Lane::turn({Lane::tool_call("d", "task_complete",
                                         {{"summary", "Built index.html about the red fox."}})})},
            fox_read());
  lane.answer_prompts_containing(kArtDirector, {kFoxPlan});
  VisualJob job;
  run_visual_job(lane, work, media.env, project, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.status.value("status", ""), "done") << job.status << job.output;
  // The pictures lead the build's files, the hero first, then the page the kernel wrote.
  EXPECT_EQ(job.status["result"]["files_changed"],
            json::array({(project / "images/hero-background.png").string(),
                         (project / "assets/fox-portrait.png").string(), (project / "index.html").string()}))
      << job.status;
  for (const char* rel : {"images/hero-background.png", "assets/fox-portrait.png"})
    EXPECT_EQ(read_file_bytes(project / rel).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << rel;
  EXPECT_TRUE(fs::exists(project / "index.html")) << "the builder wrote the one page it was aimed at\n"
                                                  << job.output;
  // Each picture was asked of the image route by its prompt, the hero first.
  std::ifstream asked(media.requests());
  std::string hero, portrait;
  std::getline(asked, hero);
  std::getline(asked, portrait);
  EXPECT_NE(hero.find("wide cinematic website hero background, "), std::string::npos) << hero;
  EXPECT_NE(portrait.find("a red fox sitting in autumn leaves"), std::string::npos) << portrait;
  EXPECT_EQ(lane.completions_containing(kArtDirector).size(), 1u);
  // The kernel's first request names both pictures by their exact paths.
  const std::vector<json> turns = kernel_turns(lane);
  ASSERT_FALSE(turns.empty()) << job.output;
  const std::string first = turns.front()["messages"].dump();
  EXPECT_NE(first.find("Generated local image assets are available."), std::string::npos)
      << first.substr(0, 4000);
  EXPECT_NE(first.find("- role: hero; path: images/hero-background.png; prompt: wide cinematic"),
            std::string::npos)
      << first.substr(0, 4000);
  EXPECT_NE(first.find("- role: portrait; path: assets/fox-portrait.png; prompt: a red fox sitting"),
            std::string::npos)
      << first.substr(0, 4000);
  std::vector<std::string> labels;
  for (const auto& e : stored_operator_events(data, "op_thinking")) labels.push_back(e.value("label", ""));
  for (const char* label :
       {"Fresh visual single-page build - authoring the complete file in one large pass, then verifying the "
        "artifact...",
        "Planning generated visual assets before full-file authoring...",
        "Using deterministic generated hero image asset request for this page.",
        "Generating 2 local image asset(s)...", "\u2713 generated 2 asset(s) for full-file authoring"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label << "\n"
                                                                            << json(labels).dump(1);
}

TEST(OperatorVisualPage, WithNoImageRuntimeItsRequiredPicturesStopTheBuildBeforeTheKernel) {
  TempDir work;
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  Lane lane(kModel,
            {Lane::turn({Lane::tool_call("w", "write_file",
                                         {{"path", "index.html"}, {"content", fox_page_with_pictures()}})}),
             Lane::turn({Lane::tool_call("d", "task_complete",
                                         {{"summary", "Built index.html about the red fox."}})})},
            fox_read());
  lane.answer_prompts_containing(kArtDirector, {kFoxPlan});
  VisualJob job;
  run_visual_job(lane, work, no_image_runtime_env(work.path()), project, job);
  if (HasFatalFailure()) return;
  EXPECT_NE(job.status.value("status", ""), "done") << job.status;
  const std::string ended = job.status.dump();
  EXPECT_NE(ended.find("required generated image asset was not produced: hero-background (hero) skipped: "),
            std::string::npos)
      << ended << job.output;
  EXPECT_NE(ended.find("; fox-portrait (portrait) skipped: "), std::string::npos) << ended;
  EXPECT_TRUE(kernel_turns(lane).empty()) << "the kernel takes no turn without the page's required pictures";
  EXPECT_FALSE(fs::exists(project / "index.html"));
}

}  // namespace
}  // namespace sivo::e2e
