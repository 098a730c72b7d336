// The autonomy daemon through the built binary: the owner switches it on, its cycle (set short)
// fires the owner's scheduled tasks while a model answers (here a stand-in provider named by the
// device's main model, the main lane being down), a health-check task is answered by the daemon
// itself once per minute, an operator task becomes a queued job and is recorded only when that job
// ends (a failed one still rewards the companion), a disabled task never fires and a range is
// refused when saved. Another account switches nothing. A daemon the owner stopped stays stopped,
// through status reads and a restart; a running one comes back after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon_node.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json daemon_status(const OperatorNode& n, const std::string& token) {
  return n.call("GET", "/api/daemon/status", token).second;
}

// Waits until the daemon's last check is `secs` seconds past what it is now: cycles ran meanwhile.
bool cycles_pass(const OperatorNode& n, const std::string& token, uint64_t secs) {
  const uint64_t from = daemon_status(n, token).value("last_check", uint64_t{0});
  return wait_until([&] { return daemon_status(n, token).value("last_check", uint64_t{0}) >= from + secs; },
                    20s);
}

TEST(AutonomyDaemon, ScheduledTasksFireFromTheCycleAndOperatorRunsAreRecordedWhenTheirJobEnds) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane operator_lane;
  RecordingStandInProvider provider("ok");
  NodeProcess node(daemon_env(data, port, operator_lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};

  // Another account can neither switch the device's daemon nor read its record.
  EXPECT_EQ(n.call("PUT", "/api/autonomy/level", tokens.guest, json{{"level", 5}}.dump()).first, 403);
  EXPECT_EQ(n.call("POST", "/api/daemon/start", tokens.guest, "{}").first, 403);
  EXPECT_EQ(n.call("GET", "/api/daemon/status", tokens.guest).first, 403);
  EXPECT_EQ(n.call("GET", "/api/autonomy/level", tokens.owner).second, (json{{"level", 0}}));

  // What can never fire is refused when saved; a disabled task is stored disabled.
  struct Saved {
    const char* name;
    const char* cron;
    const char* prompt;
    bool enabled;
    bool accepted;
  };
  const Saved saves[] = {{"health_check", "* * * * *", "report health status", true, true},
                         {"weekday report", "0 9 * * 1-5", "summarise the week", true, false},
                         {"two times", "0,30 * * * *", "summarise", true, false},
                         {"quiet", "* * * * *", "write a poem", false, true},
                         {"page build", "* * * * *", kPageTask, true, true}};
  for (const auto& s : saves) {
    const auto saved = n.call(
        "POST", "/api/scheduled-tasks", tokens.owner,
        json{{"name", s.name}, {"cron_expression", s.cron}, {"task_prompt", s.prompt}, {"enabled", s.enabled}}
            .dump());
    ASSERT_EQ(saved.first, 200);
    EXPECT_EQ(saved.second.value("ok", false), s.accepted) << s.name << ": " << saved.second;
    if (s.accepted) {
      EXPECT_EQ(saved.second["enabled"], s.enabled) << s.name;
    }
  }
  EXPECT_EQ(n.call("POST", "/api/tasks", "not-a-token", json{{"prompt", "x"}}.dump()).first, 401);
  const json listed = n.call("GET", "/api/scheduled-tasks", tokens.owner).second;
  ASSERT_EQ(listed["tasks"].size(), 3u) << listed;
  for (const auto& task : listed["tasks"]) EXPECT_EQ(task["enabled"], task["name"] != "quiet") << task;
  EXPECT_EQ(n.call("GET", "/api/scheduled-tasks", tokens.guest).second["tasks"], json::array())
      << "another account sees none of the owner's tasks";

  // Switched on without any model that answers: each cycle says so and fires nothing.
  const auto switched = n.call("PUT", "/api/autonomy/level", tokens.owner, json{{"level", 9}}.dump());
  EXPECT_EQ(switched.second, (json{{"level", 5}, {"message", "Autonomy level set to 5"}, {"ok", true}}));
  ASSERT_TRUE(node.wait_for_line("[Autonomy] LLM unhealthy", 10s)) << node.output();
  ASSERT_TRUE(cycles_pass(n, tokens.owner, 1));
  EXPECT_EQ(daemon_status(n, tokens.owner)["task_last_run"], json::object());

  // The device's main model becomes the stand-in provider's: from then on a model answers.
  // Health checks fire from here on, at most once in each minute the test spans.
  const uint64_t minute_model_came = static_cast<uint64_t>(std::time(nullptr)) / 60;
  ASSERT_EQ(
      n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(provider.port(), "sk-daemon"))
          .first,
      200);
  const auto sivo = n.call("PUT", "/api/agents/sivo", tokens.owner, json{{"model", "standin/m1"}}.dump());
  ASSERT_EQ(sivo.second.value("model", ""), "standin/m1") << sivo.second;
  ASSERT_TRUE(node.wait_for_line("[ZEVOZU] Health check: llm_ok=true", 15s)) << node.output();
  // A heartbeat is a pair of lines, its waking-up line and then its status: the scheduler's
  // health-check mode answers it without a model, and that answer is its success.
  EXPECT_TRUE(node.wait_for_line("[Autonomy] Heartbeat: sivo \xE2\x80\x94 succeeded", 5s)) << node.output();
  const std::string beats = node.output();
  const size_t woke = beats.find("[Autonomy] Heartbeat: sivo waking up");
  ASSERT_NE(woke, std::string::npos) << beats;
  EXPECT_LT(woke, beats.find("[Autonomy] Heartbeat: sivo \xE2\x80\x94 succeeded"));
  ASSERT_TRUE(node.wait_for_line("[ZEVOZU] Running scheduled task: page build (cron: * * * * *)", 15s))
      << node.output();
  ASSERT_TRUE(operator_lane.wait_held(30s)) << node.output();

  // While the run is held on the operator's lane the cycles go on and the task is not recorded.
  ASSERT_TRUE(cycles_pass(n, tokens.owner, 2)) << node.output();
  json status = daemon_status(n, tokens.owner);
  EXPECT_TRUE(status["running"].get<bool>());
  EXPECT_TRUE(status["task_last_run"].contains("health_check")) << status;
  EXPECT_FALSE(status["task_last_run"].contains("quiet")) << status;
  EXPECT_EQ(node.output().find("[ZEVOZU] Task 'page build' completed"), std::string::npos);
  // The flows view lists each task the running daemon has fired, with the second of its last run;
  // the daemon's tasks are the owner's, so another account's view holds none of them.
  {
    const json flows = n.call("GET", "/api/flows", tokens.owner).second;
    const json* cron = nullptr;
    for (const auto& flow : flows["flows"])
      if (flow["id"] == "cron_health_check") cron = &flow;
    ASSERT_NE(cron, nullptr) << flows;
    EXPECT_EQ((*cron)["type"], "cron");
    EXPECT_EQ((*cron)["name"], "health_check");
    EXPECT_EQ((*cron)["status"], "scheduled");
    EXPECT_EQ((*cron)["progress"], 100);
    EXPECT_LE((*cron)["last_run"].get<uint64_t>(), daemon_status(n, tokens.owner)["task_last_run"]["health_check"].get<uint64_t>());
    EXPECT_GE((*cron)["last_run"].get<uint64_t>(), status["task_last_run"]["health_check"].get<uint64_t>());
    for (const auto& flow : n.call("GET", "/api/flows", tokens.guest).second["flows"])
      EXPECT_NE(flow["type"], "cron") << flow;
  }
  const uint64_t executed_while_held = status["tasks_executed"];
  const uint64_t minutes_spanned = static_cast<uint64_t>(std::time(nullptr)) / 60 - minute_model_came + 1;
  EXPECT_LE(count_of(node.output(), "[ZEVOZU] Health check: llm_ok="), minutes_spanned)
      << "once in its minute";

  const auto tasks_completed = [&] {
    return n.call("GET", "/api/buddy", tokens.owner).second.value("tasks_completed", uint64_t{0});
  };
  const uint64_t completed_while_held = tasks_completed();
  operator_lane.release();
  ASSERT_TRUE(node.wait_for_line("[ZEVOZU] Task 'page build' completed: failed", 60s)) << node.output();
  // A run that failed still counts as completed: the companion gets its reward for it.
  EXPECT_TRUE(wait_until([&] { return tasks_completed() == completed_while_held + 1; }, 5s))
      << n.call("GET", "/api/buddy", tokens.owner).second;
  EXPECT_EQ(n.call("GET", "/api/buddy", tokens.owner).second.value("mood", ""), "excited");
  ASSERT_TRUE(cycles_pass(n, tokens.owner, 1));
  status = daemon_status(n, tokens.owner);
  EXPECT_GT(status["tasks_executed"].get<uint64_t>(), executed_while_held) << status;
  EXPECT_TRUE(status["task_last_run"].contains("page build")) << status;
  EXPECT_FALSE(status["task_last_run"].contains("quiet")) << status;
  EXPECT_EQ(read_node_column(data / "sivora.db",
                             "SELECT COUNT(*) FROM tasks WHERE last_run IS NOT NULL AND name = "
                             "'quiet'"),
            std::vector<std::string>{"0"});

  // A stopped daemon stays stopped when its status is read, though the level still says 5.
  EXPECT_EQ(n.call("POST", "/api/daemon/stop", tokens.owner, "{}").second.value("message", ""),
            "Daemon stopped");
  EXPECT_FALSE(daemon_status(n, tokens.owner)["running"].get<bool>());
  for (const auto& flow : n.call("GET", "/api/flows", tokens.owner).second["flows"])
    EXPECT_NE(flow["type"], "cron") << "a stopped daemon lists no scheduled flows: " << flow;
  const json autonomy = n.call("GET", "/api/autonomy/status", tokens.owner).second;
  EXPECT_EQ(autonomy["level"], 5);
  EXPECT_FALSE(autonomy["daemon_running"].get<bool>()) << autonomy;
  EXPECT_FALSE(daemon_status(n, tokens.owner)["running"].get<bool>());
  EXPECT_EQ(daemon_status(n, tokens.owner)["next_scheduled_secs"], 0);

  // The daemon's own switches answer what they found, and log each change.
  EXPECT_EQ(n.call("POST", "/api/daemon/stop", tokens.owner, "{}").second,
            (json{{"message", "Daemon already stopped"}, {"ok", true}}));
  const json started = n.call("POST", "/api/daemon/start", tokens.owner, "{}").second;
  EXPECT_EQ(started.value("message", ""), "Daemon started") << started;
  EXPECT_GT(started.value("started_at", uint64_t{0}), 0u) << started;
  EXPECT_EQ(started.size(), 4u) << "last_check, message, ok, started_at: " << started;
  EXPECT_TRUE(node.wait_for_line("[ZEVOZU] Daemon started", 5s)) << node.output();
  EXPECT_EQ(n.call("POST", "/api/daemon/start", tokens.owner, "{}").second,
            (json{{"message", "Daemon already running"}, {"ok", true}}));
  EXPECT_EQ(daemon_status(n, tokens.owner)["next_scheduled_secs"], 60);
  const json stopped = n.call("POST", "/api/daemon/stop", tokens.owner, "{}").second;
  EXPECT_EQ(stopped.value("message", ""), "Daemon stopped") << stopped;
  EXPECT_TRUE(stopped.contains("uptime_secs") && stopped.contains("tasks_executed") &&
              stopped.contains("last_check"))
      << stopped;
  EXPECT_TRUE(node.wait_for_line("[ZEVOZU] Daemon stopped after ", 5s)) << node.output();
}

