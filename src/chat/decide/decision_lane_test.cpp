// The decision lane's model choice, its engine arguments, its health probe against stand-ins, and
// its start: a listener of another program on the port is never taken for the lane, while the
// engine this node launched there is; a lane that stopped answering is started again once its
// port's hold has passed.
#include "chat/decide/decision_lane.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "chat/decide/decision_call.h"
#include "chat/local/testing/local_fixtures.h"
#include "chat/state/chat_state.h"
#include "core/log.h"
#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/test_lane_config.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void touch_model(const fs::path& path) { std::ofstream(path) << "gguf"; }

TEST(DecisionLaneModel, TheVariableThenTheSmallModelsInOrder) {
  TempDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  MapEnv env;
  EXPECT_EQ(find_decision_lane_model(env, models), std::nullopt);
  touch_model(models / "Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_EQ(find_decision_lane_model(env, models), models / "Qwen3.5-2B-Q4_K_M.gguf");
  touch_model(models / "Qwen3.5-0.8B-Q4_K_M.gguf");
  EXPECT_EQ(find_decision_lane_model(env, models), models / "Qwen3.5-0.8B-Q4_K_M.gguf");
  // A chosen file that is missing is passed over; one that exists wins.
  env.set("SIVO_DECISION_GGUF", (dir.path() / "absent.gguf").string());
  EXPECT_EQ(find_decision_lane_model(env, models), models / "Qwen3.5-0.8B-Q4_K_M.gguf");
  touch_model(dir.path() / "mine.gguf");
  env.set("SIVO_DECISION_GGUF", (dir.path() / "mine.gguf").string());
  EXPECT_EQ(find_decision_lane_model(env, models), dir.path() / "mine.gguf");
}

TEST(DecisionLaneArgs, SmallWindowTwoSlotsNoReasoning) {
  EXPECT_EQ(decision_lane_args(), (std::vector<std::string>{"-c", "4096", "-ngl", "99", "--no-warmup", "-np", "2",
                                                            "--reasoning", "off"}));
}

TEST(DecisionLaneHealth, AnyTwoHundredIsHealthy) {
  HttpClient http;
  LocalReach reach{.http = http};
  FixedLane ok{.status = 204, .body = ""};
  FixedLane loading{.status = 503, .body = "{\"error\":\"loading\"}"};
  EXPECT_TRUE(run_awaitable(probe_decision_lane_health(reach, ok.server.port())));
  EXPECT_EQ(ok.server.requests().at(0).target, "/health");
  EXPECT_FALSE(run_awaitable(probe_decision_lane_health(reach, loading.server.port())));
  EXPECT_FALSE(run_awaitable(probe_decision_lane_health(reach, dead_port())));
}

TEST(StartDecisionLane, OnlyAnEngineThisNodeLaunchedCountsAsTheLane) {
  TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "db.sqlite").string()));
  const fs::path engine = dir.path() / "engine" / "llama-server";
  fs::create_directories(engine.parent_path());
  fs::copy_file(fs::path(SIVO_STANDIN_ENGINE), engine);
  ::chmod(engine.c_str(), 0700);
  touch_model(dir.path() / "decide.gguf");
  MapEnv env;
  env.set("SIVO_LLAMA_SERVER_BIN", engine.string());
  env.set("SIVO_DECISION_GGUF", (dir.path() / "decide.gguf").string());
  env.set("SIVO_AUX_LANE_GPU", "1");
  auto supervisor =
      std::make_shared<lanes::LaneSupervisor>(lanes::testing::test_lane_config(dir.path(), &env, state->lanes));
  state->lanes->supervisor.set(supervisor);
  std::atomic<bool>& up = chat_state(*state).decision_lane_up;

  // Another program answers healthily on the decision port: it is neither asked nor adopted, and
  // our engine cannot start there.
  FixedLane stranger{.status = 200, .body = "{}"};
  state->lanes->ports.decision = stranger.server.port();
  log::Capture logs(false);
  run_awaitable(start_decision_lane(*state));
  EXPECT_FALSE(up.load());
  EXPECT_EQ(stranger.count(), 0u);
  EXPECT_TRUE(logs.contains("[DecisionLane] could not start on port " + std::to_string(stranger.server.port())));

  // On a free port the engine this node launches comes up and is the lane; asked again, the node
  // takes the running engine instead of starting another.
  const uint16_t port = lanes::test_ports::quiet_free_port();
  state->lanes->ports.decision = port;
  run_awaitable(start_decision_lane(*state));
  EXPECT_TRUE(up.load());
  EXPECT_TRUE(logs.contains("[DecisionLane] up on port " + std::to_string(port)));
  // The engine runs pinned to the helper lanes' GPU.
  std::optional<pid_t> engine_pid;
  for (const lanes::LaneStatus& lane : supervisor->lane_statuses())
    if (lane.port == port) engine_pid = lane.pid;
  ASSERT_TRUE(engine_pid.has_value());
  std::ifstream environ_file("/proc/" + std::to_string(*engine_pid) + "/environ");
  std::vector<std::string> engine_env;
  for (std::string entry; std::getline(environ_file, entry, '\0');) engine_env.push_back(entry);
  EXPECT_NE(std::find(engine_env.begin(), engine_env.end(), "CUDA_VISIBLE_DEVICES=1"), engine_env.end());
  EXPECT_NE(std::find(engine_env.begin(), engine_env.end(), "CUDA_DEVICE_ORDER=PCI_BUS_ID"), engine_env.end());
  up.store(false);
  {
    log::Capture again(false);
    run_awaitable(start_decision_lane(*state));
    EXPECT_TRUE(up.load());
    EXPECT_FALSE(again.contains("[DecisionLane] starting on port"));
  }
  EXPECT_FALSE(claim_lost_decision_lane(*state)) << "a lane that is up is not lost";

  // The engine goes away: the next decision meant for it finds it gone, marks it lost, and the
  // next start brings it back on the same port.
  supervisor->stop_lane_on_port(port);
  env.set("SIVO_DECISION_LANE", "1");
  DecisionLanes lanes = DecisionLanes::for_state(*state, nullptr);
  lanes.env = &env;
  const DecisionRequest request{.time_limit_secs = 5,
                                .messages = json::array({{{"role", "user"}, {"content", "x"}}}),
                                .schema = json::object(),
                                .max_tokens = 8,
                                .port = state->lanes->ports.main};
  EXPECT_FALSE(run_awaitable(ask_decision_lanes(lanes, request)).has_value());
  EXPECT_FALSE(up.load());
  ASSERT_TRUE(claim_lost_decision_lane(*state));
  EXPECT_FALSE(claim_lost_decision_lane(*state)) << "one caller restarts it";
  run_awaitable(start_decision_lane(*state, true));
  EXPECT_TRUE(up.load());
  EXPECT_TRUE(logs.contains("[DecisionLane] starting again on port " + std::to_string(port)));
  supervisor->shutdown();
}

