// The operator lane and the VRAM idle pass against a real supervisor on a temp data folder, a real
// SQLite settings table, injected GPUs and clock, and a stand-in engine script (it answers --help
// and otherwise sleeps, so it runs as a lane process that never serves): the skip line without
// GPUs, the two-GPU launch as a dry-run argument golden, sharing the main lane, model names kept
// to the model folders, the operator watchdog's steps, and parking, waking and unparking.
#include "lanes/operator_lane.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/log.h"
#include "core/request_context.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/lane_supervisor.h"
#include "lanes/main_lane_watchdog.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<GpuInfo> two_gpus_24_and_12() {
  return {GpuInfo{"RTX A", 24576, 24000, 89, true}, GpuInfo{"RTX B", 12288, 12000, 86, true}};
}

class OperatorLaneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "models");
    std::ofstream(dir_.path() / "models" / "op.gguf") << "GGUF stand-in";
    engine_ = dir_.path() / "bin" / "llama-server";
    fs::create_directories(engine_.parent_path());
    std::ofstream(engine_) << "#!/bin/sh\ncase \"$1\" in --help) echo usage; exit 0;; esac\nexec sleep 60\n";
    ::chmod(engine_.c_str(), 0700);
    auto db = db::Database::open((dir_.path() / "sivora.db").string());
    ASSERT_TRUE(db);
    db_ = *db;
    setting("operator_model", "op.gguf");
    env_.set("SIVO_LLAMA_SERVER_BIN", engine_.string());
    main_port_ = test_ports::quiet_free_port();
    operator_port_ = test_ports::quiet_free_port();
  }
  void TearDown() override {
    if (lanes_) lanes_->shutdown();
  }

  void setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, key, value));
  }

  LaneSupervisor& lanes() {
    if (!lanes_) {
      LaneConfig c;
      c.data_dir = dir_.path();
      c.database = db_;
      c.env = &env_;
      c.clock = &clock_;
      FolderContext f;
      f.data_dir = dir_.path();
      c.folders = f;
      c.detect_gpus = [this] { return gpus_; };
      c.main_port = main_port_;
      LanePorts ports;
      ports.main = main_port_;
      ports.operator_lane = operator_port_;
      c.runtime = std::make_shared<LaneRuntimeState>(ports);
      lanes_ = std::make_unique<LaneSupervisor>(std::move(c));
    }
    return *lanes_;
  }

  sivo::testing::TempDir dir_;
  fs::path engine_;
  std::shared_ptr<db::Database> db_;
  MapEnv env_;
  ManualClock clock_;
  std::vector<GpuInfo> gpus_;
  uint16_t main_port_ = 0, operator_port_ = 0;
  std::unique_ptr<LaneSupervisor> lanes_;
};

TEST_F(OperatorLaneFixture, NoGpuGivesTheSkipLineAndNoLaunch) {
  log::Capture capture;
  const auto result = lanes().autostart_operator_lane(operator_port_);
  EXPECT_EQ(result.kind, OperatorAutostartResult::Kind::skipped);
  EXPECT_TRUE(capture.contains(
      "[Sivo] Operator autostart skipped: no usable operator GPU indices from configured=[]"));
  EXPECT_TRUE(lanes().lane_statuses().empty());
}

TEST_F(OperatorLaneFixture, GpuChoiceSetToNoneIsTheSameSkip) {
  gpus_ = two_gpus_24_and_12();
  setting("llama_operator_gpu_indices", "none");
  log::Capture capture;
  EXPECT_EQ(lanes().autostart_operator_lane(operator_port_).kind, OperatorAutostartResult::Kind::skipped);
  EXPECT_TRUE(capture.contains("from configured=[]"));
}

