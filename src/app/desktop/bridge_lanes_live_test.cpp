// The bridge's lane commands against a real supervisor, the real engine and the tiny model: the
// page's start_lane and start_llama_server start an engine on the port they name, the status
// commands report it running and then healthy, and the stop commands end its process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "app/desktop/bridge.h"
#include "core/testing/temp_dir.h"
#include "lanes/lane_supervisor.h"
#include "lanes/proc_table.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "lanes/testing/test_lane_config.h"

namespace sivo::app::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A free port of the lanes' range (18101-18199), one port a block: a port this test process holds
// by its lock file under /tmp, so no other test process, of this run or another clone's, is handed
// it before or after the engine binds it.
uint16_t free_lane_port() {
  static lanes::test_ports::PortBlocks lane_ports({18101, 18199}, 1);
  return lane_ports.next();
}

// Engine processes of ours running on the port.
size_t engines_on(uint16_t port) {
  size_t n = 0;
  for (const auto& p : lanes::process_table_snapshot()) n += lanes::is_lane_engine_on_port(p, port) ? 1 : 0;
  return n;
}

// Whether this process's child has ended as its parent sees it: it can be reaped (asked without
// reaping it) or already was. A killed engine leaves the process table's list of engines (its
// command line goes) before that, and its threads end after its main one.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

class BridgeLanesLive : public ::testing::Test {
 protected:
  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    fs::create_directories(dir_.path() / "models");
    fs::copy_file(lanes::lane_assets::tiny_model_for_tests(), dir_.path() / "models" / "tiny-llama.gguf");
    env_.set("SIVO_LLAMA_SERVER_BIN", lanes::lane_assets::llama_server_for_tests().string());
    lanes_ = std::make_shared<lanes::LaneSupervisor>(lanes::testing::test_lane_config(dir_.path(), &env_));
    context_.lanes = lanes_;
    context_.models_dir = dir_.path() / "models";
    context_.server_port = [] { return uint16_t{18000}; };
    context_.env = &env_;
  }
  void TearDown() override {
    if (!lanes_) return;
    lanes_->stop_all_lanes();
    context_.lanes.reset();
    // The launch monitor the bridge started holds the supervisor until it has seen the lane end.
    EXPECT_TRUE(wait_until([&] { return lanes_.use_count() == 1; }, 30s))
        << "a launch monitor is still running";
    lanes_->shutdown();
  }

  nlohmann::json status(const std::string& command, const std::string& lane) {
    const auto answer = invoke_bridge_command(context_, command, {});
    EXPECT_TRUE(answer.ok) << answer.error;
    if (answer.value.is_object()) return answer.value;
    for (const auto& entry : answer.value)
      if (entry["lane_name"] == lane) return entry;
    return nlohmann::json::object();
  }

  sivo::testing::TempDir dir_;
  MapEnv env_;
  std::shared_ptr<lanes::LaneSupervisor> lanes_;
  BridgeContext context_;
};

TEST_F(BridgeLanesLive, StartLaneRunsTheEngineUntilStopLane) {
  const uint16_t port = free_lane_port();
  ASSERT_NE(port, 0);
  const nlohmann::json args = {{"laneName", "bench"}, {"modelFilename", "tiny-llama.gguf"},
                               {"gpuIdx", nullptr},   {"nGpuLayers", 0},
                               {"nCtx", 2048},        {"port", port},
                               {"flashAttn", false}};
  const auto started = invoke_bridge_command(context_, "start_lane", args);
  ASSERT_TRUE(started.ok) << started.error;

  auto lane = status("get_all_lane_statuses", "bench");
  EXPECT_EQ(lane["running"], true) << lane;
  EXPECT_EQ(lane["port"], port);
  EXPECT_EQ(lane["gpu_idx"], nullptr);
  EXPECT_EQ(engines_on(port), 1u);
  ASSERT_TRUE(wait_until([&] { return status("get_all_lane_statuses", "bench")["healthy"] == true; }, 150s))
      << status("get_all_lane_statuses", "bench");

  ASSERT_TRUE(invoke_bridge_command(context_, "stop_lane", {{"laneName", "bench"}}).ok);
  EXPECT_TRUE(wait_until([&] { return engines_on(port) == 0; }, 20s)) << "the engine outlived stop_lane";
  lane = status("get_all_lane_statuses", "bench");
  EXPECT_EQ(lane["running"], false) << lane;
  EXPECT_EQ(lane["healthy"], false);
}

