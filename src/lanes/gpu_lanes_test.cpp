// The body of a lane added by hand: GPU from gpu_idx or the device text, CPU lanes, the required
// model and port, and ports a lane may not take (privileged ones and the node's own).
#include "lanes/gpu_lanes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::lanes {
namespace {

TEST(GpuLaneRequest, DevicesPortsAndErrors) {
  struct Case {
    const char* body;
    std::optional<uint32_t> gpu;  // for accepted bodies
    const char* error;            // empty: accepted
  };
  const char* required = "model and port are required";
  const char* bad_port = "port must be from 1024 to 65535 and not this server's own port";
  const Case cases[] = {
      {R"({"model":"m.gguf","port":18085})", std::nullopt, ""},
      {R"({"model":"m.gguf","port":18085,"device":"  GPU:1 "})", 1u, ""},
      {R"({"model":"m.gguf","port":18085,"device":"cuda:0"})", 0u, ""},
      {R"({"model":"m.gguf","port":18085,"device":"gpu:gpu:2"})", 2u, ""},
      {R"({"model":"m.gguf","port":18085,"device":"cpu","gpu_idx":1})", std::nullopt, ""},
      {R"({"model":"m.gguf","port":18085,"device":"gpu:1","gpu_idx":3})", 3u, ""},
      {R"({"model":"m.gguf","port":18085,"device":"vulkan"})", std::nullopt, ""},
      {R"({"model":"   ","port":18085})", std::nullopt, ""},
      {R"({"model":"m.gguf","port":0})", std::nullopt, required},
      {R"({"model":"m.gguf"})", std::nullopt, required},
      {R"({"model":"m.gguf","port":"18085"})", std::nullopt, required},
      {R"({"model":"m.gguf","port":-5})", std::nullopt, required},
      {R"({"model":"m.gguf","port":180.5})", std::nullopt, required},
      {R"({"model":"","port":18085})", std::nullopt, required},
      {R"({"model":7,"port":18085})", std::nullopt, required},
      {R"([1,2])", std::nullopt, required},
      {R"({"model":"m.gguf","port":80})", std::nullopt, bad_port},
      {R"({"model":"m.gguf","port":70000})", std::nullopt, bad_port},
      {R"({"model":"m.gguf","port":18000})", std::nullopt, bad_port},  // the server's own
  };
  for (const auto& c : cases) {
    auto got = gpu_lane_from_request(nlohmann::json::parse(c.body), 18000);
    if (*c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.body;
      EXPECT_EQ(std::get<std::string>(got), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<GpuLane>(got)) << c.body << ": " << std::get<std::string>(got);
    EXPECT_EQ(std::get<GpuLane>(got).gpu_idx, c.gpu) << c.body;
    EXPECT_EQ(std::get<GpuLane>(got).port, 18085);
    EXPECT_EQ(std::get<GpuLane>(got).status, "running");
  }
}

TEST(GpuLaneRequest, ListKeepsOrderAndRemovesByExactId) {
  GpuLaneList list;
  list.add(GpuLane{"a", 18085, std::nullopt, "m", "running"});
  list.add(GpuLane{"b", 18085, 1u, "m", "running"});
  EXPECT_FALSE(list.remove("A"));
  EXPECT_TRUE(list.remove("a"));
  ASSERT_EQ(list.list().size(), 1u);
  EXPECT_EQ(list.list()[0].id, "b");
}

}  // namespace
}  // namespace sivo::lanes