TEST_F(OperatorLaneFixture, TwoGpusLaunchWithMainGpuZeroAndTheirSplit) {
  gpus_ = two_gpus_24_and_12();
  env_.set("SIVO_LLAMA_LAUNCH_DRY_RUN", "1");
  log::Capture capture;
  const auto result = lanes().autostart_operator_lane(operator_port_);
  ASSERT_EQ(result.kind, OperatorAutostartResult::Kind::running) << result.text;
  EXPECT_EQ(result.text, "op.gguf");
  EXPECT_TRUE(capture.contains(
      "[Sivo] Operator autostart: usable=[0, 1], tensor_split=Some(\"0.6667,0.3333\"), flash_attn=true"));
  auto args = lanes().lane_launch_args(operator_port_);
  ASSERT_TRUE(args);
  auto after = [&](const std::string& flag) -> std::string {
    auto it = std::find(args->begin(), args->end(), flag);
    return it != args->end() && it + 1 != args->end() ? *(it + 1) : std::string("<absent>");
  };
  EXPECT_EQ(after("--main-gpu"), "0");
  EXPECT_EQ(after("--tensor-split"), "0.6667,0.3333");
  EXPECT_EQ(after("--port"), std::to_string(operator_port_));
  EXPECT_EQ(after("--host"), "127.0.0.1");
  // A dry run starts nothing.
  EXPECT_TRUE(lanes().lane_statuses().empty());
}

TEST_F(OperatorLaneFixture, SameModelAndGpusShareTheMainLaneUnlessForcedApart) {
  gpus_ = two_gpus_24_and_12();
  setting("active_model", "op.gguf");
  log::Capture capture;
  const auto result = lanes().autostart_operator_lane(operator_port_);
  EXPECT_EQ(result.kind, OperatorAutostartResult::Kind::running);
  EXPECT_EQ(result.text, "shared main llama-server");
  EXPECT_TRUE(capture.contains("sharing main llama-server instead of duplicating VRAM"));
  EXPECT_TRUE(lanes().lane_statuses().empty());

  const auto usable = GpuIndices{0, 1};
  EXPECT_TRUE(lanes().operator_lane_shares_main(gpus_, usable, "op.gguf"));
  EXPECT_FALSE(lanes().operator_lane_shares_main(gpus_, GpuIndices{1}, "op.gguf"));
  env_.set("SIVO_OPERATOR_FORCE_SEPARATE_LANE", "1");
  EXPECT_FALSE(lanes().operator_lane_shares_main(gpus_, usable, "op.gguf"));
}

TEST_F(OperatorLaneFixture, RemoteOperatorModelIsSkippedEvenWithALocalSetting) {
  gpus_ = two_gpus_24_and_12();
  env_.set("SIVO_LLAMA_LAUNCH_DRY_RUN", "1");
  setting("agents", R"([{"id":"operator","model":"openai:gpt-4o"}])");
  EXPECT_FALSE(lanes().resolve_operator_model());
  EXPECT_EQ(lanes().autostart_operator_lane(operator_port_).kind, OperatorAutostartResult::Kind::skipped);
}

TEST_F(OperatorLaneFixture, ModelNamesReachTheEngineOnlyInsideTheModelFolders) {
  sivo::testing::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "evil.gguf";
  std::ofstream(outside) << "x";
  std::ofstream(dir_.path() / "models" / "notes.txt") << "x";
  fs::create_symlink(outside, dir_.path() / "models" / "link.gguf");
  FolderContext f;
  f.data_dir = dir_.path();
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"op.gguf", true},         {(dir_.path() / "models" / "op.gguf").string(), true},
      {outside.string(), false}, {"link.gguf", false},
      {"notes.txt", false},      {"../models/op.gguf", true},  // found by its file name, inside
      {"missing.gguf", false}};
  for (const auto& c : cases) EXPECT_EQ(confined_model_file(f, c.name).has_value(), c.accepted) << c.name;
  // An operator model outside the folders is passed over for the next setting.
  setting("operator_model", outside.string());
  setting("active_model", "op.gguf");
  EXPECT_EQ(lanes().resolve_operator_model(), "op.gguf");
}

