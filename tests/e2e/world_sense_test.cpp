// WorldSense through the built binary: with its period set short, a model lane that stops
// answering is reported once as lane_down and, when it answers again, once as lane_up; each change
// is kept as one of the assistant's memories.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WorldSense, ALaneThatStopsAnsweringAndComesBackIsReportedOnceEachWay) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  const uint16_t lane = free_port();
  // A lane that answers: a port something listens on.
  auto listening = std::make_unique<PortHolder>(lane);
  ASSERT_TRUE(listening->ok());
  NodeProcess node(headless_node_env(data, port, lane,
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(free_port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_WORLD_SENSE_PERIOD_MS", "200"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  // A few ticks with the lane up, then it goes.
  std::this_thread::sleep_for(700ms);
  listening.reset();
  const std::string down =
      "[WorldSense] lane_down: model lane :" + std::to_string(lane) + " stopped answering";
  ASSERT_TRUE(node.wait_for_line(down, 10s)) << node.output();
  listening = std::make_unique<PortHolder>(lane);
  ASSERT_TRUE(listening->ok());
  const std::string up = "[WorldSense] lane_up: model lane :" + std::to_string(lane) + " is back";
  ASSERT_TRUE(node.wait_for_line(up, 10s)) << node.output();
  EXPECT_EQ(count_of(node.output(), down), 1u);
  EXPECT_EQ(count_of(node.output(), up), 1u);
  ASSERT_TRUE(wait_until(
      [&] {
        return read_node_column(data / "sivora.db",
                                "SELECT COUNT(*) FROM memory WHERE value LIKE 'SITUATION CHANGE (lane_%'") ==
               std::vector<std::string>{"2"};
      },
      10s));
}

}  // namespace
}  // namespace sivo::e2e
