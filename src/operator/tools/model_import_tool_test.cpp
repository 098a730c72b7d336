#include "operator/tools/model_import_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/user_folders.h"
#include "operator/testing/tool_run_kit.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ModelImport, AddressesAreCheckedBeforeAnyFetch) {
  struct Case {
    const char* url;
    const char* answer;  // the extension, or the refusal
  };
  const Case cases[] = {
      {"https://models.example/teapot.GLB?size=big#top", "glb"},
      {"http://models.example/a/b.gltf", "gltf"},
      {"https://[2001:db8::1]:8443/x.obj", "obj"},
      {"ftp://models.example/a.glb", "url must be a public http(s) link"},
      {"models.example/a.glb", "url must be a public http(s) link"},
      {"https://models.example/a.png", "url must point to a .glb/.gltf/.obj/.stl model"},
      {"https://models.example/a.glb.zip", "url must point to a .glb/.gltf/.obj/.stl model"},
      {"https://localhost/a.glb", "url host is not allowed"},
      {"https://user:pw@LocalHost:9/a.stl", "url host is not allowed"},
      {"https://printer.local:8080/a.stl", "url host is not allowed"},
      {"https:///a.stl", "url host is not allowed"},
  };
  for (const Case& c : cases) {
    const auto checked = check_model_address(c.url);
    EXPECT_EQ(checked ? *checked : checked.error(), c.answer) << c.url;
  }
}

// Through the executor: a model stand-in on loopback that the test's policy lets the fetcher reach
// (as a preview origin), and one it does not. The node here has no browser, so the drive itself
// answers that it could not run; what is checked is everything up to it and the clean-up after.
struct ModelImportThroughTheExecutor : ::testing::Test, operator_::testing::ToolRunKit {
  ModelImportThroughTheExecutor() : ToolRunKit("bring in a teapot model") {
    env.set("XDG_DATA_HOME", dir.path().string());
    env.set("SIVO_OPERATOR_APPROVAL_TIMEOUT", "10");
  }
  sivo::testing::TempDir dir;
  HttpClient http;
  sivo::testing::StubHttpServer inside{[](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_response(200, "model/gltf-binary", std::string(64, 'i'));
  }};
  sivo::testing::StubHttpServer site{[](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
    if (r.target.starts_with("/teapot.GLB"))
      c.send_response(200, "model/gltf-binary", std::string(64, 'g'));
    else if (r.target == "/tiny.stl")
      c.send_response(200, "model/stl", std::string(15, 's'));
    else if (r.target == "/moved.glb")
      c.send_response(302, "text/plain", "", {"Location: /teapot.GLB"});
    else
      c.send_response(404, "text/plain", "no such model");
  }};

  void SetUp() override {
    services.http = &http;
    OutboundPolicy policy;
    policy.loopback_origins = {site.url()};
    services.outbound = policy;
    run->project_folder = dir.path() / "project";
    fs::create_directories(run->project_folder);
  }
};

TEST_F(ModelImportThroughTheExecutor, AModelIsFetchedStagedForTheStudioAndRemovedAgain) {
  const std::string teapot = site.url("/teapot.GLB?x=1");
  struct Case {
    json args;
    std::string starts;
  };
  const Case cases[] = {
      {{{"url", teapot}, {"name", "Teapot"}},
       "Fetched 64 bytes from " + teapot +
           " and imported into world-lab.\nError: could not run Playwright studio driver: no browser probe runner"},
      {{{"url", teapot}, {"app", "three_d_studio"}}, "Fetched 64 bytes from " + teapot + " and imported into 3d-studio."},
      {{{"url", site.url("/tiny.stl")}}, "Error: fetched model was empty or not a real file"},
      {{{"url", site.url("/moved.glb")}}, "Error: could not fetch model: too many redirects (more than 0)"},
      {{{"url", site.url("/gone.glb")}}, "Error: model URL returned status 404"},
      {{{"url", inside.url("/x.glb")}}, "Error: url resolves to a private/internal address (blocked)"},
      {{{"url", teapot}, {"app", "image-studio"}}, "Error: app must be world-lab or 3d-studio"},
      {{{"url", "https://localhost/a.glb"}}, "Error: url host is not allowed"},
  };
  for (const Case& c : cases) {
    const std::string answer = exec("fetch_and_import_model", c.args);
    EXPECT_TRUE(answer.starts_with(c.starts)) << c.args << "\n" << answer;
  }
  // The copies were staged in the open uploads folder, and every one is gone again.
  const fs::path uploads = dir.path() / kApplicationIdentifier / "uploads";
  EXPECT_TRUE(fs::is_directory(uploads)) << "the model was staged where the studio pages load from";
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path(), ec))
    EXPECT_FALSE(entry.path().filename().string().starts_with("_fim_")) << entry.path();
}

}  // namespace
}  // namespace sivo::operator_
