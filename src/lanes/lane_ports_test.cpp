#include "lanes/lane_ports.h"

#include <gtest/gtest.h>

#include "lanes/lane_runtime_state.h"

namespace sivo::lanes {
namespace {

TEST(ReadPortEnv, ParsesOrFallsBack) {
  struct Case {
    const char* value;
    uint16_t expected;
  };
  const Case cases[] = {
      {"18001", 18001}, {" 8080 ", 8080}, {"+9000", 9000}, {"65535", 65535},
      {"0", 18000},     {"65536", 18000}, {"-1", 18000},   {"abc", 18000},
      {"80x", 18000},   {"", 18000},      {"++80", 18000}, {"+", 18000},
  };
  for (const auto& c : cases) {
    MapEnv env{{"SIVO_SERVER_PORT", c.value}};
    EXPECT_EQ(read_server_port(env, "SIVO_SERVER_PORT", 18000), c.expected) << "value='" << c.value << "'";
  }
  MapEnv unset;
  EXPECT_EQ(read_server_port(unset, "SIVO_SERVER_PORT", 18000), 18000);
}

TEST(LanePortsTable, OperatorDefaultsToMain) {
  EXPECT_EQ(init_lane_ports(MapEnv{}).main, 18080);
  EXPECT_EQ(init_lane_ports(MapEnv{}).operator_lane, 18080);
  auto moved = init_lane_ports(MapEnv{{"SIVO_LLAMA_PORT", "19000"}});
  EXPECT_EQ(moved.main, 19000);
  EXPECT_EQ(moved.operator_lane, 19000);
  auto both = init_lane_ports(MapEnv{{"SIVO_LLAMA_PORT", "19000"}, {"SIVO_OPERATOR_LLAMA_PORT", "19001"}});
  EXPECT_EQ(both.operator_lane, 19001);
}

// Each node's lane state keeps the ports its own environment gave when it was built: a second
// state built from another environment does not change them, nor does a later change of the
// environment.
TEST(LanePortsTable, EachLaneStateKeepsThePortsOfItsEnvironment) {
  MapEnv env_a{{"SIVO_LLAMA_PORT", "19500"}};
  const MapEnv env_b{{"SIVO_LLAMA_PORT", "19600"}, {"SIVO_OPERATOR_LLAMA_PORT", "19601"}};
  const LaneRuntimeState a(init_lane_ports(env_a));
  const LaneRuntimeState b(init_lane_ports(env_b));
  env_a.set("SIVO_LLAMA_PORT", "19700");

  EXPECT_EQ(a.ports.main, 19500);
  EXPECT_EQ(a.ports.operator_lane, 19500);
  EXPECT_EQ(b.ports.main, 19600);
  EXPECT_EQ(b.ports.operator_lane, 19601);
  const LaneRuntimeState none;
  EXPECT_EQ(none.ports.main, 0);
  EXPECT_EQ(none.ports.operator_lane, 0);
}

}  // namespace
}  // namespace sivo::lanes
