#include "background/autonomy_daemon.h"
#include "background/self_fix_ticks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "background/testing/node_on_file.h"
#include "operator/jobs/operator_jobs.h"

namespace sivo::background {
namespace {

using nlohmann::json;

// 2024-01-01 10:00 UTC, a Monday.
constexpr int64_t kTenUtc = 1704103200;

json listed_task(const std::string& name, const std::string& cron, bool enabled = true,
                 const std::string& prompt = "do it") {
  return json{{"name", name},
              {"cron_expression", cron},
              {"schedule", cron},
              {"task_prompt", prompt},
              {"enabled", enabled}};
}

std::vector<std::string> due_names(const std::vector<DueTask>& due) {
  std::vector<std::string> out;
  for (const auto& d : due) out.push_back(d.name);
  return out;
}

TEST(DaemonTasks, OnlyEnabledValidTasksMatchingAMinuteOfTheWindowAreDue) {
  const json listed = json::array(
      {listed_task("every minute", "* * * * *"), listed_task("off", "* * * * *", false),
       listed_task("manual", "manual"), listed_task("range", "0 9 * * 1-5"),
       listed_task("on the hour", "0 * * * *"), listed_task("quarter past", "15 * * * *"),
       listed_task("no prompt", "* * * * *", true, ""), listed_task("every minute", "*/2 * * * *")});
  server::DaemonState state;
  const auto due = due_scheduled_tasks(listed, state, kTenUtc - 60, kTenUtc + 5);
  EXPECT_EQ(due_names(due), (std::vector<std::string>{"every minute", "on the hour"}))
      << "a name is fired once";
  EXPECT_EQ(due[1].minute, kTenUtc);

  // A task already run in that minute (a second cycle, or a restart within it) is not due again.
  state.task_last_run["every minute"] = kTenUtc + 2;
  EXPECT_EQ(due_names(due_scheduled_tasks(listed, state, kTenUtc - 60, kTenUtc + 30)),
            std::vector<std::string>{"on the hour"});
  // The next minute it is due again; a daemon that slept through 10:15 fires it at its next check.
  EXPECT_EQ(due_names(due_scheduled_tasks(listed, state, kTenUtc + 30, kTenUtc + 16 * 60 + 1)),
            (std::vector<std::string>{"every minute", "quarter past"}));
  EXPECT_TRUE(due_scheduled_tasks(json::object(), state, 0, kTenUtc).empty());
}

// A scheduled task's job that ended: completed (and so rewarded) whether its run succeeded or
// failed, a time-out only when the run's own result says so, nothing when it was stopped or lost.
TEST(DaemonTasks, AnEndedRunIsCompletedUnlessItTimedOutOrWasStopped) {
  const auto job = [](const std::string& status, const std::string& result_status) {
    db::SwarmJob j;
    j.status = status;
    j.events.push_back(db::SwarmEvent{"operator", "queued", "{}", "1"});
    if (!result_status.empty())
      j.events.push_back(
          db::SwarmEvent{"operator", "done", json{{"status", result_status}}.dump(), "2"});
    return std::optional<db::SwarmJob>(j);
  };
  struct Case {
    const char* name;
    std::optional<db::SwarmJob> job;
    bool timed_out;
    bool completed;
  };
  const Case cases[] = {
      {"done", job("done", "done"), false, true},
      {"failed run", job("failed", "failed"), false, true},
      {"unverified run", job("failed", "incomplete"), false, true},
      {"partial run", job("partial", "partial"), false, true},
      {"timed out", job("failed", "timeout"), true, false},
      {"cancelled", job("cancelled", "cancelled"), false, false},
      {"interrupted", job("interrupted", ""), false, false},
      {"lost", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const EndedScheduledRun ended = ended_scheduled_run(c.job);
    EXPECT_EQ(ended.timed_out, c.timed_out) << c.name;
    EXPECT_EQ(ended.completed, c.completed) << c.name;
  }
}

TEST(DaemonTasks, HealthOnlyTasksAreToldByNameOrPrompt) {
  struct Case {
    const char* name;
    const char* prompt;
    bool health_only;
  };
  const Case cases[] = {{"health_check", "anything", true},
                        {"Nightly HEALTH CHECK", "anything", true},
                        {"heartbeat every 5 minutes", "x", true},
                        {"status", "Run a quick system heartbeat check", true},
                        {"status", "please report health status now", true},
                        {"health_checker", "build the page", false},
                        {"heartbeat", "build the page", false}};
  for (const auto& c : cases) EXPECT_EQ(is_health_only_task(c.name, c.prompt), c.health_only) << c.name;
}

TEST(DaemonTasks, TheWindowsAreSettingsWithTheirDefaultsAndRanges) {
  const MapEnv unset;
  EXPECT_EQ(daemon_timing(unset).cycle.count(), 60000);
  EXPECT_EQ(daemon_timing(unset).jitter.count(), 10000);
  EXPECT_EQ(daemon_timing(unset).heartbeat_stagger.count(), 1000);
  const MapEnv set{
      {"SIVO_DAEMON_CYCLE_MS", "5"}, {"SIVO_DAEMON_JITTER_MS", "0"}, {"SIVO_HEARTBEAT_STAGGER_MS", "x"}};
  EXPECT_EQ(daemon_timing(set).cycle.count(), 50);
  EXPECT_EQ(daemon_timing(set).jitter.count(), 0);
  EXPECT_EQ(daemon_timing(set).heartbeat_stagger.count(), 1000);
}

// The jitter is the clock's sub-second part modulo one more than the setting's whole seconds:
// 0 to 10 whole seconds by default.
TEST(DaemonTasks, TheJitterIsWholeSecondsFromTheClocksSubSecondPart) {
  const DaemonTiming standard = daemon_timing(MapEnv{});
  const DaemonTiming off = daemon_timing(MapEnv{{"SIVO_DAEMON_JITTER_MS", "0"}});
  const DaemonTiming short_one = daemon_timing(MapEnv{{"SIVO_DAEMON_JITTER_MS", "20"}});
  const struct {
    const DaemonTiming* timing;
    int64_t nanos;
    int64_t ms;
  } cases[] = {{&standard, 123456789, 5000}, {&standard, 999999999, 9000}, {&standard, 10, 10000},
               {&standard, 0, 0},            {&off, 123456789, 0},          {&short_one, 45, 3}};
  for (const auto& c : cases) EXPECT_EQ(daemon_cycle_jitter(*c.timing, c.nanos).count(), c.ms) << c.nanos;
}

// The self-improvement ticks come every SIVO_SELF_FIX_TICK_EVERY running cycles (10 unless set,
// held to 1..240), counted from the daemon's start.
TEST(DaemonTasks, TheSelfImprovementTicksComeEveryNthRunningCycle) {
  const std::pair<const char*, uint64_t> settings[] = {{"", 10}, {"0", 1}, {"1000", 240}, {"word", 10}, {"3", 3}};
  for (const auto& [value, every] : settings) {
    MapEnv env;
    if (*value) env.set("SIVO_SELF_FIX_TICK_EVERY", value);
    EXPECT_EQ(self_fix_tick_every(env), every) << value;
  }
  std::vector<uint64_t> due;
  for (uint64_t cycle = 0; cycle <= 30; ++cycle)
    if (self_improvement_ticks_due(cycle, 10)) due.push_back(cycle);
  EXPECT_EQ(due, (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_TRUE(self_improvement_ticks_due(1, 1));
}

// While the person is away the cycle stretches to the poll interval a device reported (60..3600 s
// against the 60 s base); a person seen within the last 300 s, or no reported policy, keeps the base.
TEST(DaemonTasks, AnAwayPersonsReportedPollIntervalStretchesTheCycle) {
  const DaemonTiming timing = daemon_timing(MapEnv{});
  struct Case {
    const char* name;
    uint64_t poll_secs;
    bool reported;
    int64_t seen_ago;  // seconds before now; -1: never seen
    int64_t interval_ms;
  } cases[] = {
      {"no policy reported", 7200, false, -1, 60000},
      {"away, poll 30 is raised to 60", 30, true, -1, 60000},
      {"away, poll 600", 600, true, 301, 600000},
      {"away, poll 7200 is held to 3600", 7200, true, 900, 3600000},
      {"active 300 s ago keeps the base", 7200, true, 300, 60000},
  };
  for (const auto& c : cases) {
    server::PhonePresenceState reported;
    reported.background_poll_secs = c.poll_secs;
    reported.updated_at = c.reported ? kTenUtc - 10 : 0;
    PersonActivity activity;
    if (c.seen_ago >= 0) activity.chat_s = kTenUtc - c.seen_ago;
    EXPECT_EQ(daemon_cycle_interval(timing, reported, activity, kTenUtc).count(), c.interval_ms) << c.name;
  }
  // The proportion holds for a short test cycle too.
  server::PhonePresenceState reported{.background_poll_secs = 600, .updated_at = kTenUtc};
  EXPECT_EQ(daemon_cycle_interval(daemon_timing(MapEnv{{"SIVO_DAEMON_CYCLE_MS", "100"}}), reported, {}, kTenUtc)
                .count(),
            1000);
}

// A scheduled run that finished earns its badges by the device's local clock. In Tokyo (UTC+9, no
// clock changes) 15:30 UTC is half past midnight, a night; 23:30 UTC is half past eight in the
// morning. A run that failed is counted as run but earns nothing.
struct DaemonSettling : testing::NodeOnFile {
  void SetUp() override {
    testing::NodeOnFile::SetUp();
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz)
      ::setenv("TZ", saved_tz->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    testing::NodeOnFile::TearDown();
  }
  std::optional<std::string> saved_tz;
};

TEST_F(DaemonSettling, AFinishedRunEarnsTheNightOwlByTheLocalClock) {
  constexpr int64_t kUtcMidnight = 20000LL * 86400;
  const struct {
    const char* status;
    int64_t now;
    uint32_t completed;
    bool owl;
  } cases[] = {{"done", kUtcMidnight + 15 * 3600 + 30 * 60, 1, true},
               {"done", kUtcMidnight + 23 * 3600 + 30 * 60, 1, false},
               // A run that fails still counts as completed for the companion.
               {"failed", kUtcMidnight + 15 * 3600 + 30 * 60, 1, true}};
  for (const auto& c : cases) {
    state->companion.write([](server::CompanionState& companion) { companion = {}; });
    DaemonLoop loop;
    const uint64_t job =
        sivo::operator_::launch_operator_job(*state, "tidy the notes", "operator", c.status);
    loop.pending_jobs[job] = "nightly tidy";
    settle_pending_jobs(*state, loop, c.now);
    EXPECT_TRUE(loop.pending_jobs.empty()) << c.status << " " << c.now;
    const auto [completed, owl] = state->companion.read([](const server::CompanionState& companion) {
      const bool night =
          std::ranges::find(companion.achievements, "Night Owl") != companion.achievements.end();
      return std::pair{companion.tasks_completed, night};
    });
    EXPECT_EQ(completed, c.completed) << c.status << " " << c.now;
    EXPECT_EQ(owl, c.owl) << c.status << " " << c.now;
  }
}

}  // namespace
}  // namespace sivo::background