// An engine that ended on its own is reported not running and not healthy at the next status,
// with the model it served; nothing waits for a supervisor round to notice it.
TEST_F(BridgeLanesLive, ALaneWhoseEngineEndedIsReportedStoppedWithItsModel) {
  const uint16_t port = free_lane_port();
  ASSERT_NE(port, 0);
  const nlohmann::json args = {{"laneName", "bench"}, {"modelFilename", "tiny-llama.gguf"},
                               {"gpuIdx", nullptr},   {"nGpuLayers", 0},
                               {"nCtx", 2048},        {"port", port},
                               {"flashAttn", false}};
  ASSERT_TRUE(invoke_bridge_command(context_, "start_lane", args).ok);
  ASSERT_TRUE(wait_until([&] { return status("get_all_lane_statuses", "bench")["healthy"] == true; }, 150s))
      << status("get_all_lane_statuses", "bench");
  const nlohmann::json model = status("get_all_lane_statuses", "bench")["model_path"];
  ASSERT_TRUE(model.is_string()) << model;
  std::optional<pid_t> pid;
  for (const auto& lane : lanes_->lane_statuses())
    if (lane.lane_name == "bench") pid = lane.pid;
  ASSERT_TRUE(pid);
  // The launch monitor looks after the lane until its first token; this is about what comes after.
  ASSERT_TRUE(wait_until([&] { return lanes_.use_count() == 2; }, 60s)) << "the launch monitor is still running";
  // The engine is this test's own child (through the supervisor it made).
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return engines_on(port) == 0 && has_ended(*pid); }, 20s))
      << "the engine outlived SIGKILL";
  // A killed child stays a zombie until it is reaped, so the status must ask for its exit itself.
  const auto lane = status("get_all_lane_statuses", "bench");
  EXPECT_EQ(lane["running"], false) << lane;
  EXPECT_EQ(lane["healthy"], false) << lane;
  EXPECT_EQ(lane["model_path"], model) << lane;
  EXPECT_EQ(status("get_all_lane_statuses", "bench")["running"], false) << "the next call finds no child";
}

// start_llama_server is the "gpu0" lane of the same launch; get_llama_status reports that lane and
// stop_llama_server ends it.
TEST_F(BridgeLanesLive, StartLlamaServerIsTheGpu0LaneUntilStopLlamaServer) {
  const uint16_t port = free_lane_port();
  ASSERT_NE(port, 0);
  const nlohmann::json args = {{"modelFilename", "tiny-llama.gguf"},
                               {"nGpuLayers", 0},
                               {"nCtx", 2048},
                               {"port", port},
                               {"tensorSplit", nullptr},
                               {"flashAttn", false}};
  const auto started = invoke_bridge_command(context_, "start_llama_server", args);
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(wait_until([&] { return status("get_llama_status", "gpu0")["healthy"] == true; }, 150s))
      << status("get_llama_status", "gpu0");
  const auto lane = status("get_llama_status", "gpu0");
  EXPECT_EQ(lane["lane_name"], "gpu0");
  EXPECT_EQ(lane["port"], port);
  EXPECT_EQ(lane["running"], true);
  EXPECT_EQ(engines_on(port), 1u);

  ASSERT_TRUE(invoke_bridge_command(context_, "stop_llama_server", {}).ok);
  EXPECT_TRUE(wait_until([&] { return engines_on(port) == 0; }, 20s))
      << "the engine outlived stop_llama_server";
  EXPECT_EQ(status("get_llama_status", "gpu0")["running"], false);
}

}  // namespace
}  // namespace sivo::app::desktop
