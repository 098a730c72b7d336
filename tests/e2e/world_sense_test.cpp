// WorldSense through the built binary: with its period set short, a model lane that stops
// answering is reported once as lane_down and, when it answers again, once as lane_up; each change
// is kept as one of the assistant's memories. In a network of the test's own, a feed (a stand-in
// on a public documentation address, reached through the node's outbound fetcher) whose headlines
// change is reported as a pulse, and its text is never kept as a memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/testing/stub_http_server.h"
#include "private_network.h"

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

// Runs in a thread of its own, whose network namespace (and so the node's) is the test's own.
void feed_pulse_case() {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  std::mutex mutex;
  std::string headline = "Quiet morning";
  sivo::testing::StubHttpServer site(
      [&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
        if (req.target.starts_with("/feed")) {
          std::lock_guard lock(mutex);
          conn.send_response(200, "application/rss+xml",
                             "<rss><channel><title>Site</title><item><title>" + headline +
                                 "</title></item></channel></rss>");
          return;
        }
        conn.send_response(200, "text/plain", "ok");
      },
      0, kPublicStandIn);
  const std::string origin = std::string("http://") + kPublicStandIn + ":" + std::to_string(site.port());
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port(),
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(free_port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_WORLD_SENSE_PERIOD_MS", "100"},
                                      {"SIVO_WORLD_SENSE_CONNECTIVITY_URL", origin + "/ok"},
                                      {"SIVO_WORLD_SENSE_FEEDS", origin + "/feed.xml"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  // The first reading of the feed is the baseline; a change of its headlines is a pulse.
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(mutex);
    headline = "Comet seen over the harbour";
  }
  const std::string pulse = "[WorldSense] news_pulse: fresh headlines: Comet seen over the harbour";
  ASSERT_TRUE(node.wait_for_line(pulse, 15s)) << node.output();
  EXPECT_EQ(count_of(node.output(), pulse), 1u);
  EXPECT_EQ(read_node_column(data / "sivora.db", "SELECT COUNT(*) FROM memory WHERE value LIKE '%Comet%'"),
            std::vector<std::string>{"0"})
      << "feed text is never kept as a memory";
}

TEST(WorldSense, AFeedWhoseHeadlinesChangeIsReportedAsAPulseAndNeverRemembered) {
  std::thread worker(feed_pulse_case);
  worker.join();
}

}  // namespace
}  // namespace sivo::e2e
