// The studio drive through the built binary and the system's Chromium: a caller with a token
// drives the Build Center page of the node with commands, and receives the driver's report with a
// checked screenshot and a PWA package (a ZIP whose members the driver read back) or a manifest;
// the 3D Studio makes a hollow solid by a boolean and saves a binary STL, hands its model over to
// Vudir Odi, and Vudir Odi builds a landscape and a furnished room saved as glTF; a refused
// command, an unknown app and an export the app does not make answer 422; without a token the
// driver never runs. The Image Studio flattens its layers into a PNG of the canvas's size and the
// Video Studio saves its timeline as JSON, OpenTimelineIO and an edit list. The Code Studio page,
// opened by a signed-in person, publishes its project into the projects folder for the owner only.
// The browser view opens this node's pages in tabs, the notes board saves the signed-in account's
// notes, and the workspace settings change the drive's own browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class StudioDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    work_ = dir_.path() / "work";
    fs::create_directories(data_);
    fs::create_directories(work_);
    port_ = free_port();
    node_ = std::make_unique<NodeProcess>(
        headless_node_env(data_, port_, 0,
                          {{"HOME", (dir_.path() / "home").string()},
                           {"XDG_DATA_HOME", (dir_.path() / "share").string()}}),
        work_);
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    token_ = sign_in_owner_and_guest(port_, node_->output()).guest;
    ASSERT_FALSE(token_.empty());
  }

  std::pair<int, json> drive(const json& body, bool with_token = true) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (with_token) headers.emplace_back("Authorization", "Bearer " + token_);
    auto reply = http_send(port_, "POST", "/api/rarerorid/studio/drive", headers, body.dump(), 120s);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }

  // Runs the named checks of owner_pages_check.mjs against this node: what each one saw, by name.
  // A check that did not run or threw fails the test, and so does any page error it saw.
  json page_checks(const std::vector<std::string>& checks) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    const json config = {{"base", base},
                         {"signIn", base + "/auth/auto?key=" + sign_in_key(node_->output())},
                         {"guest", {{"username", "sam"}, {"password", "another long phrase"}}},
                         {"checks", checks}};
    const fs::path script = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "owner_pages_check.mjs";
    const std::string out =
        command_output("node " + shell_quoted(script.string()) + " " + shell_quoted(config.dump()) + " 2>&1");
    const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
    const json seen = json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
    EXPECT_TRUE(seen.is_object()) << out << node_->output();
    for (const std::string& name : checks) {
      if (!seen.is_object() || !seen.contains(name)) {
        ADD_FAILURE() << name << " did not run: " << out;
        continue;
      }
      if (seen[name].contains("error")) ADD_FAILURE() << name << ": " << seen[name]["error"];
      EXPECT_EQ(seen[name].value("problems", json::array()), json::array()) << name;
    }
    return seen.is_object() ? seen : json::object();
  }

  TempDir dir_;
  fs::path data_, work_;
  uint16_t port_ = 0;
  std::unique_ptr<NodeProcess> node_;
  std::string token_;
};

TEST_F(StudioDriveTest, CommandsRunOnTheLivePageAndItsArtifactsAreChecked) {
  const json commands =
      json::array({{{"action", "configureProject"}, {"name", "Garden Log"}, {"id", "garden-log"}},
                   {{"action", "setTargets"}, {"targets", {"web", "android"}}},
                   {{"action", "addCapability"}, {"capability", "camera"}},
                   {{"action", "validate"}}});
  auto [status, body] = drive({{"app", " Build_Center "},
                               {"commands", commands},
                               {"export", "PWA"},
                               {"screenshot", true},
                               {"_machine_result", false}});
  ASSERT_EQ(status, 200) << body.dump(2) << node_->output();
  EXPECT_EQ(body["ok"], true);
  const json& report = body["result"];
  EXPECT_EQ(report["app"], "build-center");
  EXPECT_EQ(report["commands_run"], 4);
  EXPECT_EQ(report["final_state"]["id"], "garden-log");
  EXPECT_EQ(report["final_state"]["capabilities"]["count"], 1);
  EXPECT_EQ(report["export"]["format"], "PWA");
  ASSERT_EQ(body["artifact_paths"].size(), 2u) << report.dump(2);
  const fs::path shot = body["artifact_paths"][0].get<std::string>();
  const fs::path package = body["artifact_paths"][1].get<std::string>();
  EXPECT_EQ(shot.parent_path(), fs::canonical(work_) / ".sivora/studio-artifacts");
  EXPECT_TRUE(shot.filename().string().ends_with("-proof.png"));
  EXPECT_EQ(read_file_bytes(shot).substr(1, 3), "PNG");
  EXPECT_EQ(package.extension(), ".zip");
  const std::string zip = read_file_bytes(package);
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_NE(zip.find("BUILD-RECEIPT.json"), std::string::npos);

  const json manifest =
      drive({{"app", "build-center"}, {"commands", json::array()}, {"export", "json"}}).second;
  EXPECT_EQ(manifest["ok"], true) << manifest.dump(2);
  ASSERT_EQ(manifest["artifact_paths"].size(), 1u);
  const json saved = json::parse(read_file_bytes(manifest["artifact_paths"][0].get<std::string>()));
  EXPECT_EQ(saved["type"], "sivo_project");
  EXPECT_EQ(saved["id"], "sivo-app") << "every drive opens a fresh page";
}

