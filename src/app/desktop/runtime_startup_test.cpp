#include "app/desktop/runtime_startup.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::app::desktop {
namespace {

TEST(DesktopRuntimeSwitches, FromTheEnvironmentAndTheSetting) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> media_setting;
    RuntimeSwitches want;
  };
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{{"SIVO_OPERATOR_LANE_DRY_RUN", "yes"}}, std::nullopt, {.dry_run = true}},
      {{{"SIVO_LLAMA_LAUNCH_DRY_RUN", " ON "}}, std::nullopt, {.dry_run = true}},
      {{{"SIVO_LLAMA_LAUNCH_DRY_RUN", "eager"}}, std::nullopt, {}},
      // Only "1" skips the clean-up; blanks around it are trimmed.
      {{{"SIVO_SKIP_RUNTIME_CLEANUP", " 1 "}}, std::nullopt, {.skip_cleanup = true}},
      {{{"SIVO_SKIP_RUNTIME_CLEANUP", "true"}}, std::nullopt, {}},
      {{{"SIVO_OPERATOR_LANE_EXTERNAL", "TRUE"}}, std::nullopt, {.operator_external = true}},
      {{{"SIVO_OPERATOR_LANE_EXTERNAL", "yes"}}, std::nullopt, {}},
      // A variable that is not a starting word falls through to the setting.
      {{{"SIVO_MEDIA_RUNTIME_EAGER_AUTOSTART", "0"}}, "Always", {.media_autostart = true}},
      {{{"SIVO_MEDIA_RUNTIME_EAGER_AUTOSTART", "boot_eager"}}, std::nullopt, {}},
      {{}, " boot_eager ", {.media_autostart = true}},
      {{{"SIVO_MEDIA_RUNTIME_EAGER_AUTOSTART", "Eager"}}, "off", {.media_autostart = true}},
      {{}, "lazy", {}},
  };
  for (const auto& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    const auto got = read_runtime_switches(env, c.media_setting);
    const std::string where = (c.env.empty() ? std::string("(no variable)") : c.env.begin()->first + "=" + c.env.begin()->second) +
                              " setting " + c.media_setting.value_or("(none)");
    EXPECT_EQ(got.dry_run, c.want.dry_run) << where;
    EXPECT_EQ(got.skip_cleanup, c.want.skip_cleanup) << where;
    EXPECT_EQ(got.operator_external, c.want.operator_external) << where;
    EXPECT_EQ(got.media_autostart, c.want.media_autostart) << where;
  }
}

// A real supervisor of a data folder without an engine or a model: every lane start is declined.
struct QuietLanes {
  sivo::testing::TempDir dir;
  std::shared_ptr<db::Database> db;
  MapEnv env;
  std::unique_ptr<lanes::LaneSupervisor> supervisor;
  QuietLanes(uint16_t main_port, uint16_t operator_port) {
    auto opened = db::Database::open((dir.path() / "sivora.db").string());
    if (!opened) return;
    db = *opened;
    env.set("SIVO_LLAMA_SERVER_BIN", (dir.path() / "no-engine").string());
    lanes::LaneConfig config;
    config.data_dir = dir.path();
    config.database = db;
    config.env = &env;
    lanes::FolderContext folders;
    folders.data_dir = dir.path();
    config.folders = folders;
    config.detect_gpus = [] { return std::vector<lanes::GpuInfo>{}; };
    config.main_port = main_port;
    lanes::LanePorts ports;
    ports.main = main_port;
    ports.operator_lane = operator_port;
    config.runtime = std::make_shared<lanes::LaneRuntimeState>(ports);
    supervisor = std::make_unique<lanes::LaneSupervisor>(std::move(config));
  }
};

// The steps on quiet lanes: what the table shows is which steps ran and the lines they wrote.
TEST(DesktopRuntimeStartup, SwitchesChooseTheStepsAndTheirLines) {
  const uint16_t main_port = lanes::test_ports::quiet_free_port();
  const uint16_t other_port = lanes::test_ports::quiet_free_port();
  struct Case {
    const char* name;
    RuntimeSwitches switches;
    bool same_ports;
    RuntimeStartupReport want;
    std::vector<std::string> lines;     // each written
    std::vector<std::string> no_lines;  // none of these written
  };
  const std::string cleanup_skipped = "[Sivo] Runtime cleanup skipped";
  const std::string dry = "[Sivo] Operator LLM dry-run requested; skipping main/media autostarts";
  const std::string main_skipped = "[Sivo] LLM autostart skipped (no binary or model)";
  const std::string operator_skipped = "[Sivo] Operator LLM autostart skipped (no configured operator GPU/model)";
  const std::string media = "[Sivo] Local media runtime not autostarted";
  const Case cases[] = {
      {"default",
       {},
       false,
       {.cleanup = true, .main_lane = true, .main_watchdog = true, .operator_lane = true, .operator_watchdog = true},
       {main_skipped, operator_skipped, media},
       {cleanup_skipped, dry, "Cleaned up"}},
      {"skip clean-up",
       {.skip_cleanup = true},
       false,
       {.main_lane = true, .main_watchdog = true, .operator_lane = true, .operator_watchdog = true},
       {cleanup_skipped, main_skipped, operator_skipped, media},
       {dry}},
      {"dry run: only the operator step",
       {.dry_run = true},
       false,
       {.operator_lane = true},
       {cleanup_skipped, dry, operator_skipped},
       {main_skipped, media}},
      {"dry run with one port for both lanes",
       {.dry_run = true},
       true,
       {},
       {cleanup_skipped, dry},
       {operator_skipped, main_skipped, media}},
      {"external operator lane",
       {.operator_external = true},
       false,
       {.cleanup = true, .main_lane = true, .main_watchdog = true},
       {main_skipped, media},
       {operator_skipped}},
      {"one port for both lanes",
       {},
       true,
       {.cleanup = true, .main_lane = true, .main_watchdog = true},
       {main_skipped, media},
       {operator_skipped}},
  };
  for (const auto& c : cases) {
    const uint16_t operator_port = c.same_ports ? main_port : other_port;
    QuietLanes quiet(main_port, operator_port);
    ASSERT_TRUE(quiet.supervisor) << c.name;
    lanes::LaneSupervisor& supervisor = *quiet.supervisor;

    log::Capture capture;
    const auto report = start_desktop_runtimes(supervisor, c.switches, main_port, operator_port);
    EXPECT_EQ(report.cleanup, c.want.cleanup) << c.name;
    EXPECT_EQ(report.engines_cleared, 0u) << c.name;
    EXPECT_EQ(report.main_lane, c.want.main_lane) << c.name;
    EXPECT_EQ(report.main_watchdog, c.want.main_watchdog) << c.name;
    EXPECT_EQ(report.operator_lane, c.want.operator_lane) << c.name;
    EXPECT_EQ(report.operator_watchdog, c.want.operator_watchdog) << c.name;
    EXPECT_FALSE(report.media_started) << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(capture.contains(line)) << c.name << ": " << line;
    for (const auto& line : c.no_lines) EXPECT_FALSE(capture.contains(line)) << c.name << ": " << line;
    supervisor.shutdown();
  }
}

