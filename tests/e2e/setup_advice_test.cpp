// The first-run advice as a setup page asks for it: the device figures it passes in megabytes or
// gigabytes, the fallbacks between them, and the device word that marks a phone or tablet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(SetupAdvice, TheQueryFiguresAndTheDeviceWordReachTheProfile) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  struct Case {
    std::string query;
    uint64_t ram_mb, vram_mb, biggest_vram_mb;
    bool mobile;
    std::string device_class;
  };
  const Case cases[] = {
      // the largest GPU is the total when not given
      {"device_ram_mb=16384&device_vram_mb=8192", 16384, 8192, 8192, false, "desktop"},
      // a figure in megabytes that does not read gives way to gigabytes, fraction of a megabyte dropped
      {"device_ram_mb=lots&device_ram_gb=7.9", 8089, 0, 0, false, "laptop"},
      {"device_ram_mb=9000&device_ram_gb=1", 9000, 0, 0, false, "laptop"},
      // negative gigabytes are none; each GPU figure has its own pair
      {"device_ram_gb=-3&device_vram_gb=2&device_biggest_vram_gb=1.5&device_class=android", 0, 2048, 1536, true,
       "phone"},
      {"device_ram_mb=4000&device_vram_mb=x&device_class=tablet", 4000, 0, 0, true, "tablet"},
      // the class is read trimmed, the mobile mark only from the word as sent
      {"device_ram_mb=4000&device_class=%20phone", 4000, 0, 0, false, "phone"},
  };
  for (const Case& c : cases) {
    const auto reply = http_get(port, "/api/setup/smart-defaults?" + c.query, 15s);
    ASSERT_TRUE(reply) << c.query;
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json advice = json::parse(reply->body);
    const json& profile = advice["profile"];
    EXPECT_EQ(profile["ram_mb"], c.ram_mb) << c.query;
    EXPECT_EQ(profile["vram_mb"], c.vram_mb) << c.query;
    EXPECT_EQ(profile["biggest_vram_mb"], c.biggest_vram_mb) << c.query;
    EXPECT_EQ(profile["gpu"], c.vram_mb != 0 || c.biggest_vram_mb != 0) << c.query;
    EXPECT_EQ(profile["mobile"], c.mobile) << c.query;
    EXPECT_EQ(advice["device_class"], c.device_class) << c.query;
  }
  // Without a memory figure the machine's available memory stands in.
  const auto bare = http_get(port, "/api/setup/smart-defaults", 15s);
  ASSERT_TRUE(bare);
  EXPECT_GT(json::parse(bare->body)["profile"]["ram_mb"].get<uint64_t>(), 0u) << bare->body;
}

}  // namespace
}  // namespace sivo::e2e
