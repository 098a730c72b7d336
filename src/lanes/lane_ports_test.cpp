#include "lanes/lane_ports.h"

#include <gtest/gtest.h>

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

TEST(LanePortsTable, FixedAfterFirstUse) {
  const uint16_t first = lane_port(LaneRole::main, MapEnv{{"SIVO_LLAMA_PORT", "19500"}});
  EXPECT_EQ(first, 19500);
  EXPECT_EQ(lane_port(LaneRole::main, MapEnv{{"SIVO_LLAMA_PORT", "19600"}}), 19500);
  EXPECT_EQ(lane_port(LaneRole::operator_lane, MapEnv{}), 19500);
}

}  // namespace
}  // namespace sivo::lanes
