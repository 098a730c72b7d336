// The studio routes through the binary: a request the run-start studio read gives to a studio is
// made by that studio's tool, called once by the run itself with no model turn of a build. A room
// with a table and two chairs is driven in the world lab (real Chromium) with the furniture the
// request names and closes done with its checked glTF and screenshot; a printable pen holder is cut
// in the 3D Studio and closes with its STL; a world lab that exports nothing hands the run to the
// page builders; a picture on a node with no image model ends incomplete with its lesson; a
// picture and a 2.5 second clip go to the image and video tools (the sd-server stand-in makes the
// media), the clip asking for 2.5 seconds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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
// What the studio read's system message holds.
constexpr const char* kStudioReadMarker = "FINISHED DELIVERABLE";
constexpr const char* kMeadowPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\"><title>Meadow</title></head>\n<body><h1>A calm meadow</h1>\n<p>Grass, a few trees and "
    "an evening sky.</p></body></html>\n";

json request_read(const char* makes) {
  return {{"makes", makes},
          {"interactive", false},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "small"},
          {"answerable_from_the_message_alone", false},
          {"say", "On it."}};
}

// The studio route's tool_call events of the session's runs, in order.
std::vector<json> studio_calls(const fs::path& data) {
  std::vector<json> calls;
  for (json& e : stored_operator_events(data, "tool_call"))
    if (e.value("phase", "") == "studio_route") calls.push_back(std::move(e));
  return calls;
}

// A node whose operator lane is `lane`, with `extra` on its environment, started and signed in:
// the owner's token is empty when the node did not start or sign in.
struct StudioNode {
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> process;
  std::string owner;
};