TEST(ClaimLostDecisionLane, WaitsForTheHoldOnItsPort) {
  TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "db.sqlite").string()));
  const uint16_t port = lanes::test_ports::quiet_free_port();
  state->lanes->ports.decision = port;
  ChatState& chat = chat_state(*state);
  EXPECT_FALSE(claim_lost_decision_lane(*state)) << "never lost";
  chat.decision_lane_lost.store(true);
  const auto now = state->http_client->clock().steady_now();
  state->lanes->port_holds.hold_lane_port(port, std::chrono::seconds(600), now);
  EXPECT_FALSE(claim_lost_decision_lane(*state));
  state->lanes->port_holds.hold_lane_port(port, std::chrono::seconds(600), now - std::chrono::seconds(601));
  EXPECT_TRUE(claim_lost_decision_lane(*state));
  EXPECT_FALSE(chat.decision_lane_lost.load());

  // A restart that cannot bring the lane back (no supervisor here) leaves it lost and held again.
  run_awaitable(start_decision_lane(*state, true));
  EXPECT_TRUE(chat.decision_lane_lost.load());
  EXPECT_TRUE(state->lanes->port_holds.lane_port_on_hold(port, state->http_client->clock().steady_now()));
  EXPECT_FALSE(claim_lost_decision_lane(*state));
}

}  // namespace
}  // namespace sivo::chat