// A media runtime door that answers as told and counts what it was asked.
class ToldMediaDoor final : public MediaRuntimeDoor {
 public:
  ToldMediaDoor(size_t stale, media::MediaAutostart answer) : stale_(stale), answer_(std::move(answer)) {}
  size_t clear_stale() override {
    ++clears;
    return stale_;
  }
  media::MediaAutostart start() override {
    ++starts;
    return answer_;
  }
  int clears = 0;
  int starts = 0;

 private:
  size_t stale_;
  media::MediaAutostart answer_;
};

// The media runtime's steps: its stale runtimes are cleared with the lanes' (the count told when
// above 0), it is started only when asked for, and each outcome writes its line; a failed start is
// also reported as not started. A dry run touches it not at all.
TEST(DesktopRuntimeStartup, TheMediaRuntimeIsClearedAndStartedWhenAskedFor) {
  using Kind = media::MediaAutostart::Kind;
  const uint16_t main_port = lanes::test_ports::quiet_free_port();
  const uint16_t other_port = lanes::test_ports::quiet_free_port();
  const std::string started = "[Sivo] Local media runtime autostarted with /models/sd-turbo.gguf";
  const std::string failed = "[Sivo] Local media runtime autostart failed: sd-server binary not found at: /x";
  const std::string not_started =
      "[Sivo] Local media runtime not autostarted (missing bundled sidecar/model or disabled)";
  const std::string cleared = "[Sivo] Cleaned up 2 stale bundled media runtime process(es)";
  struct Case {
    const char* name;
    RuntimeSwitches switches;
    size_t stale;
    media::MediaAutostart answer;
    int clears, starts;
    bool media_started;
    std::vector<std::string> lines, no_lines;
  };
  const Case cases[] = {
      {"asked for, started",
       {.media_autostart = true},
       2,
       {Kind::started, "/models/sd-turbo.gguf"},
       1,
       1,
       true,
       {cleared, started},
       {not_started, failed}},
      {"asked for, launch failed",
       {.media_autostart = true},
       0,
       {Kind::failed, "sd-server binary not found at: /x"},
       1,
       1,
       false,
       {failed, not_started},
       {started, "Cleaned up"}},
      {"asked for, no model",
       {.media_autostart = true},
       0,
       {},
       1,
       1,
       false,
       {not_started},
       {started, failed}},
      {"not asked for",
       {},
       0,
       {Kind::started, "/models/sd-turbo.gguf"},
       1,
       0,
       false,
       {not_started},
       {started}},
      {"clean-up skipped",
       {.skip_cleanup = true, .media_autostart = true},
       2,
       {Kind::started, "/models/sd-turbo.gguf"},
       0,
       1,
       true,
       {started},
       {cleared}},
      {"dry run",
       {.dry_run = true, .media_autostart = true},
       2,
       {Kind::started, "/models/sd-turbo.gguf"},
       0,
       0,
       false,
       {},
       {started, not_started, cleared}},
  };
  for (const auto& c : cases) {
    QuietLanes quiet(main_port, other_port);
    ASSERT_TRUE(quiet.supervisor) << c.name;
    ToldMediaDoor door(c.stale, c.answer);
    log::Capture capture;
    const auto report = start_desktop_runtimes(*quiet.supervisor, c.switches, main_port, other_port, &door);
    EXPECT_EQ(door.clears, c.clears) << c.name;
    EXPECT_EQ(door.starts, c.starts) << c.name;
    EXPECT_EQ(report.media_started, c.media_started) << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(capture.contains(line)) << c.name << ": " << line;
    for (const auto& line : c.no_lines) EXPECT_FALSE(capture.contains(line)) << c.name << ": " << line;
    quiet.supervisor->shutdown();
  }
}

}  // namespace
}  // namespace sivo::app::desktop