StudioNode start_studio_node(const TempDir& work, const fs::path& data, const Lane& lane,
                             const std::map<std::string, std::string>& extra = {}) {
  StudioNode started;
  auto env = operator_node_env(data, started.port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  for (const auto& [key, value] : extra) env[key] = value;
  started.process = std::make_unique<NodeProcess>(env, work.path());
  if (started.process->wait_for_line("[Sivo Server] Headless node running", 30s))
    started.owner = sign_in_owner_and_guest(started.port, started.process->output()).owner;
  return started;
}

TEST(OperatorStudioRoutes, ARoomInTheWorldLabIsDrivenWithItsFurnitureAndNoBuild) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  // A kernel turn that would write a page, which a studio request must never reach.
  Lane lane(kModel, {Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", "<p>x</p>"}})})},
            request_read("three_d_model"));
  lane.answer_prompts_containing(kStudioReadMarker, {"{\"deliverable\": \"world_scene\"}"});
  StudioNode started = start_studio_node(work, data, lane);
  NodeProcess& node = *started.process;
  const uint16_t port = started.port;
  const std::string owner = started.owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const json status = run_operator_task(port, owner, "build a room with a table and two chairs in the world lab",
                                        kModel, "room", project);
  ASSERT_TRUE(status.is_object()) << node.output();
  EXPECT_EQ(status.value("status", ""), "done") << status.dump(1) << node.output();
  EXPECT_NE(node.output().find("[StudioRoute] decided=Some(world-lab)"), std::string::npos) << node.output();

  const std::vector<json> calls = studio_calls(data);
  ASSERT_EQ(calls.size(), 1u) << node.output();
  EXPECT_EQ(calls[0]["tool"], "drive_studio_app");
  EXPECT_EQ(calls[0]["args"]["app"], "world-lab");
  std::vector<std::string> furniture;
  for (const json& c : calls[0]["args"]["commands"])
    if (c.value("action", "") == "addFurniture") furniture.push_back(c.value("kind", ""));
  EXPECT_EQ(furniture, (std::vector<std::string>{"table", "chair", "chair"}));
  EXPECT_FALSE(fs::exists(project / "index.html")) << "the build's page turn never ran";

  // The run's files are the studio's checked exports, below the run's folder.
  bool gltf = false, shot = false;
  for (const json& f : status["result"].value("files_changed", json::array())) {
    const fs::path p = f.get<std::string>();
    if (p.extension() == ".gltf") gltf = json::parse(read_file_bytes(p), nullptr, false).contains("asset");
    if (p.extension() == ".png") shot = fs::file_size(p) >= 1025;
  }
  EXPECT_TRUE(gltf && shot) << status.dump(1);
}

// A printable object goes to the 3D Studio, which cuts the pen holder's bore and exports an STL:
// the run closes done with that STL (its size what its triangle count says) and the screenshot.
TEST(OperatorStudioRoutes, APrintablePenHolderIsCutInThe3DStudioAndClosesWithItsStl) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  Lane lane(kModel, {Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", "<p>x</p>"}})})},
            request_read("three_d_model"));
  lane.answer_prompts_containing(kStudioReadMarker, {"{\"deliverable\": \"3d_object\"}"});
  StudioNode started = start_studio_node(work, data, lane);
  NodeProcess& node = *started.process;
  const uint16_t port = started.port;
  const std::string owner = started.owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const json status = run_operator_task(port, owner, "a 3D printable pen holder", kModel, "pen", project);
  ASSERT_TRUE(status.is_object()) << node.output();
  EXPECT_EQ(status.value("status", ""), "done") << status.dump(1) << node.output();
  const std::vector<json> calls = studio_calls(data);
  ASSERT_EQ(calls.size(), 1u) << node.output();
  EXPECT_EQ(calls[0]["args"]["app"], "3d-studio");
  EXPECT_EQ(calls[0]["args"]["export"], "stl");
  EXPECT_EQ(calls[0]["args"]["commands"].back(), json({{"action", "exportSTL"}, {"download", false}}));
  EXPECT_FALSE(fs::exists(project / "index.html")) << "the build's page turn never ran";

  bool stl = false, shot = false, gltf = false;
  for (const json& f : status["result"].value("files_changed", json::array())) {
    const fs::path p = f.get<std::string>();
    const std::string bytes = read_file_bytes(p);
    if (p.extension() == ".stl" && bytes.size() >= 84) {
      uint32_t triangles = 0;
      std::memcpy(&triangles, bytes.data() + 80, 4);
      stl = triangles > 0 && bytes.size() == 84 + 50 * static_cast<size_t>(triangles);
    }
    if (p.extension() == ".png") shot = bytes.size() >= 1025 && bytes.substr(1, 3) == "PNG";
    gltf = gltf || p.extension() == ".gltf";
  }
  EXPECT_TRUE(stl && shot) << status.dump(1);
  EXPECT_FALSE(gltf) << "a printable model is exported as STL only";
  // The run is remembered as the studio's route.
  const auto patterns = read_node_column(data / "sivora.db",
                                         "SELECT value FROM memory WHERE agent_id = 'operator' AND value LIKE "
                                         "'Successful operator pattern for %pen holder%'");
  ASSERT_EQ(patterns.size(), 1u) << node.output();
  EXPECT_NE(patterns[0].find("3d-studio_studio_route"), std::string::npos) << patterns[0];
}

// A world lab that cannot be driven (the node has no browser) exports nothing checkable: the run
// says why and falls back to the page builders, whose first turn writes the page (the run is then
// stopped: what the builders do with a page no browser can check is not this road).
TEST(OperatorStudioRoutes, AWorldLabThatExportsNothingFallsBackToThePageBuilders) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  Lane lane(kModel, {Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", kMeadowPage}})})},
            request_read("three_d_model"));
  lane.answer_prompts_containing(kStudioReadMarker, {"{\"deliverable\": \"world_scene\"}"});
  StudioNode started = start_studio_node(work, data, lane,
                                         {{"SIVO_CHROMIUM_PATH", (work.path() / "no-chromium-here").string()}});
  NodeProcess& node = *started.process;
  const uint16_t port = started.port;
  const std::string owner = started.owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", owner,
                             json{{"task", "a calm meadow"}, {"model", kModel}, {"session_id", "meadow"},
                                  {"project_dir", project.string()}}
                                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  json status;
  auto ended = [&] {
    status = n.call("GET", "/api/operator/status?session_id=meadow", owner).second;
    const std::string s = status.is_object() ? status.value("status", "") : "";
    return !s.empty() && s != "running" && s != "started" && s != "queued";
  };
  // The builders' page, or the run's end without it.
  wait_until([&] { return fs::exists(project / "index.html") || ended(); }, 60s);
  const bool written = fs::exists(project / "index.html");
  (void)n.call("POST", "/api/operator/cancel?session_id=meadow", owner);
  wait_until(ended, 60s);
  ASSERT_TRUE(written) << "the page builders never wrote the page: " << status.dump(1) << node.output();
  EXPECT_EQ(read_file_bytes(project / "index.html"), kMeadowPage);
  EXPECT_NE(status.value("status", ""), "done") << status.dump(1);

  const std::vector<json> calls = studio_calls(data);
  ASSERT_EQ(calls.size(), 1u) << node.output();
  EXPECT_EQ(calls[0]["args"]["app"], "world-lab");
  std::vector<std::string> actions;
  for (const json& c : calls[0]["args"]["commands"]) actions.push_back(c.value("action", ""));
  EXPECT_EQ(actions, (std::vector<std::string>{"terrain", "scatter", "scatter", "setTimeOfDay", "exportGLTF"}));
  // The drive's own report says why nothing came out, and the fallback label carries it.
  std::string why;
  for (const json& e : stored_operator_events(data, "tool_result"))
    if (e.value("phase", "") == "studio_route") why = e["result"].value("error", "");
  EXPECT_NE(why.find("Failed to launch chromium"), std::string::npos) << why;
  const std::string fallback =
      "world-lab route did not produce both GLTF and screenshot artifacts; falling back to the normal build path. ";
  bool fell_back = false;
  for (const json& e : stored_operator_events(data, "op_thinking")) {
    const std::string label = e.value("label", "");
    fell_back = fell_back || (label.starts_with(fallback) && label.find("Failed to launch") != std::string::npos);
  }
  EXPECT_TRUE(fell_back) << node.output();
}

// A picture on a node with no image model ends the run incomplete, with no file and the text that
// says so, and leaves the lesson that the image tool failed for that request.
TEST(OperatorStudioRoutes, APictureNoImageModelCouldMakeEndsIncompleteWithItsLesson) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  Lane lane(kModel, {Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", kMeadowPage}})})},
            request_read("image"));
  lane.answer_prompts_containing(kStudioReadMarker, {"{\"deliverable\":\"image\"}"});
  StudioNode started = start_studio_node(work, data, lane,
                                         {{"SIVO_SD_SERVER_BIN", (work.path() / "no-sd-server-here").string()},
                                          {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                                          {"SIVO_MEDIA_RENDER_LOCK", (work.path() / "render.lock").string()}});
  NodeProcess& node = *started.process;
  const uint16_t port = started.port;
  const std::string owner = started.owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const json picture = run_operator_task(port, owner, "make an image of a lighthouse", kModel, "light", project);
  ASSERT_TRUE(picture.is_object()) << node.output();
  EXPECT_EQ(picture.value("status", ""), "incomplete") << picture.dump(1) << node.output();
  EXPECT_EQ(picture["result"].value("files_changed", json::array()), json::array()) << picture.dump(1);
  // The tool's own reason follows the route's words.
  EXPECT_NE(picture.dump().find("Local image generation ran but did not produce a local image file: Image "
                                "generation failed: No local image runtime is ready."),
            std::string::npos)
      << picture.dump(1);
  EXPECT_FALSE(fs::exists(project / "index.html")) << "no page is built in place of the picture";
  const fs::path db = data / "sivora.db";
  const auto lessons = read_node_column(db,
                                        "SELECT value FROM memory WHERE agent_id = 'operator' AND type = 'lessons' "
                                        "AND value LIKE 'Avoid repeating generate_image for ''make an image of a "
                                        "lighthouse''%'");
  EXPECT_EQ(lessons.size(), 1u) << node.output();

}

TEST(OperatorStudioRoutes, PicturesAndClipsGoToTheirMediaToolsWithTheRequestedLength) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  const fs::path bin = work.path() / "bin";
  fs::create_directories(project);
  fs::create_directories(data / "models");
  { std::ofstream(data / "models" / "sd-turbo-q8.gguf") << "media weights"; }
  fs::resize_file(data / "models" / "sd-turbo-q8.gguf", 4096);
  fs::create_directories(bin);
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", bin / "sd-server");
  ::chmod((bin / "sd-server").c_str(), 0700);
  Lane lane(kModel, {}, request_read("image"));
  // The studio read of the picture, then of the clip.
  lane.answer_prompts_containing(kStudioReadMarker, {"{\"deliverable\":\"image\"}", "{\"deliverable\":\"video\"}"});
  StudioNode started = start_studio_node(work, data, lane,
                                         {{"SIVO_SD_SERVER_BIN", (bin / "sd-server").string()},
                                          {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                                          {"SIVO_MEDIA_RENDER_LOCK", (work.path() / "render.lock").string()}});
  NodeProcess& node = *started.process;
  const uint16_t port = started.port;
  const std::string owner = started.owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const json picture = run_operator_task(port, owner, "make an image of a fox", kModel, "fox", project);
  ASSERT_TRUE(picture.is_object()) << node.output();
  EXPECT_EQ(picture.value("status", ""), "done") << picture.dump(1) << node.output();
  const json pictures = picture["result"].value("files_changed", json::array());
  ASSERT_FALSE(pictures.empty()) << picture.dump(1);
  EXPECT_EQ(read_file_bytes(pictures[0].get<std::string>()).substr(1, 3), "PNG");

  lane.set_decision_value("makes", "video");
  const json clip =
      run_operator_task(port, owner, "make a 2.5 second clip of rain on a window", kModel, "rain", project);
  ASSERT_TRUE(clip.is_object()) << node.output();

  const std::vector<json> calls = studio_calls(data);
  ASSERT_EQ(calls.size(), 2u) << node.output();
  EXPECT_EQ(calls[0]["tool"], "generate_image");
  EXPECT_EQ(calls[0]["args"]["prompt"], "a fox");
  EXPECT_EQ(calls[0]["args"]["width"], 1024);
  EXPECT_EQ(calls[0]["args"]["height"], 768);
  EXPECT_EQ(calls[1]["tool"], "generate_video");
  EXPECT_EQ(calls[1]["args"]["prompt"], "make a 2.5 second clip of rain on a window") << "no lead-in is cut";
  EXPECT_DOUBLE_EQ(calls[1]["args"]["seconds"].get<double>(), 2.5);
  EXPECT_EQ(calls[1]["args"]["duration_seconds"], 3);
  // A clip the media route made closes done with it; one it could not make closes incomplete.
  const json clips = clip["result"].value("files_changed", json::array());
  EXPECT_EQ(clip.value("status", ""), clips.empty() ? "incomplete" : "done") << clip.dump(1);
}

}  // namespace
}  // namespace sivo::e2e