// The binary STL's triangle count and the bounds of its vertices, read back from the file.
struct StlShape {
  uint32_t triangles = 0;
  float min_y = 1e9f, max_y = -1e9f;
};
StlShape read_stl(const std::string& bytes) {
  StlShape shape;
  if (bytes.size() < 84) return shape;
  std::memcpy(&shape.triangles, bytes.data() + 80, 4);
  for (uint32_t t = 0; t < shape.triangles && 84 + 50 * (t + 1) <= bytes.size(); ++t)
    for (int v = 0; v < 3; ++v) {
      float y = 0;
      std::memcpy(&y, bytes.data() + 84 + 50 * t + 12 + 12 * v + 4, 4);
      shape.min_y = std::min(shape.min_y, y);
      shape.max_y = std::max(shape.max_y, y);
    }
  return shape;
}

TEST_F(StudioDriveTest, The3DStudioCutsASolidAndVudirOdiBuildsAWorld) {
  // A vessel: a cylinder with a narrower one taken out of it from above.
  const json vessel = json::parse(R"([
    {"action": "clear"},
    {"action": "addPrimitive", "kind": "cylinder", "name": "shell", "x": 0, "y": 0, "z": 0, "sx": 1.0, "sy": 2.2, "sz": 1.0},
    {"action": "addPrimitive", "kind": "cylinder", "name": "bore", "x": 0, "y": 0.55, "z": 0, "sx": 0.78, "sy": 2.2, "sz": 0.78},
    {"action": "boolean", "op": "subtract", "a": "shell", "b": "bore"},
    {"action": "exportSTL", "download": false}])");
  auto [status, body] = drive({{"app", "3d-studio"}, {"commands", vessel}, {"export", "stl"}, {"screenshot", true},
                               {"_machine_result", true}});
  ASSERT_EQ(status, 200) << body.dump(2) << node_->output();
  const json& report = body["result"];
  EXPECT_EQ(report["commands_run"], 5);
  EXPECT_EQ(report["final_state"]["objects"]["count"], 1) << "the boolean leaves one solid";
  EXPECT_EQ(report["final_state"]["objects"]["sample"][0]["name"], "shell");
  ASSERT_EQ(body["artifact_paths"].size(), 2u) << report.dump(2);
  const StlShape cut = read_stl(read_file_bytes(body["artifact_paths"][1].get<std::string>()));
  // Two plain 32-sided cylinders hold 256 triangles; the cut adds the bore's walls and floor.
  EXPECT_GT(cut.triangles, 256u);
  EXPECT_NEAR(cut.min_y, -1.1f, 1e-3) << "the vessel keeps its closed bottom";
  EXPECT_NEAR(cut.max_y, 1.1f, 1e-3) << "and its open top at the shell's height";

  // A refused boolean keeps both objects.
  const json kept = drive({{"app", "3d-studio"},
                           {"commands", json::parse(R"([
                             {"action": "addPrimitive", "kind": "box", "name": "a"},
                             {"action": "addPrimitive", "kind": "sphere", "name": "b"},
                             {"action": "addPrimitive", "kind": "cone", "name": "c"},
                             {"action": "boolean", "op": "subtract", "a": "a", "b": "b", "name": "c"},
                             {"action": "addPrimitive", "kind": "teapot"}])")}})
                        .second;
  EXPECT_EQ(kept["result"]["results"][3]["ok"], false) << kept.dump(2);
  EXPECT_NE(kept["result"]["results"][4]["error"].get<std::string>().find("unknown primitive kind"), std::string::npos);
  EXPECT_EQ(kept["result"]["final_state"]["objects"]["count"], 3);

  // The 3D Studio hands its model to Vudir Odi, which opens with it imported.
  const json sent = drive({{"app", "3d-studio"},
                           {"commands", json::parse(R"([{"action": "addPrimitive", "kind": "torus", "name": "ring"},
                                                          {"action": "sendToWorldLab"}])")}})
                        .second;
  ASSERT_EQ(sent["result"]["app"], "world-lab") << sent.dump(2);
  EXPECT_EQ(sent["result"]["transition"],
            json({{"from", "3d-studio"}, {"to", "world-lab"}, {"animation_handoff", true}}));
  EXPECT_EQ(sent["result"]["final_state"]["objects"]["sample"][0]["kind"], "imported") << sent.dump(2);

  // A GLB from the 3D Studio, placed in the node's open uploads folder (where a fetched model is
  // staged), is imported by Vudir Odi from there.
  const json box = drive({{"app", "3d-studio"},
                          {"commands", json::parse(R"([{"action": "addPrimitive", "kind": "box", "name": "crate"}])")},
                          {"export", "glb"}})
                       .second;
  ASSERT_EQ(box["artifact_paths"].size(), 1u) << box.dump(2);
  const fs::path uploads = dir_.path() / "share/app.sivora.desktop/uploads";
  fs::create_directories(uploads);
  fs::copy_file(box["artifact_paths"][0].get<std::string>(), uploads / "crate.glb");
  const json imported = drive({{"app", "world-lab"},
                               {"commands", json::parse(R"([{"action": "importModel", "url": "/api/uploads/crate.glb",
                                                             "name": "Crate"},
                                                            {"action": "importModel", "url": "https://example.com/a.glb"}])")}})
                            .second;
  ASSERT_EQ(imported["result"]["results"][0]["ok"], true) << imported.dump(2);
  EXPECT_EQ(imported["result"]["final_state"]["objects"]["sample"][0]["name"], "Crate");
  EXPECT_NE(imported["result"]["results"][1]["error"].get<std::string>().find("only models served by this node"),
            std::string::npos);

  // A snowy landscape with a lake, and a furnished room with its door open, saved as glTF.
  const json world = json::parse(R"([
    {"action": "terrain", "size": 120, "color": "#e9eef2"},
    {"action": "scatter", "kind": "tree", "count": 34, "color": "#dfe8ec"},
    {"action": "water"},
    {"action": "setTimeOfDay", "preset": "night"},
    {"action": "buildRoom", "width": 7, "depth": 6, "height": 2.8},
    {"action": "addFurniture", "kind": "chairs", "x": -1.4, "z": 0.9},
    {"action": "opendoor"},
    {"action": "exportGLTF", "download": false}])");
  auto [world_status, world_body] = drive({{"app", "world-lab"}, {"commands", world}, {"export", "gltf"},
                                           {"screenshot", true}, {"_machine_result", true}});
  ASSERT_EQ(world_status, 200) << world_body.dump(2);
  ASSERT_EQ(world_body["artifact_paths"].size(), 2u);
  const json gltf = json::parse(read_file_bytes(world_body["artifact_paths"][1].get<std::string>()));
  EXPECT_EQ(gltf["asset"]["version"], "2.0");
  std::vector<std::string> names;
  for (const json& n : gltf["nodes"]) names.push_back(n.value("name", ""));
  for (const char* wanted : {"Terrain", "Trees", "Water", "Room", "Room door", "Chair"})
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
  const json refused = drive({{"app", "world-lab"},
                              {"commands", json::parse(R"([{"action": "scatter", "kind": "tree", "count": 5},
                                                             {"action": "opendoor"},
                                                             {"action": "setTimeOfDay", "preset": "teatime"}])")}})
                           .second;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refused["result"]["results"][i]["ok"], false) << refused.dump(2);
}

TEST_F(StudioDriveTest, TheImageAndVideoStudiosSaveWhatTheyWereGiven) {
  // A picture of layers: the flattened PNG has the canvas's size and a hidden layer drawn nowhere.
  const json picture = json::parse(R"([
    {"action": "newCanvas", "width": 320, "height": 200, "background": "#223344"},
    {"action": "addShape", "kind": "ellipse", "x": 40, "y": 40, "w": 120, "h": 80, "color": "#ff8800"},
    {"action": "addText", "text": "Bees", "x": 10, "y": 10, "color": "#ffffff", "name": "caption"},
    {"action": "addImage", "url": "/favicon.png", "x": 250, "y": 130},
    {"action": "setLayer", "name": "caption", "visible": false},
    {"action": "moveLayer", "name": "caption", "to": "bottom"}])");
  auto [status, body] = drive({{"app", "image-studio"}, {"commands", picture}, {"export", "png"}});
  ASSERT_EQ(status, 200) << body.dump(2);
  EXPECT_EQ(body["result"]["final_state"]["layers"]["count"], 3);
  EXPECT_EQ(body["result"]["final_state"]["layers"]["sample"][0]["name"], "caption");
  ASSERT_EQ(body["artifact_paths"].size(), 1u) << "the PNG alone: no screenshot was asked for";
  const std::string png = read_file_bytes(body["artifact_paths"][0].get<std::string>());
  ASSERT_GT(png.size(), 24u);
  const auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 200u);
  // The picture comes from the studio's own PNG action; a studio with nothing made exports nothing.
  EXPECT_EQ(body["result"]["export"]["source"], "screenshot") << body.dump(2);
  const json blank = drive({{"app", "image-studio"}, {"commands", json::array()}, {"export", "png"}}).second;
  EXPECT_TRUE(blank["artifact_paths"].empty()) << blank.dump(2);
  EXPECT_EQ(blank["result"]["export"]["error"],
            "image-studio has no image to export; create, generate, or load one first")
      << blank.dump(2);
  const json outside = drive({{"app", "image-studio"},
                              {"commands", json::parse(R"([{"action": "addImage", "url": "https://example.com/a.png"},
                                                             {"action": "addShape", "kind": "star"},
                                                             {"action": "fill", "color": "red"}])")}})
                           .second;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outside["result"]["results"][i]["ok"], false) << outside.dump(2);

  // A timeline: two clips with a gap on the video track, music under them, a refused overlap.
  const json timeline = json::parse(R"([
    {"action": "configureProject", "name": "Garden", "fps": 25},
    {"action": "addClip", "name": "intro", "source": "/api/uploads/a.mp4", "start": 0, "dur": 4},
    {"action": "addClip", "name": "bees", "start": 6, "dur": 3, "in": 1.5},
    {"action": "addClip", "track": "A1", "name": "music", "start": 0, "dur": 9},
    {"action": "addMarker", "time": 2.5, "label": "title"}])");
  const auto saved = [&](const char* format) {
    auto [code, answer] = drive({{"app", "video-studio"}, {"commands", timeline}, {"export", format}});
    EXPECT_EQ(code, 200) << answer.dump(2);
    return answer["artifact_paths"].empty() ? std::string() : read_file_bytes(answer["artifact_paths"].back().get<std::string>());
  };
  const json otio = json::parse(saved("otio"));
  const json& video = otio["tracks"]["children"][0];
  ASSERT_EQ(video["children"].size(), 3u) << otio.dump(1);
  EXPECT_EQ(video["children"][1]["OTIO_SCHEMA"], "Gap.1");
  EXPECT_EQ(video["children"][1]["source_range"]["duration"]["value"], 50) << "2 s at 25 fps";
  EXPECT_EQ(video["children"][2]["source_range"]["start_time"]["value"], 38) << "1.5 s in, rounded to a frame";
  EXPECT_EQ(otio["tracks"]["children"][1]["kind"], "Audio");
  const std::string edl = saved("edl");
  EXPECT_NE(edl.find("003  AX       V     C        00:00:01:13 00:00:04:13 00:00:06:00 00:00:09:00\n"
                     "* FROM CLIP NAME: bees"),
            std::string::npos)
      << edl;
  const json project = json::parse(saved("json"));
  EXPECT_EQ(project["type"], "video_project");
  EXPECT_EQ(project["duration"], 9);
  const json overlap = drive({{"app", "video-studio"},
                              {"commands", json::parse(R"([{"action": "addClip", "start": 0, "dur": 4},
                                                             {"action": "addClip", "start": 3, "dur": 2},
                                                             {"action": "addClip", "track": "V9"}])")}})
                           .second;
  EXPECT_EQ(overlap["result"]["results"][1]["error"], "the clip would overlap another on V1") << overlap.dump(2);
  EXPECT_EQ(overlap["result"]["results"][2]["error"], "no track \"V9\"");
}

TEST_F(StudioDriveTest, TheCodeStudioKeepsItsFilesAndPublishesOnlyForTheOwner) {
  const json edits = json::parse(R"([
    {"action": "configureProject", "name": "Tide clock"},
    {"action": "addFile", "path": "src\\app.js", "content": "console.log('tide');\n"},
    {"action": "addFile", "path": "index.html", "content": "<p>tide</p>"},
    {"action": "editFile", "path": "index.html", "content": "<p>high tide</p>"},
    {"action": "addFile", "path": "notes.txt", "content": "x"},
    {"action": "removeFile", "path": "notes.txt"}])");
  auto [status, body] = drive({{"app", "code-studio"}, {"commands", edits}, {"export", "json"}});
  ASSERT_EQ(status, 200) << body.dump(2);
  ASSERT_EQ(body["artifact_paths"].size(), 1u);
  const json saved = json::parse(read_file_bytes(body["artifact_paths"][0].get<std::string>()));
  EXPECT_EQ(saved["type"], "sivo_code_project");
  EXPECT_EQ(saved["name"], "Tide clock");
  EXPECT_EQ(saved["files"], json::parse(R"([{"path": "index.html", "content": "<p>high tide</p>"},
                                            {"path": "src/app.js", "content": "console.log('tide');\n"}])"));

  // Paths that climb or start at the root, a second copy of a file, and a publish without the
  // owner's sign-in are refused; nothing reaches the projects folder.
  const json refused = drive({{"app", "code-studio"},
                              {"commands", json::parse(R"([{"action": "addFile", "path": "../x.js"},
                                                             {"action": "addFile", "path": "/etc/x"},
                                                             {"action": "addFile", "path": "a.js"},
                                                             {"action": "addFile", "path": "a.js"},
                                                             {"action": "publish"}])")}})
                           .second;
  ASSERT_TRUE(refused["result"]["results"].is_array()) << refused.dump(2);
  const json& results = refused["result"]["results"];
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(results[i]["ok"], false) << refused.dump(2);
  EXPECT_EQ(results[4]["error"], "publishing needs the device owner to sign in");
  EXPECT_EQ(results[2]["summary"]["name"], "a.js") << "the one file kept";
}

// The Code Studio page in Chromium, signed in as a person signs in: the owner publishes a project
// twice (by the agent function, then by the Publish button) into its folder under the projects
// root; a publish made from a revision another editor has since moved on from changes nothing,
// and a load (which keeps unpublished edits unless told to drop them) takes that revision back
// into the page; a second page opens the project by its id. Another signed-in account or a page
// without a sign-in is told that loading and publishing are the owner's, keeping its sign-in.
TEST_F(StudioDriveTest, TheCodeStudioPagePublishesForTheSignedInOwnerAlone) {
  const json seen = page_checks({"codeStudioOwner", "codeStudioGuest", "codeStudioSignedOut"});
  if (HasFailure()) return;

  const fs::path projects = dir_.path() / "home" / "SivoProjects";
  const fs::path folder = projects / "Tide clock";
  const json& owner = seen["codeStudioOwner"];
  const json& first = owner["first"][3];
  ASSERT_EQ(first["ok"], true) << owner.dump(2);
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["root"], folder.string());
  const std::string id = first["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("code-[0-9a-f]{16}"))) << id;
  EXPECT_EQ(owner["clicked"]["status"], "ok") << owner["clicked"].dump();
  EXPECT_EQ(owner["clicked"]["id"], id) << "the id chosen at the first publish is kept";
  EXPECT_EQ(owner["clicked"]["folder"], folder.string());
  EXPECT_EQ(owner["state"]["revision"], 2);
  ASSERT_EQ(owner["other"]["outcome"], "published") << owner["other"].dump();
  EXPECT_EQ(owner["other"]["revision"], 3);
  EXPECT_EQ(owner["other"]["removed"], json::array()) << "the second publish had already dropped src/app.js";
  EXPECT_EQ(owner["late"][1]["error"], "another editor published first: reload the project before publishing again");
  EXPECT_EQ(owner["late"][2]["status"], "revision_conflict");
  EXPECT_EQ(owner["late"][2]["revision"], 2);
  EXPECT_EQ(owner["unsaved"][0]["error"],
            "the page has changes that were not published: load with discard to drop them");
  EXPECT_EQ(owner["reloaded"][0]["ok"], true) << owner["reloaded"].dump();
  EXPECT_EQ(owner["reloaded"][0]["revision"], 3);
  EXPECT_EQ(owner["reloaded"][0]["files"].size(), 2u);
  EXPECT_EQ(owner["reloadedText"], "<p>from the other editor</p>");
  EXPECT_EQ(owner["after"][1]["revision"], 4) << owner["after"].dump();
  EXPECT_EQ(owner["opened"][0]["id"], id) << owner["opened"].dump();
  EXPECT_EQ(owner["opened"][0]["revision"], 4);
  EXPECT_EQ(owner["openedText"], "<p>after the reload</p>");
  EXPECT_EQ(owner["big"]["revision"], 5) << owner["big"].dump();
  EXPECT_EQ(owner["tooBig"][0]["error"], "big.txt is too large to edit here");
  EXPECT_EQ(owner["tooBig"][1]["revision"], 4) << "a refused load leaves the page as it was";

  EXPECT_EQ(read_file_bytes(folder / "index.html"), "<p>after the reload</p>");
  EXPECT_EQ(read_file_bytes(folder / "style.css"), "p { color: teal; }");
  EXPECT_FALSE(fs::exists(folder / "src" / "app.js"));
  const json index = json::parse(read_file_bytes(folder / ".sivo-project.json"), nullptr, false);
  EXPECT_EQ(index.value("project_id", ""), id);
  EXPECT_EQ(index.value("revision", 0), 5);

  for (const char* name : {"codeStudioGuest", "codeStudioSignedOut"}) {
    const json& results = seen[name]["results"];
    EXPECT_EQ(results[0]["error"], "loading needs the device owner to sign in") << name << ": " << results.dump();
    EXPECT_EQ(results[2]["ok"], false) << name << ": " << results.dump();
    EXPECT_EQ(results[2]["error"], "publishing needs the device owner to sign in") << name;
  }
  EXPECT_EQ(seen["codeStudioGuest"]["stillSignedIn"], true) << "a refused publish is no sign-out";
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(projects)) entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".sivo-code-studio", "Tide clock"})) << "nothing else was published";
}

// The file manager page in Chromium: the owner signed in by the link browses this device's home
// folder, makes a folder, writes, reads, renames, uploads and removes files there (each change on
// disk), and is refused the SSH key; another signed-in account is told the file routes are the
// owner's and keeps its sign-in. The drive opens the same page and saves its workspace.
TEST_F(StudioDriveTest, TheFileManagerPageWorksOnTheOwnersFilesAlone) {
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_ed25519") << "PRIVATE KEY";
  const json seen = page_checks({"filesOwner", "filesGuest"});
  if (HasFailure()) return;
  const json& owner = seen["filesOwner"];
  EXPECT_EQ(owner["start"]["host"], "local") << owner.dump(2);
  EXPECT_EQ(owner["start"]["path"], home.string());
  EXPECT_NE(std::find(owner["start"]["devices"].begin(), owner["start"]["devices"].end(), "local"),
            owner["start"]["devices"].end());
  for (const json& step : owner["steps"]) EXPECT_EQ(step["ok"], true) << step.dump();
  EXPECT_EQ(owner["steps"][1]["path"], (home / "garden").string());
  EXPECT_EQ(owner["preview"], "Bees\n");
  EXPECT_EQ(owner["uploaded"], "Uploaded.");
  std::vector<std::string> listed = owner["listed"];
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"hive.txt", "photo note.txt"}));
  EXPECT_EQ(owner["refused"][0]["ok"], false) << owner["refused"].dump();
  EXPECT_EQ(owner["refused"][0].dump().find("PRIVATE"), std::string::npos);
  EXPECT_EQ(owner["refused"][1]["path"], home.string()) << "up from garden is the home folder";
  const json workspace = json::parse(owner["refused"][2].value("text", ""), nullptr, false);
  EXPECT_EQ(workspace.value("type", ""), "sivo_files_workspace");
  EXPECT_EQ(read_file_bytes(home / "garden" / "hive.txt"), "Bees\n");
  EXPECT_EQ(read_file_bytes(home / "garden" / "photo note.txt"), "a note");
  EXPECT_FALSE(fs::exists(home / "garden" / "bees.txt"));
  EXPECT_FALSE(fs::exists(home / "garden" / "old.txt"));

  const json& guest = seen["filesGuest"];
  for (const json& result : guest["results"])
    EXPECT_EQ(result.value("error", ""), "the file manager needs the device owner to sign in") << guest.dump();
  EXPECT_EQ(guest["stillSignedIn"], true);

  auto [status, driven] = drive({{"app", "files"}, {"commands", json::array({{{"action", "getState"}}})},
                                 {"export", "json"}});
  ASSERT_EQ(status, 200) << driven.dump(2);
  ASSERT_EQ(driven["artifact_paths"].size(), 1u);
  EXPECT_EQ(json::parse(read_file_bytes(driven["artifact_paths"][0].get<std::string>()))["type"],
            "sivo_files_workspace");
}