// The stored level alone decides at start-up: a daemon stopped through its route comes back with
// the next start while the level stays above off; autonomy switched off keeps it stopped.
TEST(AutonomyDaemon, ARestartBringsTheDaemonBackWhileTheLevelIsAboveOff) {
  TempDir work;
  const fs::path data = work.path() / "data";
  HeldLane operator_lane;
  std::string owner;
  {
    const uint16_t port = free_port();
    NodeProcess node(daemon_env(data, port, operator_lane.port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    owner = sign_in_owner_and_guest(port, node.output()).owner;
    ASSERT_FALSE(owner.empty());
    const OperatorNode n{port};
    ASSERT_EQ(n.call("PUT", "/api/autonomy/level", owner, json{{"level", 3}}.dump()).first, 200);
  }
  // `stop`: the route called before the node ends (the daemon's own stop, or autonomy switched off).
  const auto start = [&](bool comes_back, const char* stop) {
    const uint16_t port = free_port();
    NodeProcess node(daemon_env(data, port, operator_lane.port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    EXPECT_EQ(
        node.output().find("[ZEVOZU] Daemon auto-started from saved autonomy settings") != std::string::npos,
        comes_back)
        << node.output();
    const OperatorNode n{port};
    EXPECT_EQ(daemon_status(n, owner)["running"], comes_back);
    if (stop) {
      EXPECT_EQ(n.call("POST", stop, owner, "{}").first, 200);
    }
  };
  start(true, "/api/daemon/stop");
  start(true, "/api/autonomy/stop");
  start(false, nullptr);
}

TEST(AutonomyRoutes, TasksGoalsAndActionsOfEachAccountStayItsOwn) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  // One saved peer, never paired (no token), so nothing reaches out to it.
  const json peer = {{"device_id", "desk-2"}, {"name", "Desk"}, {"platform", "linux/x86_64"},
                     {"online", false}, {"last_seen", "http://192.0.2.1:18000"}};
  fs::create_directories(data);
  std::ofstream(data / "mesh_peers.json") << json::array({peer}).dump();
  HeldLane operator_lane;
  NodeProcess node(daemon_env(data, port, operator_lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};

  // The lenient creation: a prompt alone is a manual task named "Task".
  const auto lenient =
      n.call("POST", "/api/tasks", tokens.owner, json{{"prompt", "  tidy the notes  "}}.dump());
  EXPECT_EQ(lenient.second["name"], "Task");
  EXPECT_EQ(lenient.second["schedule"], "manual");
  EXPECT_EQ(lenient.second["task_prompt"], "tidy the notes");
  EXPECT_EQ(n.call("POST", "/api/tasks", tokens.owner, json{{"name", "  "}, {"prompt", "x"}}.dump()).second,
            (json{{"error", "name and prompt are required"}}));
  EXPECT_TRUE(n.call("POST", "/api/tasks", tokens.owner,
                     json{{"name", "r"}, {"cron_expression", "1-5 * * * *"}, {"prompt", "x"}}.dump())
                  .second.contains("error"));
  const int64_t id = lenient.second["id"];
  const std::string path = "/api/tasks/" + std::to_string(id);
  EXPECT_EQ(n.call("DELETE", path, tokens.guest).second, (json{{"error", "task not found"}, {"id", id}}));
  EXPECT_EQ(n.call("GET", "/api/tasks", tokens.owner).second.size(), 1u);
  EXPECT_EQ(n.call("DELETE", path, tokens.owner).second, (json{{"id", id}, {"ok", true}}));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(
        n.call("POST", "/api/tasks/schedule", tokens.owner,
               json{{"name", "twin"}, {"cron_expression", "*/5 * * * *"}, {"task_prompt", "x"}}.dump())
            .second.value("ok", false));
  EXPECT_EQ(n.call("DELETE", "/api/tasks/schedule/twin", tokens.guest).second,
            (json{{"error", "task not found"}, {"name", "twin"}}));
  EXPECT_EQ(n.call("DELETE", "/api/scheduled-tasks/twin", tokens.owner).second,
            (json{{"deleted", "twin"}, {"ok", true}}));
  EXPECT_EQ(n.call("GET", "/api/tasks/schedule", tokens.owner).second, (json{{"tasks", json::array()}}));
  // Both names of a pair: cron_expression wins over schedule, a null one falls back to it.
  const json both = n.call("POST", "/api/tasks", tokens.owner,
                           json{{"name", "b"}, {"cron_expression", "*/5 * * * *"}, {"schedule", "manual"},
                                {"prompt", "x"}}
                               .dump())
                        .second;
  EXPECT_EQ(both["schedule"], "*/5 * * * *") << both;
  EXPECT_EQ(both["cron_expression"], "*/5 * * * *");
  const json fallback = n.call("POST", "/api/tasks", tokens.owner,
                               json{{"name", "f"}, {"cron_expression", nullptr}, {"schedule", "0 9 * * *"},
                                    {"task_prompt", "y"}, {"prompt", "z"}}
                                   .dump())
                            .second;
  EXPECT_EQ(fallback["schedule"], "0 9 * * *") << fallback;
  EXPECT_EQ(fallback["prompt"], "y");
  // The scheduled-task route trims nothing and reads "enabled" only as a boolean.
  const json blank = n.call("POST", "/api/scheduled-tasks", tokens.owner,
                            json{{"name", " "}, {"cron_expression", "manual"}, {"task_prompt", "p"},
                                 {"enabled", "false"}}
                                .dump())
                         .second;
  EXPECT_EQ(blank["name"], " ") << blank;
  EXPECT_EQ(blank["enabled"], true);
  // The list's form of a row: both names of each pair, the last run null until one ran.
  const json listed = n.call("GET", "/api/tasks", tokens.owner).second;
  ASSERT_EQ(listed.size(), 3u) << listed;
  size_t blank_rows = 0;
  for (const json& row : listed) {
    if (row.value("name", "") != " ") continue;
    ++blank_rows;
    EXPECT_EQ(row["id"], blank["id"]);
    EXPECT_EQ(row["cron_expression"], "manual");
    EXPECT_EQ(row["schedule"], "manual");
    EXPECT_EQ(row["task_prompt"], "p");
    EXPECT_EQ(row["enabled"], true);
    EXPECT_TRUE(row["last_run"].is_null() && row["last_run_at"].is_null()) << row;
    EXPECT_TRUE(row["created_at"].is_string()) << row;
    EXPECT_EQ(row.size(), 9u) << row;
  }
  EXPECT_EQ(blank_rows, 1u) << listed;
  EXPECT_EQ(n.call("GET", "/api/tasks", tokens.guest).second, json::array());

  // Goals: a new goal has no progress, so a cleanup right after it removes it.
  const auto goal = n.call("POST", "/api/goals", tokens.owner,
                           json{{"description", "learn Rust"}, {"priority", -1}}.dump());
  EXPECT_EQ(goal.second.value("status", ""), "active") << goal.second;
  EXPECT_EQ(n.call("POST", "/api/goals", tokens.owner, json{{"description", ""}}.dump()).second,
            (json{{"error", "description required"}}));
  const json goals = n.call("POST", "/api/autonomy/goals/run", tokens.owner, "{}").second["goals"];
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0]["priority"], 3);
  EXPECT_EQ(goals[0]["max_attempts"], 5);
  // The list is each account's own; a delete removes the goal of that id only from its account.
  EXPECT_EQ(n.call("GET", "/api/goals", tokens.guest).second, (json{{"goals", json::array()}}));
  const std::string goal_path = "/api/goals/" + goal.second["id"].get<std::string>();
  EXPECT_EQ(n.call("DELETE", goal_path, tokens.guest).second, (json{{"error", "goal not found"}}));
  ASSERT_EQ(n.call("GET", "/api/goals", tokens.owner).second["goals"].size(), 1u);
  const auto second_goal = n.call("POST", "/api/goals", tokens.owner, json{{"description", "learn Go"}}.dump());
  EXPECT_EQ(n.call("DELETE", "/api/goals/" + second_goal.second["id"].get<std::string>(), tokens.owner).second,
            (json{{"deleted", second_goal.second["id"]}}));
  EXPECT_EQ(n.call("DELETE", "/api/goals/" + second_goal.second["id"].get<std::string>(), tokens.owner).second,
            (json{{"error", "goal not found"}}));
  EXPECT_EQ(n.call("GET", "/api/goals", tokens.owner).second["goals"][0]["description"], "learn Rust");
  EXPECT_EQ(n.call("POST", "/api/goals/cleanup", tokens.guest, "{}").second,
            (json{{"remaining", 0}, {"removed", 0}}));
  EXPECT_EQ(n.call("POST", "/api/goals/cleanup", tokens.owner, "{}").second,
            (json{{"remaining", 0}, {"removed", 1}}));
  // A stored text that is no goal list is kept as it is.
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "goals", std::string("{\"not\": \"a list\"}")));
  EXPECT_TRUE(
      n.call("POST", "/api/goals", tokens.owner, json{{"description", "x"}}.dump()).second.contains("error"));
  EXPECT_EQ(
      read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'goals'"),
      std::vector<std::string>{"{\"not\": \"a list\"}"});
  EXPECT_EQ(n.call("GET", "/api/goals", tokens.owner).second, (json{{"goals", json::array()}}));
  EXPECT_EQ(n.call("DELETE", "/api/goals/x", tokens.owner).second, (json{{"error", "goal not found"}}));
  // So is one that does not read as JSON at all: neither a new goal nor a cleanup writes over it.
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "goals", std::string("[{\"id\": \"g\"")));
  EXPECT_EQ(n.call("POST", "/api/goals", tokens.owner, json{{"description", "x"}}.dump()).second,
            (json{{"error", "the stored goals are not a list"}}));
  EXPECT_EQ(n.call("POST", "/api/goals/cleanup", tokens.owner, "{}").second,
            (json{{"error", "the stored goals are not a list"}}));
  EXPECT_EQ(
      read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'goals'"),
      std::vector<std::string>{"[{\"id\": \"g\""});
  // One delete takes every goal of that id; an unknown id leaves the stored text as it was, and
  // elements of another shape are listed as stored and never matched.
  const std::string shared = R"([{"id": "g", "description": "a"}, {"id": 7}, {"id": "g"}, "loose"])";
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "goals", shared));
  const std::string goals_row = "SELECT value FROM settings WHERE user_id = 1 AND key = 'goals'";
  EXPECT_EQ(n.call("GET", "/api/goals", tokens.owner).second, (json{{"goals", json::parse(shared)}}));
  for (const char* unknown : {"zzz", "7", "G"}) {
    EXPECT_EQ(n.call("DELETE", std::string("/api/goals/") + unknown, tokens.owner).second,
              (json{{"error", "goal not found"}}))
        << unknown;
    EXPECT_EQ(read_node_column(data / "sivora.db", goals_row), std::vector<std::string>{shared}) << unknown;
  }
  EXPECT_EQ(n.call("DELETE", "/api/goals/g", tokens.owner).second, (json{{"deleted", "g"}}));
  EXPECT_EQ(n.call("GET", "/api/goals", tokens.owner).second,
            (json{{"goals", json::array({json{{"id", 7}}, "loose"})}}));

  // Issues: numbered per account, found by their exact id.
  EXPECT_EQ(n.call("POST", "/api/issues", tokens.owner, json{{"title", ""}}.dump()).second,
            (json{{"error", "title required"}}));
  const json first =
      n.call("POST", "/api/issues", tokens.owner, json{{"title", "fix login"}, {"priority", 2}}.dump())
          .second;
  EXPECT_EQ(first["id"], "QX-1");
  EXPECT_EQ(first["priority"], "medium");
  EXPECT_EQ(first["status"], "todo");
  EXPECT_EQ(n.call("POST", "/api/issues", tokens.owner, json{{"title", "b"}}.dump()).second["id"], "QX-2");
  EXPECT_EQ(n.call("GET", "/api/issues/QX-1", tokens.owner).second["title"], "fix login");
  EXPECT_EQ(n.call("GET", "/api/issues/qx-1", tokens.owner).second, (json{{"error", "not found"}}));
  EXPECT_EQ(n.call("GET", "/api/issues/QX-1", tokens.guest).second, (json{{"error", "not found"}}));
  EXPECT_EQ(n.call("GET", "/api/issues", tokens.guest).second, json::array());
  EXPECT_EQ(n.call("GET", "/api/issues", tokens.owner).second.size(), 2u);
  // Every key of a new issue: absent or mistyped strings read as their defaults, a blank title is
  // kept as sent, both times are Unix seconds.
  const json given = n.call("POST", "/api/issues", tokens.guest,
                            json{{"title", "  "}, {"description", "d"}, {"assignee", "ana"}, {"priority", "high"}}
                                .dump())
                         .second;
  for (json issue : {first, given}) {
    ASSERT_TRUE(issue["created_at"].is_number_integer()) << issue.dump();
    EXPECT_LE(issue["created_at"].get<int64_t>(), issue["updated_at"].get<int64_t>());
    EXPECT_GT(issue["created_at"].get<int64_t>(), 1'600'000'000);
    issue.erase("created_at");
    issue.erase("updated_at");
    const bool own = issue["title"] == "fix login";
    EXPECT_EQ(issue, (json{{"assignee", own ? "" : "ana"},
                           {"description", own ? "" : "d"},
                           {"id", "QX-1"},
                           {"labels", json::array()},
                           {"priority", own ? "medium" : "high"},
                           {"status", "todo"},
                           {"title", own ? "fix login" : "  "}}));
  }
  // Stored elements of another shape are answered unchanged, a numeric id matches no path, and
  // the next id still counts the whole list.
  const json odd = json::array({json{{"id", 7}, {"title", "numbered"}}, "loose"});
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "issues", odd.dump()));
  EXPECT_EQ(n.call("GET", "/api/issues", tokens.owner).second, odd);
  EXPECT_EQ(n.call("GET", "/api/issues/7", tokens.owner).second, (json{{"error", "not found"}}));
  EXPECT_EQ(n.call("POST", "/api/issues", tokens.owner, json{{"title", "c"}}.dump()).second["id"], "QX-3");
  // A stored text that is no list, or does not read as JSON, is neither answered as one nor written over.
  for (const std::string stored : {"{\"not\": \"a list\"}", "[{\"id\": \"QX-1\""}) {
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "issues", stored));
    EXPECT_EQ(n.call("GET", "/api/issues", tokens.owner).second, json::array());
    EXPECT_EQ(n.call("POST", "/api/issues", tokens.owner, json{{"title", "d"}}.dump()).second,
              (json{{"error", "the stored issues are not a list"}}))
        << stored;
    EXPECT_EQ(
        read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'issues'"),
        std::vector<std::string>{stored});
  }

  // The owner's actions: the health check (no model here) and any other name is recorded.
  const json health = n.call("POST", "/api/autonomy/health/run", tokens.owner, "{}").second;
  EXPECT_FALSE(health["health"]["llm_healthy"].get<bool>()) << health;
  EXPECT_NE(health["health"]["issues"][0].get<std::string>().find("No LLM available"), std::string::npos);
  EXPECT_EQ(n.call("POST", "/api/autonomy/halth/run", tokens.owner, "{}").second.value("message", ""),
            "Autonomy action recorded");
  EXPECT_EQ(n.call("POST", "/api/autonomy/health/run", tokens.guest, "{}").first, 403);
  // The devices action lists the saved peers under either name.
  for (const char* action : {"devices", "mesh"}) {
    const json devices = n.call("POST", std::string("/api/autonomy/") + action + "/run", tokens.owner, "{}").second;
    EXPECT_EQ(devices["connected"], true) << devices;
    ASSERT_EQ(devices["devices"].size(), 1u) << devices;
    EXPECT_EQ(devices["devices"][0]["device_id"], "desk-2");
    EXPECT_EQ(devices["devices"][0]["last_seen"], "http://192.0.2.1:18000");
  }
  // The cleanup drops the dismissed notices only, and reports how many.
  for (const char* text : {"first", "second"})
    ASSERT_EQ(n.call("POST", "/api/channels/webhook", tokens.owner, json{{"source", "mail"}, {"text", text}}.dump()).first, 200);
  const json notices = n.call("GET", "/api/notifications", tokens.owner).second;
  ASSERT_EQ(notices.size(), 2u) << notices;
  const std::string dismissed = "/api/notifications/dismiss/" + std::to_string(notices[0]["id"].get<uint64_t>());
  ASSERT_EQ(n.call("POST", dismissed, tokens.owner, "{}").first, 200);
  EXPECT_EQ(n.call("POST", "/api/autonomy/cleanup/run", tokens.owner, "{}").second,
            (json{{"action", "cleanup"}, {"ok", true}, {"removed", 1}}));
  EXPECT_EQ(n.call("POST", "/api/autonomy/cleanup/run", tokens.owner, "{}").second["removed"], 0);
  const json left = n.call("GET", "/api/notifications", tokens.owner).second;
  ASSERT_EQ(left.size(), 1u) << left;
  EXPECT_EQ(left[0]["id"], notices[1]["id"]);
  EXPECT_EQ(n.call("POST", dismissed, tokens.owner, "{}").second.value("error", ""), "notification not found")
      << "the dismissed notice is gone";
}

}  // namespace
}  // namespace sivo::e2e
