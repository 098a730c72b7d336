#include "lanes/main_lane_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::lanes {
namespace {

// The window a failed generation is recorded with: the lane's own slots first, then the chat
// window override, then yarn_context_tokens held to the launch range, then the default.
TEST(MainLaneWatchdog, AFailedGenerationIsRecordedWithTheWindowTheLaneRan) {
  struct Case {
    const char* name;
    std::optional<uint32_t> slots;
    std::optional<std::string> override_window, yarn;
    uint32_t recorded;
  };
  const Case cases[] = {
      {"the slots answer", 40960, "65536", "4096", 40960},
      {"the chat window override", std::nullopt, "65536", "4096", 65536},
      {"an override below the range is not one", std::nullopt, "4000", "4096", 8192},
      {"yarn raised to the smallest window", std::nullopt, std::nullopt, "4096", 8192},
      {"yarn capped at the largest window", std::nullopt, std::nullopt, "2000000", 1048576},
      {"yarn within the range", std::nullopt, std::nullopt, " 131072 ", 131072},
      {"yarn of 0 is no setting", std::nullopt, std::nullopt, "0", 262144},
      {"yarn that is not a number", std::nullopt, std::nullopt, "big", 262144},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSettings settings;
    settings.chat_context_window_override = c.override_window;
    settings.yarn_context_tokens = c.yarn;
    EXPECT_EQ(failed_generation_context_window(c.slots, settings), c.recorded);
  }
}

// A restart asked for, and its end, tell the node a lane is loading: a chat request that waited
// through the restart did not wait because the machine slept.
TEST(MainLaneWatchdog, ARestartRequestAndItsEndAreTheLaneLoading) {
  sivo::testing::TempDir dir;
  MapEnv env;
  ManualClock clock;
  LaneConfig config;
  config.data_dir = dir.path();
  config.env = &env;
  config.clock = &clock;
  config.detect_gpus = [] { return std::vector<GpuInfo>{}; };
  config.main_port = test_ports::quiet_free_port();
  LaneSupervisor lanes(config);
  std::mutex mutex;
  std::vector<uint64_t> stamps;
  std::promise<void> ended;
  WatchdogReadings readings;
  readings.note_lane_loading = [&](uint64_t unix_ms) {
    std::lock_guard lock(mutex);
    stamps.push_back(unix_ms);
    if (stamps.size() == 2) ended.set_value();
  };
  lanes.set_watchdog_readings(readings);
  const uint64_t now_ms = static_cast<uint64_t>(unix_millis(clock.system_now()));

  lanes.request_llama_restart(config.main_port, "demand_while_down");
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  lanes.shutdown();
  std::lock_guard lock(mutex);
  EXPECT_EQ(stamps, (std::vector<uint64_t>{now_ms, now_ms}));
}

}  // namespace
}  // namespace sivo::lanes
