#include "app/desktop/display.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::app::desktop {
namespace {

TEST(Display, AWindowNeedsADisplayVariableWithText) {
  struct Case {
    MapEnv env;
    bool available;
  };
  const Case cases[] = {
      {{}, false},
      {{{"DISPLAY", "  "}, {"WAYLAND_DISPLAY", ""}}, false},
      {{{"DISPLAY", ":1"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(display_available(c.env), c.available);
}

// Device folders and whether they hold a GPU render node.
TEST(Display, RenderNodesAreTheRenderDEntriesWithANumber) {
  struct Case {
    std::vector<std::string> entries;
    bool present;
  };
  const Case cases[] = {
      {{}, false},          {{"card0"}, false},     {{"card0", "renderD128"}, true},
      {{"renderD"}, false}, {{"renderDx1"}, false}, {{"by-path", "renderD129"}, true},
  };
  for (const auto& c : cases) {
    sivo::testing::TempDir dir;
    for (const auto& name : c.entries) std::ofstream(dir.path() / name) << "";
    std::string listed;
    for (const auto& name : c.entries) listed += name + " ";
    EXPECT_EQ(gpu_render_node_present(dir.path()), c.present) << listed;
  }
  EXPECT_FALSE(gpu_render_node_present("/nonexistent/dri"));
}

}  // namespace
}  // namespace sivo::app::desktop
