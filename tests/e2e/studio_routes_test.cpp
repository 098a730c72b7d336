// The workbench's studio routes through the built binary: the catalogue answers without a
// credential with the editors on the search path in their fixed order; the owner makes agent
// sandboxes whose ids never leave the sandboxes folder, and no one else may; a signed artifact link
// is served with its headers and every forged, expired, renamed or private one refused; the
// source-tree outline and the chat projects list answer their callers.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/token_checks.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKey = "a studio artifact key of more than 32 bytes";

// A link as an issuer holding the key builds it.
std::string link(const json& payload, const std::string& filename, const std::string& key = kKey) {
  const std::string part = server::auth::base64url_encode(payload.dump());
  return "/files/studio-artifacts/" + part + "." +
         server::auth::to_hex(server::auth::hmac_sha256(key, part)) + "/" + filename;
}

void write_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, fs::perms::owner_all);
}

class StudioRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    data_ = dir_.path() / "data";
    sandboxes_ = dir_.path() / "sandboxes";
    work_ = dir_.path() / "work";
    for (const fs::path& d : {home_ / ".ssh", data_, work_ / "src", work_ / ".git"})
      fs::create_directories(d);
    // "codium" comes first on the search path; the catalogue still lists "code" first.
    write_program(dir_.path() / "bin1/codium");
    write_program(dir_.path() / "bin2/code");
    std::ofstream(work_ / "src/main.py") << "def main():\n    pass\nfrom os import path\n";
    std::ofstream(work_ / ".git/hook.py") << "def hidden():\n";
    port_ = free_port();
    node_ = std::make_unique<NodeProcess>(
        headless_node_env(data_, port_, 0,
                          {{"HOME", home_.string()},
                           {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                           {"STUDIO_ARTIFACT_SECRET", std::string("  ") + kKey + "\n"},
                           {"SIVO_RARERORID_SANDBOX_ROOT", sandboxes_.string()},
                           {"PATH", (dir_.path() / "bin1").string() + ":" + (dir_.path() / "bin2").string() +
                                        ":" + std::getenv("PATH")}}),
        work_);
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    key_ = read_local_key(data_);
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            Headers headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port_, method, path, headers, body, 20s);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  Headers owner() const { return {{"x-sivo-local-key", key_}}; }

  TempDir dir_;
  fs::path home_, data_, sandboxes_, work_;
  uint16_t port_ = 0;
  std::unique_ptr<NodeProcess> node_;
  std::string key_;
};

TEST_F(StudioRoutesTest, TheCatalogueAnswersWithoutACredential) {
  auto [status, body] = call("GET", "/api/rarerorid/studio");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["ok"], true);
  ASSERT_EQ(body["apps"].size(), 13u);
  std::vector<std::string> driven, with_commands;
  for (const json& app : body["apps"]) {
    if (app.contains("agent_api")) driven.push_back(app["agent_api"]["app"]);
    if (app.contains("agent_api") && app["agent_api"].contains("commands"))
      with_commands.push_back(app["id"]);
  }
  EXPECT_EQ(driven, (std::vector<std::string>{"build-center", "3d-studio", "world-lab", "image-studio",
                                              "video-studio"}));
  EXPECT_EQ(with_commands, std::vector<std::string>{"build_center"});
  EXPECT_EQ(body["apps"][4]["icon"], "\U0001F39B\uFE0F");
  EXPECT_EQ(body["apps"][6]["icon"], body["apps"][10]["icon"]) << "Image Studio and Image Lab share an icon";
  ASSERT_EQ(body["editors"].size(), 2u) << body["editors"];
  EXPECT_EQ(body["editors"][0]["id"], "code");
  EXPECT_EQ(body["editors"][0]["path"], (dir_.path() / "bin2/code").string());
  EXPECT_EQ(body["editors"][1]["id"], "codium");
  EXPECT_EQ(body["projects_root"], (home_ / "SivoProjects").string());
}

TEST_F(StudioRoutesTest, TheOwnerMakesSandboxesInsideTheirFolder) {
  auto [status, made] = call("POST", "/api/rarerorid/sandbox/create", "{}", owner());
  ASSERT_EQ(status, 200) << made;
  EXPECT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["sandbox"]["id"], "sivo-rarerorid-sandbox");
  EXPECT_EQ(made["sandbox"]["device_profile"], "auto");
  EXPECT_EQ(made["sandbox"]["resume_packet"]["current_app"], "workspace");
  EXPECT_TRUE(made["sandbox"]["resume_packet"]["brief"].is_null());
  EXPECT_EQ(made["contract"]["default_root"], sandboxes_.string());
  for (const char* sub : {"files", "artifacts", "logs", "snapshots", "tmp"})
    EXPECT_TRUE(fs::is_directory(sandboxes_ / "sivo-rarerorid-sandbox" / sub)) << sub;
  const json stored = json::parse(read_file_bytes(sandboxes_ / "sivo-rarerorid-sandbox/sandbox.json"));
  EXPECT_EQ(stored, made["sandbox"]);
  EXPECT_FALSE(stored["permissions"].contains("delete"));

  struct Case {
    json body;
    std::string id;
  };
  const Case cases[] = {
      {{{"name", "My App!!"}}, "my-app"},
      {{{"id", " Demo_2 . test "}}, "demo-2-test"},
      {{{"id", "../../etc"}, {"app", 7}, {"brief", {{"goal", "x"}}}}, "etc"},
      {{{"id", std::string(70, 'Q')}}, std::string(64, 'q')},
  };
  for (const Case& c : cases) {
    const json answer = call("POST", "/api/rarerorid/sandbox/create", c.body.dump(), owner()).second;
    EXPECT_EQ(answer["sandbox"]["id"], c.id) << c.body;
    EXPECT_TRUE(fs::exists(sandboxes_ / c.id / "sandbox.json")) << c.id;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "etc")) << "a parent folder is never named";
  const json etc = json::parse(read_file_bytes(sandboxes_ / "etc/sandbox.json"));
  EXPECT_EQ(etc["resume_packet"]["current_app"], 7);
  EXPECT_EQ(etc["resume_packet"]["brief"]["goal"], "x");
  const json fallback = call("POST", "/api/rarerorid/sandbox/create", R"({"id":"__!!!"})", owner()).second;
  EXPECT_TRUE(fallback["sandbox"]["id"].get<std::string>().starts_with("sandbox-")) << fallback;

  const json described = call("GET", "/api/rarerorid/sandbox/status", "", owner()).second;
  EXPECT_EQ(described["isolation_model"]["project_files"]["scoped_root"], sandboxes_.string());
  EXPECT_EQ(described["default_permissions"]["delete"], "soft_delete_or_trash");

  // Nobody but the owner makes folders in the owner's home.
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port_, node_->output());
  ASSERT_FALSE(tokens.guest.empty());
  EXPECT_EQ(call("POST", "/api/rarerorid/sandbox/create", R"({"id":"guest"})",
                 {{"Authorization", "Bearer " + tokens.guest}})
                .first,
            401);
  EXPECT_EQ(call("POST", "/api/rarerorid/sandbox/create", R"({"id":"anon"})").first, 401);
  EXPECT_FALSE(fs::exists(sandboxes_ / "guest"));
  EXPECT_FALSE(fs::exists(sandboxes_ / "anon"));
}