TEST_F(OperatorLaneFixture, WatchdogRestartsAfterThreeFailuresAndWaits120Seconds) {
  gpus_ = two_gpus_24_and_12();
  env_.set("SIVO_LLAMA_LAUNCH_DRY_RUN", "1");
  OperatorLaneWatchdog watchdog(lanes(), operator_port_, clock_);
  log::Capture capture;
  const std::string restart = fmt::format(
      "[Sivo] operator llama watchdog: restarting role lane on port {} after 3 failed health checks",
      operator_port_);
  watchdog.tick();
  watchdog.tick();
  EXPECT_FALSE(capture.contains(restart));
  EXPECT_EQ(watchdog.failure_streak(), 2u);
  watchdog.tick();
  EXPECT_TRUE(capture.contains(restart));
  EXPECT_TRUE(capture.contains("[Sivo] operator llama watchdog restart requested: op.gguf"));
  EXPECT_EQ(watchdog.failure_streak(), 0u);
  // Three more failures within 120 s of that restart: no second one yet.
  log::Capture later;
  for (int i = 0; i < 3; ++i) {
    clock_.advance(30s);
    watchdog.tick();
  }
  EXPECT_FALSE(later.contains("restarting role lane"));
  EXPECT_EQ(watchdog.failure_streak(), 3u);
  clock_.advance(31s);  // 121 s after the restart
  watchdog.tick();
  EXPECT_TRUE(later.contains("after 4 failed health checks"));
}

TEST_F(OperatorLaneFixture, WatchdogHoldsOffDuringRendersParkingAndColdLoad) {
  gpus_ = two_gpus_24_and_12();
  env_.set("SIVO_LLAMA_LAUNCH_DRY_RUN", "1");
  WatchdogReadings rendering;
  rendering.media_renders_in_progress = [] { return uint64_t{1}; };
  OperatorLaneWatchdog during_render(lanes(), operator_port_, clock_, rendering);
  for (int i = 0; i < 4; ++i) during_render.tick();
  EXPECT_EQ(during_render.failure_streak(), 0u);

  lanes().runtime().parked.park(operator_port_);
  OperatorLaneWatchdog parked(lanes(), operator_port_, clock_);
  for (int i = 0; i < 4; ++i) parked.tick();
  EXPECT_EQ(parked.failure_streak(), 0u);
  lanes().runtime().parked.unpark_lane_port(operator_port_);

  // A lane process of ours that has not answered yet is inside its 90 s cold-load grace.
  ASSERT_TRUE(lanes().launch_helper_lane("operator", dir_.path() / "models" / "op.gguf", operator_port_, {}));
  log::Capture capture;
  OperatorLaneWatchdog loading(lanes(), operator_port_, clock_);
  for (int i = 0; i < 4; ++i) loading.tick();
  EXPECT_EQ(loading.failure_streak(), 0u);
  EXPECT_FALSE(capture.contains("restarting role lane"));
}

// A lane that answers its health check is looked at more closely every tenth check: a busy slot
// only defers the look, an accelerator failure in its log stops and restarts it at once.
TEST_F(OperatorLaneFixture, WatchdogLooksAtAHealthyLaneEveryTenthCheck) {
  gpus_ = two_gpus_24_and_12();
  env_.set("SIVO_LLAMA_LAUNCH_DRY_RUN", "1");
  sivo::testing::StubHttpServer healthy([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    conn.send_response(200, "application/json", R"({"status":"ok"})");
  });
  operator_port_ = healthy.port();
  fs::create_directories(dir_.path() / "lanes");
  std::ofstream(dir_.path() / "lanes" / fmt::format("llama-{}.log", operator_port_))
      << "load done\nggml_cuda: CUDA error: an illegal memory access was encountered\n";
  const std::string busy_line = fmt::format(
      "[Sivo] operator llama watchdog: port {} has an active llama-server slot — busy, not dead; deferring "
      "generation probe",
      operator_port_);
  const std::string failure_lines[] = {
      fmt::format("[Sivo] operator llama watchdog: port {} reports accelerator failure; restarting role lane",
                  operator_port_),
      fmt::format("[Sivo] operator llama watchdog: port {} answered /health but failed generation; restarting "
                  "role lane",
                  operator_port_)};
  for (const bool busy : {true, false}) {
    WatchdogReadings readings;
    readings.lane_is_processing = [busy](uint16_t) { return busy; };
    OperatorLaneWatchdog watchdog(lanes(), operator_port_, clock_, readings);
    log::Capture capture;
    for (int i = 0; i < 9; ++i) watchdog.tick();
    EXPECT_EQ(watchdog.healthy_streak(), 9u) << busy;
    EXPECT_EQ(watchdog.failure_streak(), 0u) << busy;
    EXPECT_TRUE(capture.lines().empty()) << busy;
    watchdog.tick();
    EXPECT_EQ(watchdog.healthy_streak(), 0u) << busy;
    EXPECT_EQ(capture.contains(busy_line), busy);
    for (const std::string& line : failure_lines) EXPECT_EQ(capture.contains(line), !busy) << line;
    EXPECT_EQ(capture.contains("[Sivo] operator llama watchdog restart requested: op.gguf"), !busy);
  }
}

