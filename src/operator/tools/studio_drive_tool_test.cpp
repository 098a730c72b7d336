#include "operator/tools/studio_drive_tool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sivo::operator_
