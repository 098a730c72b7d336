// The studio drive through the built binary and the system's Chromium: a caller with a token
// drives the Build Center page of the node with commands, and receives the driver's report with a
// checked screenshot and a PWA package (a ZIP whose members the driver read back) or a manifest;
// a refused command, an unknown app and an export the app does not make answer 422; without a
// token the driver never runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
        headless_node_env(data_, port_, 0, {{"HOME", (dir_.path() / "home").string()}}), work_);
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

  // A page this node does not serve fails at once, not after the ready wait.
  const auto started = std::chrono::steady_clock::now();
  const json missing = drive({{"app", "3d-studio"}, {"commands", json::array()}}).second;
  EXPECT_NE(missing["result"].value("error", "").find("not served by this node (HTTP 404)"),
            std::string::npos)
      << missing.dump(2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);

  EXPECT_EQ(drive({{"app", "build-center"}, {"commands", json::array()}}, false).first, 401);
  EXPECT_FALSE(fs::exists(work_ / ".sivora/studio-artifacts") &&
               !fs::is_empty(work_ / ".sivora/studio-artifacts"))
      << "no drive saved a file";
}

}  // namespace
}  // namespace sivo::e2e