TEST_F(OperatorLaneFixture, IdlePassParksASecondLaneAndUnparksOneStartedByHand) {
  env_.set("SIVO_VRAM_IDLE_UNLOAD_MINUTES", "5");
  const uint16_t second = test_ports::quiet_free_port();
  ASSERT_TRUE(lanes().launch_helper_lane("helper", dir_.path() / "models" / "op.gguf", second, {}));
  WatchdogReadings quiet;
  quiet.lane_is_processing = [](uint16_t) { return false; };
  log::Capture capture;
  lanes().vram_idle_pass(main_port_, quiet);  // the clock starts
  clock_.advance(299s);
  lanes().vram_idle_pass(main_port_, quiet);
  EXPECT_FALSE(lanes().runtime().parked.port_is_parked(second));
  clock_.advance(2s);
  lanes().vram_idle_pass(main_port_, quiet);
  EXPECT_TRUE(lanes().runtime().parked.port_is_parked(second));
  EXPECT_TRUE(
      capture.contains(fmt::format("[Sivo] llama watchdog: lane on port {} idle 301s (window 5m) -- stopped "
                                   "{} to free VRAM; the next request "
                                   "cold-starts it (~9s here)",
                                   second, (dir_.path() / "models" / "op.gguf").string())));
  EXPECT_FALSE(lanes().lane_process_alive(second));

  // Started again by hand: the next pass sees it serving and lifts the mark.
  ASSERT_TRUE(lanes().launch_helper_lane("helper", dir_.path() / "models" / "op.gguf", second, {}));
  lanes().vram_idle_pass(main_port_, quiet);
  EXPECT_FALSE(lanes().runtime().parked.port_is_parked(second));
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Sivo] llama watchdog: parked lane on port {} is serving again -- resuming normal management",
      second)));
}

TEST_F(OperatorLaneFixture, IdlePassKeepsBusyAndMainLanesAndIsOffWithAnEmptyWindow) {
  const uint16_t second = test_ports::quiet_free_port();
  ASSERT_TRUE(lanes().launch_helper_lane("helper", dir_.path() / "models" / "op.gguf", second, {}));
  ASSERT_TRUE(lanes().launch_helper_lane("gpu0", dir_.path() / "models" / "op.gguf", main_port_, {}));
  WatchdogReadings busy;
  busy.lane_is_processing = [](uint16_t) { return true; };
  WatchdogReadings quiet;
  quiet.lane_is_processing = [](uint16_t) { return false; };

  // An empty variable switches the pass off even when the setting says 10.
  setting("vram_idle_unload_minutes", "10");
  env_.set("SIVO_VRAM_IDLE_UNLOAD_MINUTES", "");
  EXPECT_EQ(lanes().idle_unload_minutes(), 0u);
  env_.set("SIVO_VRAM_IDLE_UNLOAD_MINUTES", "1");
  for (int i = 0; i < 5; ++i) {
    lanes().vram_idle_pass(main_port_, busy);
    clock_.advance(61s);
  }
  EXPECT_FALSE(lanes().runtime().parked.port_is_parked(second));
  // Idle for the 61 s since the last busy pass: the secondary lane is parked, the main lane stays
  // (no SIVO_VRAM_IDLE_UNLOAD_ALL).
  lanes().vram_idle_pass(main_port_, quiet);
  EXPECT_TRUE(lanes().runtime().parked.port_is_parked(second));
  EXPECT_FALSE(lanes().runtime().parked.port_is_parked(main_port_));
  env_.set("SIVO_VRAM_IDLE_UNLOAD_ALL", "TRUE");
  lanes().vram_idle_pass(main_port_, quiet);
  EXPECT_TRUE(lanes().runtime().parked.port_is_parked(main_port_));
}