// The browser view, the notes board and the workspace settings, driven without a sign-in: tabs
// open this node's pages in sandboxed frames, where they load; an address that is not http or
// https is refused, and the tabs are saved as a workspace; the notes board tells the drive that notes need a sign-in
// and still saves what it shows; the settings of the drive's browser change and are saved. Signed
// in, the notes page adds, changes and removes the account's notes on the server.
TEST_F(StudioDriveTest, TheBrowserNotesAndSettingsAppsAnswerTheDrive) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  json tabs = json::parse(R"tabs([
    {"action": "openTab", "url": "/download.html"},
    {"action": "navigate", "url": "/embed-demo.html"},
    {"action": "openTab", "url": "build-center"},
    {"action": "back", "tab": "tab-1"},
    {"action": "openTab", "url": "javascript:alert(1)"},
    {"action": "navigate", "url": "file:///etc/passwd"},
    {"action": "selectTab", "tab": "tab-9"},
    {"action": "closeTab", "tab": "tab-2"},
    {"action": "forward", "tab": "tab-1"}])tabs");
  // An address without a scheme, on this node: taken as http for 127.0.0.1.
  tabs[2]["url"] = "127.0.0.1:" + std::to_string(port_) + "/build-center.html";
  auto [status, body] = drive({{"app", "web_browser"}, {"commands", tabs}, {"export", "json"}, {"screenshot", true}});
  ASSERT_EQ(status, 422) << "three commands are refused: " << body.dump(2);
  const json& results = body["result"]["results"];
  ASSERT_EQ(results.size(), 9u) << body.dump(2);
  for (int i : {0, 1, 2, 3, 7, 8}) EXPECT_EQ(results[i]["ok"], true) << i << ": " << results[i].dump();
  EXPECT_EQ(results[4]["error"], "only http and https addresses open here");
  EXPECT_EQ(results[5]["error"], "only http and https addresses open here");
  EXPECT_EQ(results[6]["error"], "no tab \"tab-9\"");
  EXPECT_EQ(body["result"]["final_state"]["status"], "loaded") << body.dump(2);
  EXPECT_EQ(body["result"]["final_state"]["selectedId"], "tab-1");
  ASSERT_EQ(body["artifact_paths"].size(), 2u) << "the screenshot and the workspace";
  const json workspace = json::parse(read_file_bytes(body["artifact_paths"][1].get<std::string>()));
  EXPECT_EQ(workspace["type"], "sivo_browser_workspace");
  ASSERT_EQ(workspace["tabs"].size(), 1u) << workspace.dump(2);
  EXPECT_EQ(workspace["tabs"][0]["url"], base + "/embed-demo.html") << "back, then forward again";
  EXPECT_EQ(workspace["tabs"][0]["title"], "Sivora Chat Widget Demo") << "the page loaded in its frame";
  EXPECT_EQ(workspace["tabs"][0]["history"], json::array({base + "/download.html", base + "/embed-demo.html"}));

  const json notes = drive({{"app", "visual-notes"},
                            {"commands", json::parse(R"([{"action": "getState"},
                                                         {"action": "addNote", "text": "Buy milk"},
                                                         {"action": "filter", "words": "milk"}])")},
                            {"export", "project"}})
                         .second;
  ASSERT_TRUE(notes["result"]["results"].is_array()) << notes.dump(2);
  EXPECT_EQ(notes["result"]["results"][1]["error"], "notes need you to sign in") << notes.dump(2);
  EXPECT_EQ(notes["result"]["results"][2]["ok"], true);
  ASSERT_EQ(notes["artifact_paths"].size(), 1u) << notes.dump(2);
  const json board = json::parse(read_file_bytes(notes["artifact_paths"][0].get<std::string>()));
  EXPECT_EQ(board["type"], "sivo_visual_notes");
  EXPECT_EQ(board["notes"], json::array());

  auto [settings_status, settings] =
      drive({{"app", "preferences"},
             {"commands", json::parse(R"([{"action": "setTheme", "theme": "Dark"},
                                          {"action": "setAccent", "color": "#336699"},
                                          {"action": "setStaySignedIn", "on": true},
                                          {"action": "setAccent", "color": "red"},
                                          {"action": "setTheme", "theme": "neon"},
                                          {"action": "setPin", "pin": "1234"}])")},
             {"export", "json"}});
  EXPECT_EQ(settings_status, 422) << settings.dump(2);
  const json& steps = settings["result"]["results"];
  ASSERT_EQ(steps.size(), 6u) << settings.dump(2);
  for (int i : {0, 1, 2}) EXPECT_EQ(steps[i]["ok"], true) << steps[i].dump();
  EXPECT_EQ(steps[3]["error"], "color must be written #rrggbb");
  EXPECT_EQ(steps[4]["error"], "theme must be system, light or dark");
  EXPECT_EQ(steps[5]["error"], "unknown action \"setPin\"") << "the app lock is the person's";
  ASSERT_EQ(settings["artifact_paths"].size(), 1u) << settings.dump(2);
  const json saved = json::parse(read_file_bytes(settings["artifact_paths"][0].get<std::string>()));
  EXPECT_EQ(saved["type"], "sivo_workspace_settings");
  EXPECT_EQ(saved["theme"], "dark");
  EXPECT_EQ(saved["effectiveTheme"], "dark");
  EXPECT_EQ(saved["accent"], "#336699");
  EXPECT_EQ(saved["staySignedIn"], true);
  EXPECT_EQ(saved["lock"]["on"], false);

  const json seen = page_checks({"notesSignedIn"});
  if (HasFailure()) return;
  const json& page = seen["notesSignedIn"];
  const std::string kept = page["first"].value("added", "");
  ASSERT_FALSE(kept.empty()) << page.dump(2);
  const json& s = page["steps"];
  for (int i : {0, 1, 4}) EXPECT_EQ(s[i]["ok"], true) << s.dump(2);
  EXPECT_EQ(s[2]["error"], "no note with id \"" + page["second"].value("added", "") + "\"");
  EXPECT_EQ(s[3]["error"], "text is required");
  EXPECT_EQ(page["shown"], json::array({kept}));
  EXPECT_EQ(page["filtered"]["notes"], json::array());
  const json exported = json::parse(page["exported"].value("text", ""), nullptr, false);
  EXPECT_EQ(exported.value("type", ""), "sivo_visual_notes");
  EXPECT_EQ(exported["notes"].size(), 1u) << "the export holds every note, whatever the filter";

  auto stored = http_send(port_, "GET", "/api/notes", {{"Authorization", "Bearer " + token_}}, "", 10s);
  ASSERT_TRUE(stored);
  const json list = json::parse(stored->body, nullptr, false);
  ASSERT_EQ(list["notes"].size(), 1u) << stored->body;
  EXPECT_EQ(list["notes"][0]["id"], kept);
  EXPECT_EQ(list["notes"][0]["title"], "Hive") << "what the edit left out keeps its value";
  EXPECT_EQ(list["notes"][0]["text"], "Queen cells checked");
  EXPECT_EQ(list["notes"][0]["color"], "green");
}