TEST_F(StudioRoutesTest, ASignedArtifactLinkIsTheOnlyCredential) {
  fs::create_directories(home_ / "exports");
  std::ofstream(home_ / "exports/scene.glb", std::ios::binary) << std::string("glTF\x02\0\0\0", 8);
  std::ofstream(home_ / "exports/notes.txt") << "text";
  std::ofstream(home_ / ".ssh/shot.png") << "private";
  const int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      600;
  const std::string scene = (home_ / "exports/scene.glb").string();

  auto served = http_send(port_, "GET", link({{"exp", later}, {"path", scene}}, "scene.glb"), {}, "", 10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_EQ(served->body, std::string("glTF\x02\0\0\0", 8));
  EXPECT_EQ(served->headers["content-disposition"], "inline; filename=\"scene.glb\"");
  EXPECT_EQ(served->headers["cache-control"], "private, no-store");
  EXPECT_EQ(served->headers["x-content-type-options"], "nosniff");

  const std::string good = link({{"exp", later}, {"path", scene}}, "scene.glb");
  std::string upper = good;
  for (size_t i = upper.find('.') + 1; i < upper.rfind('/'); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::string refused = server::auth::auth_required_response().body;
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  const Case cases[] = {
      // A link that is malformed, signed with another key, altered or expired: the router's 401.
      {"/files/studio-artifacts/nodot/scene.glb", 401, refused},
      {link({{"exp", later}, {"path", scene}}, "scene.glb", std::string(40, 'k')), 401, refused},
      {upper, 401, refused},
      {link({{"exp", later - 1200}, {"path", scene}}, "scene.glb"), 401, refused},
      {link({{"exp", "soon"}, {"path", scene}}, "scene.glb"), 401, refused},
      {link(json::array({later, scene}), "scene.glb"), 401, refused},
      {link({{"exp", later}, {"path", scene + ".gone"}}, "scene.glb"), 404, "Studio artifact not found"},
      {link({{"exp", later}, {"path", "/etc/hostname"}}, "hostname"), 403,
       "Studio artifact path is not allowed"},
      {link({{"exp", later}, {"path", (home_ / ".ssh/shot.png").string()}}, "shot.png"), 403,
       "Studio artifact path is not allowed"},
      {link({{"exp", later}, {"path", scene}}, "Scene.glb"), 403, "Studio artifact filename is not allowed"},
      {link({{"exp", later}, {"path", (home_ / "exports/notes.txt").string()}}, "notes.txt"), 403,
       "Studio artifact filename is not allowed"},
  };
  for (const Case& c : cases) {
    auto reply = http_send(port_, "GET", c.path, {}, "", 10s);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body, c.text) << c.path;
  }
}

TEST_F(StudioRoutesTest, TheOutlineAndTheChatProjectsAnswerTheirCallers) {
  EXPECT_EQ(call("GET", "/api/repo-map").first, 401) << "the node's source tree is the owner's";
  auto [status, map] = call("GET", "/api/repo-map", "", owner());
  ASSERT_EQ(status, 200) << map;
  EXPECT_EQ(map["root"], fs::canonical(work_).string());
  ASSERT_EQ(map["entries"].size(), 1u) << map;
  EXPECT_EQ(map["entries"][0]["path"], "src/main.py");
  EXPECT_EQ(map["entries"][0]["functions"], json::array({"main"}));
  EXPECT_EQ(map["entries"][0]["imports"], json::array({"from os import path"}));
  EXPECT_NE(map["summary"].get<std::string>().find("1 files, 3 total lines"), std::string::npos);

  EXPECT_EQ(call("GET", "/api/projects", "", owner()).second, json({{"projects", json::array()}}));
  const json made = call("POST", "/api/projects", R"({"name":"Garden"})", owner()).second;
  const json listed = call("GET", "/api/projects", "", owner()).second;
  ASSERT_EQ(listed["projects"].size(), 1u) << listed;
  EXPECT_EQ(listed["projects"][0]["id"], made["id"]);
  EXPECT_EQ(listed["projects"][0]["name"], "Garden");
}

}  // namespace
}  // namespace sivo::e2e