TEST_F(OperatorLaneFixture, MainWatchdogLeavesAParkedLaneAndDemandWakesIt) {
  env_.set("SIVO_VRAM_IDLE_UNLOAD_MINUTES", "5");
  lanes().runtime().parked.park(main_port_);
  log::Capture capture;
  MainLaneWatchdog watchdog(lanes(), main_port_, clock_);
  for (int i = 0; i < 4; ++i) clock_.advance(watchdog.tick());
  EXPECT_EQ(watchdog.failure_streak(), 0u);
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Sivo] llama watchdog: port {} is parked by VRAM idle unload; not restarting", main_port_)));
  EXPECT_FALSE(capture.contains("restarting local model runtime"));

  WatchdogReadings wanted;
  wanted.chat_demand_recent = [] { return true; };
  wanted.lane_is_processing = [](uint16_t) { return false; };
  lanes().vram_idle_pass(main_port_, wanted);
  EXPECT_FALSE(lanes().runtime().parked.port_is_parked(main_port_));
  EXPECT_TRUE(capture.contains(
      fmt::format("[Sivo] llama watchdog: demand while chat lane parked (VRAM idle unload) -- waking port {}",
                  main_port_)));
  lanes().join_background();
}

// The main lane's watchdog looks every 30 s while the lane idles, every 5 s while it is used or
// generates, and every 3 s while it is down.
TEST_F(OperatorLaneFixture, MainLaneWatchdogIntervalsFollowTheLaneAndItsUse) {
  env_.set("SIVO_LLAMA_LAUNCH_DRY_RUN", "1");
  sivo::testing::StubHttpServer serving(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n{\"status\":\"ok\"}");
      });
  struct Case {
    const char* name;
    bool up;
    uint64_t generating;
    bool used;
    std::chrono::seconds interval;
  };
  const Case cases[] = {
      {"idle", true, 0, false, 30s},
      {"used a moment ago", true, 0, true, 5s},
      {"generating", true, 2, false, 5s},
      {"down", false, 0, false, 3s},
      {"down while generating", false, 1, true, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogReadings readings;
    readings.local_generations_in_flight = [n = c.generating] { return n; };
    readings.chat_demand_recent = [used = c.used] { return used; };
    readings.lane_is_processing = [](uint16_t) { return false; };
    MainLaneWatchdog watchdog(lanes(), c.up ? serving.port() : main_port_, clock_, readings);
    EXPECT_EQ(watchdog.tick(), c.interval);
    EXPECT_EQ(watchdog.interval(), c.interval);
  }
  lanes().join_background();
}

// A main lane that stays down while it is wanted is restarted once the 90 s cool-down has passed
// since the last restart, and after three restarts the watchdog backs off for 900 s.
TEST_F(OperatorLaneFixture, MainLaneWatchdogRestartsAfterItsCoolDownAndBacksOffAfterThree) {
  env_.set("SIVO_LLAMA_LAUNCH_DRY_RUN", "1");
  WatchdogReadings wanted;
  wanted.chat_demand_recent = [] { return true; };
  wanted.lane_is_processing = [](uint16_t) { return false; };
  MainLaneWatchdog watchdog(lanes(), main_port_, clock_, wanted);
  log::Capture capture;
  std::vector<int64_t> restarted_at;
  for (std::chrono::seconds at{0}; at <= 1300s;) {
    const uint32_t before = watchdog.restart_count();
    const auto interval = watchdog.tick();
    ASSERT_EQ(interval, 3s) << "at " << at.count() << " s";
    if (watchdog.restart_count() != before) restarted_at.push_back(at.count());
    clock_.advance(interval);
    at += interval;
  }
  EXPECT_EQ(restarted_at, (std::vector<int64_t>{90, 180, 270, 1170}));
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Sivo] llama watchdog: port {} still unhealthy after repeated restarts; backing off", main_port_)));
  lanes().join_background();
}