TEST_F(StudioDriveTest, RefusalsAnswer422AndNoTokenRunsNothing) {
  // The page refuses an unknown action and a build it cannot run; the report names each.
  auto [status, body] =
      drive({{"app", "build-center"},
             {"commands", json::array({{{"action", "paint"}}, {{"action", "requestBuild"}}})}});
  EXPECT_EQ(status, 422) << body.dump(2);
  EXPECT_EQ(body["ok"], false);
  ASSERT_EQ(body["result"]["results"].size(), 2u) << body.dump(2);
  EXPECT_NE(body["result"]["results"][0]["error"].get<std::string>().find("unknown action"),
            std::string::npos);
  EXPECT_NE(body["result"]["results"][1]["error"].get<std::string>().find("no native build runner"),
            std::string::npos);
  EXPECT_EQ(body["result"]["commands_run"], 0);

  // An export whose configuration fails its check saves nothing.
  const json unchecked =
      drive({{"app", "build-center"},
             {"commands", json::array({{{"action", "setTargets"}, {"targets", {"ios"}}},
                                       {{"action", "setRuntime"}, {"runtime", "electron"}}})},
             {"export", "pwa"}})
          .second;
  EXPECT_EQ(unchecked["result"]["export"]["ok"], false) << unchecked.dump(2);
  EXPECT_TRUE(unchecked["artifact_paths"].empty());

  struct Case {
    json body;
    std::string raw;
  };
  const Case cases[] = {
      {{{"app", "paint"}, {"commands", json::array()}},
       "Error: app must be one of browser, world-lab, 3d-studio, image-studio, video-studio, code-studio, "
       "files, "
       "notes, build-center, or settings"},
      {json::array({1, 2}),
       "Error: app must be one of browser, world-lab, 3d-studio, image-studio, video-studio, code-studio, "
       "files, "
       "notes, build-center, or settings"},
      {{{"app", "build-center"}, {"commands", json::array({json::object(), 3})}},
       "Error: every commands[] item must be an object"},
      {{{"app", "build-center"}, {"commands", json::array()}, {"export", "stl"}},
       "Error: export format 'stl' is not supported by build-center (world/3D: glb|gltf|stl; image: png; "
       "video: "
       "json|otio|edl; browser/code/files/notes/settings: json; build-center: json|pwa)"},
  };
  for (const Case& c : cases) {
    auto [code, answer] = drive(c.body);
    EXPECT_EQ(code, 422) << c.body;
    EXPECT_EQ(answer["result"]["raw"], c.raw) << c.body;
    EXPECT_TRUE(answer["artifact_paths"].empty());
  }

  EXPECT_EQ(drive({{"app", "build-center"}, {"commands", json::array()}}, false).first, 401);
  EXPECT_FALSE(fs::exists(work_ / ".sivora/studio-artifacts") &&
               !fs::is_empty(work_ / ".sivora/studio-artifacts"))
      << "no drive saved a file";
}

}  // namespace
}  // namespace sivo::e2e
