// The accelerator pause: after a launch fails because the GPU could not be used, the main lane's
// autostart holds off for 60 s per consecutive failure (at least one, at most five), says so with
// the reason and the seconds left, and a recovery clears it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/env.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "db/database.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PausedLane {
  testing::TempDir dir;
  MapEnv env;
  ManualClock clock;
  std::shared_ptr<db::Database> db = *db::Database::open((dir.path() / "sivora.db").string());
  test_ports::RefusingPort port;
  std::unique_ptr<LaneSupervisor> lanes;

  PausedLane() {
    // An engine file is there, so only the pause (or the missing model) keeps autostart from
    // launching; nothing is ever launched because no model file exists.
    const fs::path engine = dir.path() / "llama-server";
    std::ofstream(engine) << "#!/bin/sh\nexit 1\n";
    ::chmod(engine.c_str(), 0700);
    env.set("SIVO_LLAMA_SERVER_BIN", engine.string());
    fs::create_directories(dir.path() / "lanes");
    std::ofstream(dir.path() / "lanes" / fmt::format("llama-{}.log", port.port()))
        << "ggml_cuda_init: failed to initialize CUDA: no CUDA-capable device is detected\n";
    LaneConfig c;
    c.data_dir = dir.path();
    c.database = db;
    c.env = &env;
    c.clock = &clock;
    FolderContext f;
    f.data_dir = dir.path();
    c.folders = f;
    c.detect_gpus = [] { return std::vector<GpuInfo>{}; };
    c.main_port = port.port();
    lanes = std::make_unique<LaneSupervisor>(c);
  }
  void fail_once() {
    lanes->record_launch_failure("big.gguf", 32768, "accelerator_unavailable", port.port());
  }
  // Whether an autostart now was held by the pause (its line says so).
  bool autostart_held() {
    log::Capture capture;
    const AutostartOutcome outcome = lanes->autostart_llama_lane(port.port());
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_FALSE(outcome.message) << "nothing is started while paused or without a model";
    return capture.contains(
        "[Sivo] llama autostart paused: accelerator unavailable (accelerator_unavailable");
  }
};

TEST(AcceleratorPause, TheBackOffGrowsSixtySecondsAFailureUpToFiveMinutes) {
  struct Case {
    int failures;
    std::chrono::seconds backoff;
  };
  const Case cases[] = {{1, 60s}, {3, 180s}, {5, 300s}, {8, 300s}};
  for (const auto& c : cases) {
    PausedLane lane;
    EXPECT_FALSE(lane.lanes->accelerator_paused()) << "no failure, no pause";
    EXPECT_FALSE(lane.autostart_held());
    for (int i = 0; i < c.failures; ++i) lane.fail_once();
    ASSERT_TRUE(lane.lanes->accelerator_paused()) << c.failures;
    auto [reason, left] = lane.lanes->accelerator_pause_status();
    EXPECT_TRUE(reason.starts_with("accelerator_unavailable")) << reason;
    EXPECT_EQ(left, static_cast<uint64_t>(c.backoff.count())) << c.failures;
    {
      log::Capture capture;
      (void)lane.lanes->autostart_llama_lane(lane.port.port());
      EXPECT_TRUE(
          capture.contains(fmt::format("); auto-retry in ~{}s once the GPU recovers", c.backoff.count())))
          << c.failures;
    }
    lane.clock.advance(c.backoff - 1s);
    EXPECT_TRUE(lane.autostart_held()) << c.failures << " failure(s): still paused a second before the end";
    EXPECT_EQ(lane.lanes->accelerator_pause_status().second, 1u);
    lane.clock.advance(1s);
    EXPECT_FALSE(lane.lanes->accelerator_paused()) << c.failures;
    EXPECT_FALSE(lane.autostart_held()) << c.failures << " failure(s): the back-off is over";
    EXPECT_EQ(lane.lanes->accelerator_pause_status().second, 0u);
  }
}

TEST(AcceleratorPause, ARecoveryClearsThePauseAndSaysSoOnlyWhenThereWasOne) {
  PausedLane lane;
  {
    log::Capture capture;
    lane.lanes->clear_accelerator_pause();
    EXPECT_FALSE(capture.contains("llama accelerator recovered")) << "nothing to clear";
  }
  EXPECT_EQ(lane.lanes->accelerator_pause_status(),
            (std::pair<std::string, uint64_t>{"accelerator_unavailable", 0}));
  lane.fail_once();
  lane.fail_once();
  {
    log::Capture capture;
    lane.lanes->clear_accelerator_pause();
    EXPECT_TRUE(capture.contains("[Sivo] llama accelerator recovered — clearing pause state"));
  }
  EXPECT_FALSE(lane.lanes->accelerator_paused());
  EXPECT_FALSE(lane.autostart_held());
  // The count started again: the next failure pauses for one minute, not three.
  lane.fail_once();
  EXPECT_EQ(lane.lanes->accelerator_pause_status().second, 60u);
}

}  // namespace
}  // namespace sivo::lanes