TEST_F(OperatorLaneFixture, MainWatchdogTellsTheNodeTheTimeOfEveryTick) {
  std::vector<uint64_t> ticks;
  WatchdogReadings readings;
  readings.note_watchdog_tick = [&ticks](uint64_t unix_ms) { ticks.push_back(unix_ms); };
  MainLaneWatchdog watchdog(lanes(), main_port_, clock_, readings);
  const auto first = static_cast<uint64_t>(unix_millis(clock_.system_now()));
  clock_.advance(watchdog.tick());
  clock_.advance(watchdog.tick());
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0], first);
  EXPECT_GT(ticks[1], ticks[0]);  // the second tick came an interval later
  lanes().join_background();
}

TEST_F(OperatorLaneFixture, AShorterMinuteParksAfterItsShorterWindowAndSaysTheMinutes) {
  env_.set("SIVO_VRAM_IDLE_UNLOAD_MINUTES", "5");
  WatchdogReadings quiet;
  quiet.lane_is_processing = [](uint16_t) { return false; };
  // The seconds of a minute, and the window of five such minutes.
  const std::pair<const char*, std::chrono::seconds> minutes[] = {{"2", 10s}, {" 1 ", 5s}, {"90", 300s}};
  for (const auto& [minute, window] : minutes) {
    SCOPED_TRACE(minute);
    env_.set("SIVO_VRAM_IDLE_UNLOAD_MINUTE_SECS", minute);
    const uint16_t helper = test_ports::quiet_free_port();
    ASSERT_TRUE(lanes().launch_helper_lane("helper", dir_.path() / "models" / "op.gguf", helper, {}));
    log::Capture capture;
    bool parked_early = false;
    for (auto idle = 0s; idle < window; idle += 1s) {
      lanes().vram_idle_pass(main_port_, quiet);
      parked_early = parked_early || lanes().runtime().parked.port_is_parked(helper);
      clock_.advance(1s);
    }
    EXPECT_FALSE(parked_early);
    lanes().vram_idle_pass(main_port_, quiet);
    EXPECT_TRUE(lanes().runtime().parked.port_is_parked(helper));
    EXPECT_TRUE(capture.contains(fmt::format(
        "[Sivo] llama watchdog: lane on port {} idle {}s (window 5m) -- stopped ", helper, window.count())));
  }
}

TEST_F(OperatorLaneFixture, MainWatchdogTicksAndRestartsAfterItsConfiguredWindows) {
  // The lane on the main port is down and nobody wants it: every tick is the down interval, and
  // the restart waits for three failed checks and the cool-down since the watchdog's start.
  const WatchdogWindows windows{.idle_tick = 7s, .busy_tick = 2s, .down_tick = 1s, .restart_cooldown = 5s};
  log::Capture capture;
  MainLaneWatchdog watchdog(lanes(), main_port_, clock_, {}, windows);
  EXPECT_EQ(watchdog.interval(), 7s);
  const std::string restart =
      fmt::format("[Sivo] llama watchdog: restarting local model runtime on port {} after ", main_port_);
  std::chrono::seconds waited{0};
  while (waited < 5s) {
    EXPECT_FALSE(capture.contains(restart)) << "restarted after " << waited.count() << " s";
    const auto next = watchdog.tick();
    EXPECT_EQ(next, 1s);
    clock_.advance(next);
    waited += next;
  }
  EXPECT_FALSE(capture.contains(restart));
  EXPECT_EQ(watchdog.tick(), 1s);
  EXPECT_TRUE(capture.contains(restart + "6 failed health checks"));
  EXPECT_EQ(watchdog.restart_count(), 1u);
  lanes().join_background();
}

