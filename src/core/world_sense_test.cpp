// The device's state line read from a small stand-in of the kernel's /proc and /sys folders.
#include "core/world_sense.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

TEST(WorldSense, TheLineNamesWhatTheKernelShows) {
  struct Case {
    const char* name;
    std::string operstate, pressure, temp;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"nothing readable", "", "", "", std::nullopt},
      {"calm and online", "up", "some avg10=0.50 avg60=0.10 avg300=0.00 total=1", "45000",
       "this device: online, memory fine, temperature normal"},
      {"offline, stalling and hot", "down", "some avg10=12.00 avg60=3.00 avg300=1.00 total=9", "91000",
       "this device: offline, memory stall, device hot"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    if (!c.operstate.empty()) {
      root.write("sys/class/net/eth0/operstate", c.operstate + "\n");
      root.write("sys/class/net/lo/operstate", "unknown\n");
    }
    if (!c.pressure.empty()) root.write("proc/pressure/memory", c.pressure + "\n");
    if (!c.temp.empty()) root.write("sys/class/thermal/thermal_zone0/temp", c.temp + "\n");
    EXPECT_EQ(summarize_world_sense(root.path() / "proc", root.path() / "sys"), c.line) << c.name;
  }
}

}  // namespace
}  // namespace sivo
