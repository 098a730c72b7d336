#include "operator/tools/studio_drive_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(StudioDrive, AppsAndExportsResolveByTheirAliases) {
  EXPECT_EQ(resolve_studio_app("  Image_Studio ")->name, "image-studio");
  EXPECT_EQ(resolve_studio_app("three_d_studio")->page, "3d-studio.html");
  EXPECT_EQ(resolve_studio_app("preferences")->command_global, "__sivoWorkspaceSettingsCommand");
  EXPECT_FALSE(resolve_studio_app("paint"));
  EXPECT_FALSE(resolve_studio_app(""));
  EXPECT_EQ(studio_export_action(" GLB "), "exportGLTF");
  EXPECT_EQ(studio_export_action("pwa"), "exportPWA");
  EXPECT_EQ(studio_export_action("project"), "export");
  EXPECT_EQ(studio_export_action("bin"), "");
}

// Every refusal comes before a browser is needed: none of these reaches the (absent) driver.
TEST(StudioDrive, ArgumentsAreCheckedBeforeTheDriverRuns) {
  const std::string unsupported =
      " (world/3D: glb|gltf|stl; image: png; video: json|otio|edl; browser/code/files/notes/settings: json; "
      "build-center: json|pwa)";
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {{{"app", 3}, {"commands", json::array()}},
       "Error: app must be one of browser, world-lab, 3d-studio, image-studio, video-studio, code-studio, "
       "files, "
       "notes, build-center, or settings"},
      {{{"app", "notes"}, {"commands", json::object()}},
       "Error: commands must be an array of command objects"},
      {{{"app", "notes"}, {"commands", {json::object(), 1}}},
       "Error: every commands[] item must be an object"},
      {{{"app", "world-lab"}, {"commands", json::array()}, {"export", "GLB"}},
       "Error: export format 'GLB' is not supported by world-lab" + unsupported},
      {{{"app", "world-lab"}, {"commands", json::array()}, {"export", "png"}},
       "Error: export format 'png' is not supported by world-lab" + unsupported},
      {{{"app", "3d-studio"}, {"commands", json::array()}, {"export", "GLB"}},
       "Error: could not run Playwright studio driver: no browser probe runner"},
  };
  for (const Case& c : cases) {
    const StudioDriveResult r = run_drive_studio_app_tool(StudioDriveServices{}, c.args);
    EXPECT_EQ(r.message, c.message) << c.args;
    EXPECT_TRUE(r.artifact_paths.empty());
  }
}

// The build's variant refuses before driving, and a drive that saved nothing moves nothing.
TEST(StudioDrive, TheBuildVariantNamesWhatIsMissing) {
  struct Case {
    json args;
    std::string starts;
  };
  const Case cases[] = {
      {{{"commands", json::array()}},
       "ERROR: app is required for drive_studio_app (3d-studio, world-lab, image-studio, or video-studio)."},
      {{{"app", "  "}, {"commands", json::array()}}, "ERROR: app is required"},
      {{{"app", "3d-studio"}, {"commands", "clear"}},
       "ERROR: commands must be an array of command objects for drive_studio_app."},
      {{{"app", "3d-studio"}, {"commands", json::array()}, {"export", "stl"}},
       "ERROR: drive_studio_app produced no artifact file. End the commands with an export (exportSTL or "
       "exportGLTF, download:false) so a model file is written. Studio driver output:\nError: could not run "
       "Playwright studio driver: no browser probe runner"},
  };
  std::vector<std::string> written;
  for (const Case& c : cases) {
    const std::string message = run_build_loop_studio_tool(StudioDriveServices{}, c.args, "/nowhere/site/index.html",
                                                           &written);
    EXPECT_TRUE(message.starts_with(c.starts)) << message;
  }
  EXPECT_TRUE(written.empty());
  EXPECT_FALSE(std::filesystem::exists("/nowhere/site/models")) << "no models folder without a saved file";
}

}  // namespace
}  // namespace sivo::operator_
