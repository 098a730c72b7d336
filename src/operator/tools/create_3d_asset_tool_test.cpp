#include "operator/tools/create_3d_asset_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A stand-in pipeline with the coroutine the driver imports: it writes a model, a receipt and a
// sidecar into the project folder it is given and names a file outside it; other modes print a
// marked line of their own first, fail, or die without a word on stdout.
constexpr const char* kPipeline = R"PY(
import json, os, sys

async def _tool_create_3d_asset(args):
    mode = args.get("mode", "ok")
    if mode == "raise":
        raise ValueError("no GPU lane")
    if mode == "die":
        sys.stderr.write("lane gone\n")
        sys.stderr.flush()
        os._exit(3)
    if mode == "double":
        print('SIVO_CREATE_3D_RESULT={"ok": true, "summary": "the first line", "artifact_paths": []}')
    project = args["project_dir"]
    os.makedirs(project, exist_ok=True)
    for name in ("teapot.glb", "receipt.json", "rig.json"):
        with open(os.path.join(project, name), "w") as f:
            f.write("x")
    return {"data": {
        "assetName": "Teapot", "receiptPath": os.path.join(project, "receipt.json"),
        "model": os.path.join(project, "teapot.glb"), "elsewhere": args["outside"],
        "project": {"projectPath": project, "sidecars": ["rig.json", "missing.json"]},
        "studio": {"result": {"results": [
            {"action": "loadProject", "summary": {"riggedAssets": 1, "animations": 2}},
            {"action": "auditProduction", "summary": {"production": {"ready": False, "triangles": 10}}},
            {"action": "auditProduction", "summary": {"production": {"ready": True, "triangles": 1200, "issues": ["a"]}}}],
            "export": {"ok": True, "format": "glb", "path": os.path.join(project, "teapot.glb")}}}}}
)PY";

struct Create3dAsset : ::testing::Test {
  sivo::testing::TempDir dir;
  MapEnv env;
  fs::path payloads = dir.path() / "payloads";
  fs::path root = dir.path() / "source";

  void SetUp() override {
    if (const char* path = std::getenv("PATH")) env.set("PATH", path);
    fs::create_directories(payloads);
    fs::create_directories(root / "server");
    std::ofstream(root / "server" / "mcp_server.py") << kPipeline;
    std::ofstream(dir.path() / "outside.txt") << "not the project's";
  }
  Create3dAssetResult make(const json& args) {
    return run_create_3d_asset_tool({.env = &env, .port = 18000, .payload_dir = payloads}, args);
  }
  json args(const char* mode) {
    return {{"mode", mode}, {"project_dir", (dir.path() / "project").string()},
            {"outside", (dir.path() / "outside.txt").string()}};
  }
};

TEST_F(Create3dAsset, WithoutThePipelineNothingStarts) {
  env.set("SIVO_SOURCE_ROOT", (dir.path() / "nowhere").string());
  const Create3dAssetResult r = make(args("ok"));
  EXPECT_EQ(r.message, kCreate3dAssetUnavailable);
  EXPECT_TRUE(fs::is_empty(payloads)) << "no argument file was written";
}

TEST_F(Create3dAsset, ThePipelinesMarkedLineIsTheAnswer) {
  env.set("SIVO_SOURCE_ROOT", root.string());
  const Create3dAssetResult r = make(args("ok"));
  ASSERT_EQ(r.message.front(), '{') << r.message;
  const json answer = json::parse(r.message);
  EXPECT_EQ(answer["summary"],
            "3D asset ready: Teapot. Project " + (dir.path() / "project").string() +
                "; reopened with 1 rigged asset(s) and 2 animation(s). Production audit ready=true, 1200 triangles, "
                "1 issue(s). 3 durable project file(s). Receipt: " +
                (dir.path() / "project" / "receipt.json").string());
  const fs::path project = fs::canonical(dir.path() / "project");
  EXPECT_EQ(r.artifact_paths, (std::vector<std::string>{(project / "receipt.json").string(),
                                                        (project / "rig.json").string(),
                                                        (project / "teapot.glb").string()}))
      << "files inside the project only, sorted";
  EXPECT_EQ(answer["data"]["proof"]["export"]["format"], "glb");
  EXPECT_TRUE(fs::is_empty(payloads)) << "the argument file is removed";

  const Create3dAssetResult first = make(args("double"));
  EXPECT_NE(first.message.find("\"summary\": \"the first line\""), std::string::npos) << first.message;

  const Create3dAssetResult failed = make(args("raise"));
  EXPECT_TRUE(failed.message.starts_with("Error: create_3d_asset failed. {")) << failed.message;
  EXPECT_NE(failed.message.find("\"exception\": \"ValueError\""), std::string::npos);
  EXPECT_NE(failed.message.find("no GPU lane"), std::string::npos);

  const Create3dAssetResult died = make(args("die"));
  EXPECT_EQ(died.message, "Error: create_3d_asset returned no structured result (exit 3). lane gone\n");
  EXPECT_TRUE(fs::is_empty(payloads));
}

}  // namespace
}  // namespace sivo::operator_