TEST_F(OperatorLaneFixture, AModelSwitchLeavesAMainLaneAlreadyLoadingTheChosenModel) {
  // A turn's start came first and is loading the model the switch chose: the reload leaves it.
  setting("active_model", "op.gguf");
  ASSERT_TRUE(lanes().launch_helper_lane("gpu0", dir_.path() / "models" / "op.gguf", main_port_, {}));
  log::Capture capture;
  lanes().reload_main_lane();
  lanes().join_background();
  EXPECT_TRUE(capture.contains(
      fmt::format("[Sivo] main lane on port {} is already loading op.gguf — no reload needed", main_port_)));
  EXPECT_FALSE(capture.contains("Autostarting llama-server"));
  EXPECT_TRUE(lanes().lane_process_alive(main_port_));

  // A lane loading another model is stopped and the chosen one started in its place.
  std::ofstream(dir_.path() / "models" / "other.gguf") << "GGUF stand-in";
  setting("active_model", "other.gguf");
  lanes().reload_main_lane();
  lanes().join_background();
  EXPECT_FALSE(capture.contains(fmt::format(
      "[Sivo] main lane on port {} is already loading other.gguf — no reload needed", main_port_)));
  EXPECT_TRUE(capture.contains("Autostarting llama-server with model: other.gguf"));
}

TEST(WatchdogWindowsSettings, DefaultsAreTheProductionWindowsAndSettingsOnlyShortenThem) {
  const WatchdogWindows d = watchdog_windows(MapEnv{});
  EXPECT_EQ(d.idle_tick, 30s);
  EXPECT_EQ(d.busy_tick, 5s);
  EXPECT_EQ(d.down_tick, 3s);
  EXPECT_EQ(d.restart_cooldown, 90s);
  EXPECT_EQ(d.demand_window, 60s);
  EXPECT_EQ(d.idle_unload_minute, 60s);
  struct Case {
    const char* value;
    std::chrono::seconds idle_tick, idle_unload_minute;
  };
  const Case cases[] = {{"1", 1s, 1s},     {" 2 ", 2s, 2s},    {"0", 1s, 1s},
                        {"600", 30s, 60s}, {"soon", 30s, 60s}, {"", 30s, 60s}};
  for (const Case& c : cases) {
    const WatchdogWindows w = watchdog_windows(
        MapEnv{{"SIVO_WATCHDOG_IDLE_TICK_SECS", c.value}, {"SIVO_VRAM_IDLE_UNLOAD_MINUTE_SECS", c.value}});
    EXPECT_EQ(w.idle_tick, c.idle_tick) << c.value;
    EXPECT_EQ(w.idle_unload_minute, c.idle_unload_minute) << c.value;
  }
  const WatchdogWindows all = watchdog_windows(MapEnv{{"SIVO_WATCHDOG_BUSY_TICK_SECS", "1"},
                                                      {"SIVO_WATCHDOG_DOWN_TICK_SECS", "2"},
                                                      {"SIVO_WATCHDOG_RESTART_COOLDOWN_SECS", "4"},
                                                      {"SIVO_MODEL_DEMAND_WINDOW_SECS", "3"}});
  EXPECT_EQ(all.busy_tick, 1s);
  EXPECT_EQ(all.down_tick, 2s);
  EXPECT_EQ(all.restart_cooldown, 4s);
  EXPECT_EQ(all.demand_window, 3s);
  EXPECT_EQ(all.idle_tick, 30s);
}

TEST(WatchdogDemand, RecentUseCountsForAMinute) {
  struct Case {
    uint64_t calls;
    bool turns;
    uint64_t last, now;
    bool demand;
  };
  const Case cases[] = {{1, false, 0, 100, true},         {0, true, 0, 100, true},
                        {0, false, 0, 100000, false},     {0, false, 50000, 109999, true},
                        {0, false, 50000, 110000, false}, {0, false, 200000, 100000, true}};
  for (const auto& c : cases) EXPECT_EQ(demand_recent(c.calls, c.turns, c.last, c.now), c.demand) << c.now;
  // A shorter window: the last request counts for that long.
  EXPECT_TRUE(demand_recent(0, false, 50000, 52999, 3000));
  EXPECT_FALSE(demand_recent(0, false, 50000, 53000, 3000));
  EXPECT_TRUE(demand_recent(0, true, 50000, 90000, 3000));
}

}  // namespace
}  // namespace sivo::lanes
