// Long-horizon projects through the built binary. A project with phases gets its seed tasks, its
// first episode and a resume packet; a checkpoint moves a task; reading the resume packet runs
// nothing, while the owner's POST runs one evidence gate (a real pytest in the sandbox, which has
// no network) and advances the checklist by one item; the owner's forced tick writes a checkpoint
// episode and its phase evaluator advances the phase whose criteria are met; another account sees
// and changes none of it.
// With the daemon on (its cycle set short), a project the daemon may drive has its current milestone
// queued as an operator job (the lane holds it: the cycles go on and nothing else is queued), the
// attempt is recorded when the job ends, and the phase evaluator advances the phase whose criterion
// is met on disk.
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

// Where the node keeps its missions (the user data folder the harness points beside the data).
fs::path missions_of(const fs::path& data) { return data.parent_path() / "share" / "sivora" / "missions"; }

TEST(AutonomyProjects, SeedsCheckpointsAndOneSandboxedGatePerResumeEachAccountItsOwn) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane operator_lane;
  NodeProcess node(daemon_env(data, port, operator_lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};

  const fs::path app = missions_of(data) / "game" / "app";
  fs::create_directories(app);
  // The test passes only where the node is out of reach: the sandbox gives it no network.
  std::ofstream(app / "test_sandbox.py") << "import socket\nimport pytest\n\n"
                                            "def test_no_network():\n"
                                            "    with pytest.raises(OSError):\n"
                                            "        socket.create_connection(('127.0.0.1', "
                                         << port << "), timeout=2)\n";
  std::ofstream(app / "index.html") << "<p>game</p>";
  const json phases = json::array(
      {{{"id", "build"},
        {"name", "Build"},
        {"acceptance", json::array({"pytest tests pass in " + app.string(), "the page " + (app / "index.html").string()})}},
       {{"id", "ship"}, {"name", "Ship"}, {"acceptance", json::array({"players enjoy it"})}}});
  const auto made = n.call("POST", "/api/autonomy/projects", tokens.owner,
                           json{{"id", "game"}, {"mission", "a small game"}, {"phases", phases}}.dump());
  ASSERT_EQ(made.first, 200);
  ASSERT_TRUE(made.second.value("ok", false)) << made.second;
  EXPECT_EQ(made.second["project"]["current_phase"], "build");

  const json seeded = n.call("GET", "/api/autonomy/projects/game/tasks", tokens.owner).second;
  ASSERT_EQ(seeded["tasks"].size(), 2u) << seeded;
  EXPECT_EQ(seeded["tasks"][0]["title"], "Complete Build");
  const json episodes = n.call("GET", "/api/autonomy/projects/game/episodes", tokens.owner).second;
  ASSERT_EQ(episodes["episodes"].size(), 1u);
  EXPECT_EQ(episodes["episodes"][0]["kind"], "created");

  // Reading the packet runs no gate.
  const json read = n.call("GET", "/api/autonomy/projects/game/resume", tokens.owner).second;
  EXPECT_EQ(read["resume_packet"]["status"], "ready_to_resume") << read;
  EXPECT_EQ(read["resume_harness"]["gate_result"], (json{{"checked", false}}));
  ASSERT_EQ(read["feature_progress_checklist"].size(), 3u);

  // The autonomy status tells each account its own long-horizon work.
  const json mine = n.call("GET", "/api/autonomy/status", tokens.owner).second["long_horizon"];
  EXPECT_EQ(mine["active_project_count"], 2) << "the foundation project and the game";
  const json guests = n.call("GET", "/api/autonomy/status", tokens.guest).second["long_horizon"];
  EXPECT_EQ(guests["active_project"]["id"], "sivo-autonomy-foundation-2") << guests;
  EXPECT_EQ(guests["active_project_count"], 1);

  // Another account sees none of it and changes nothing.
  const json theirs = n.call("GET", "/api/autonomy/projects", tokens.guest).second;
  ASSERT_EQ(theirs["projects"].size(), 1u) << theirs;
  EXPECT_EQ(theirs["projects"][0]["id"], "sivo-autonomy-foundation-2");
  EXPECT_EQ(n.call("GET", "/api/autonomy/projects/game/resume", tokens.guest).second["error"], "project not found");
  EXPECT_EQ(n.call("POST", "/api/autonomy/projects/game/resume", tokens.guest).first, 403);
  EXPECT_EQ(n.call("POST", "/api/autonomy/projects/game/verify-gates", tokens.guest).first, 403);
  EXPECT_FALSE(n.call("POST", "/api/autonomy/projects/game/checkpoint", tokens.guest, json{{"summary", "mine"}}.dump())
                   .second.value("ok", true));
  EXPECT_EQ(n.call("POST", "/api/autonomy/projects", tokens.guest, json{{"id", "game"}, {"mission", "x"}}.dump())
                .second["error"],
            "project id belongs to another account");
  EXPECT_EQ(n.call("GET", "/api/autonomy/projects/game/tasks", tokens.guest).second["tasks"], json::array());

  // A checkpoint moves the task it names.
  const std::string task = seeded["tasks"][1]["id"];
  const json checkpoint = n.call("POST", "/api/autonomy/projects/game/checkpoint", tokens.owner,
                                 json{{"summary", "shipped a build"}, {"task_id", task}, {"status", "done"}}.dump())
                              .second;
  ASSERT_TRUE(checkpoint.value("ok", false)) << checkpoint;
  EXPECT_EQ(checkpoint["updated_task"]["status"], "done");
  const json moved = n.call("GET", "/api/autonomy/projects/game/tasks", tokens.owner).second["tasks"];
  EXPECT_EQ(moved[1]["id"], task);
  EXPECT_EQ(moved[1]["status"], "done");

  // The owner's POST runs the first open item's gate, pytest in the sandbox, and advances one item.
  const auto resumed = n.call("POST", "/api/autonomy/projects/game/resume", tokens.owner);
  ASSERT_EQ(resumed.first, 200);
  const json harness = resumed.second["resume_harness"];
  EXPECT_EQ(harness["gate_result"]["passed"], true) << harness;
  EXPECT_EQ(harness["gate_result"]["detail"], "\xE2\x9C\x93 pytest passed in " + app.string());
  const json checklist = resumed.second["feature_progress_checklist"];
  EXPECT_EQ(checklist[0]["status"], "pass");
  EXPECT_EQ(checklist[1]["status"], "todo") << "one item per call";
  EXPECT_EQ(harness["next_item"]["id"], checklist[1]["id"]);
  const json again = n.call("GET", "/api/autonomy/projects/game/resume", tokens.owner).second;
  EXPECT_EQ(again["feature_progress_checklist"], checklist) << "the verdict is stored, and a read changes nothing";

  const json gates = n.call("POST", "/api/autonomy/projects/game/verify-gates", tokens.owner).second;
  EXPECT_TRUE(gates.value("all_gates_pass", false)) << gates;
  ASSERT_EQ(gates["tasks"].size(), 2u);

  // The owner's forced tick checkpoints the active project and switches the daemon on (the
  // foundation project paused first, so the game is the one active project).
  ASSERT_TRUE(n.call("POST", "/api/autonomy/projects", tokens.owner,
                     json{{"id", "sivo-autonomy-foundation"}, {"name", "Sivo autonomy foundation"}, {"status", "paused"}}
                         .dump())
                  .second.value("ok", false));
  EXPECT_EQ(n.call("POST", "/api/autonomy/projects/tick", tokens.guest).first, 403);
  const json tick = n.call("POST", "/api/autonomy/projects/tick", tokens.owner).second;
  ASSERT_TRUE(tick.value("ok", false)) << tick;
  EXPECT_TRUE(tick["daemon_running"].get<bool>());
  EXPECT_EQ(tick["tick"]["tick_count"], 1);
  EXPECT_EQ(tick["tick"]["project_id"], "game");
  // The phase evaluator that follows finds the phase's criteria met (the page on disk, the tests
  // passing in the sandbox) and moves the project on, once.
  const json journal = n.call("GET", "/api/autonomy/projects/game/episodes", tokens.owner).second["episodes"];
  size_t checkpoints = 0;
  size_t advances = 0;
  for (const auto& e : journal) {
    if (e["kind"] == "daemon_checkpoint" && e["id"] == tick["tick"]["episode_id"]) ++checkpoints;
    if (e["kind"] == "phase_advanced") {
      ++advances;
      EXPECT_EQ(e["data"], (json{{"from", "build"}, {"to", "ship"}}));
    }
  }
  EXPECT_EQ(checkpoints, 1u) << journal;
  EXPECT_EQ(advances, 1u) << journal;
  EXPECT_EQ(n.call("GET", "/api/autonomy/projects/game/resume", tokens.owner).second["current_phase"], "ship");
  EXPECT_EQ(n.call("POST", "/api/daemon/stop", tokens.owner, "{}").first, 200);
}

TEST(AutonomyProjects, TheDaemonQueuesTheMilestoneAndTheEvaluatorAdvancesAPhaseMetOnDisk) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane operator_lane;
  RecordingStandInProvider provider("ok");
  NodeProcess node(daemon_env(data, port, operator_lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  ASSERT_EQ(n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(provider.port(), "sk-p")).first, 200);
  ASSERT_EQ(n.call("PUT", "/api/agents/sivo", tokens.owner, json{{"model", "standin/m1"}}.dump()).first, 200);

  const fs::path site = missions_of(data) / "site";
  fs::create_directories(site);
  const json phases = json::array(
      {{{"id", "page"},
        {"name", "Page"},
        {"acceptance", json::array({(site / "index.html").string() + " contains the text \"Hello\""})}},
       {{"id", "ship"}, {"name", "Ship"}, {"acceptance", json::array({"players enjoy it"})}}});
  ASSERT_TRUE(n.call("POST", "/api/autonomy/projects", tokens.owner,
                     json{{"id", "site"}, {"mission", "a site"}, {"phases", phases}, {"auto_execute", true}}.dump())
                  .second.value("ok", false));
  // Another account's driven project is never worked by the device's daemon.
  ASSERT_TRUE(n.call("POST", "/api/autonomy/projects", tokens.guest,
                     json{{"id", "theirs"}, {"mission", "their site"}, {"auto_execute", true}}.dump())
                  .second.value("ok", false));

  ASSERT_EQ(n.call("PUT", "/api/autonomy/level", tokens.owner, json{{"level", 3}}.dump()).first, 200);
  ASSERT_TRUE(node.wait_for_line("[Closet] Mission 'a site': building milestone 'Page' in " + site.string(), 20s))
      << node.output();
  ASSERT_TRUE(operator_lane.wait_held(30s)) << node.output();
  EXPECT_TRUE(node.wait_for_line("[ZEVOZU] Long-horizon checkpoint: ", 5s)) << node.output();

  // While the run is held, the cycles go on and nothing else is queued.
  const auto last_check = [&] { return n.call("GET", "/api/daemon/status", tokens.owner).second.value("last_check", uint64_t{0}); };
  const uint64_t from = last_check();
  ASSERT_TRUE(wait_until([&] { return last_check() >= from + 2; }, 20s));
  EXPECT_EQ(count_of(node.output(), "[Closet] Mission "), 1u) << node.output();
  EXPECT_EQ(node.output().find("their site"), std::string::npos);

  // The run ends (refused by its lane) with the page on disk: the attempt is recorded and the phase
  // advances without a model's judgement.
  std::ofstream(site / "index.html") << "<h1>Hello</h1>";
  operator_lane.release();
  ASSERT_TRUE(node.wait_for_line("[Closet] Mission 'a site': milestone 'Page' run finished status=failed iters=", 60s))
      << node.output();
  ASSERT_TRUE(node.wait_for_line("[ZEVOZU] Phase `Page` accepted as complete; advancing `a site` to phase `Ship`.", 20s))
      << node.output();
  EXPECT_EQ(count_of(node.output(), "phase-eval 'Page': acceptance objectively MET (verified on disk)"), 1u);
  EXPECT_EQ(n.call("POST", "/api/daemon/stop", tokens.owner, "{}").first, 200);

  const json episodes = n.call("GET", "/api/autonomy/projects/site/episodes", tokens.owner).second["episodes"];
  size_t attempts = 0;
  size_t advanced = 0;
  for (const auto& e : episodes) {
    if (e["kind"] == "milestone_attempt" && e["data"]["phase_id"] == "page") {
      ++attempts;
      EXPECT_EQ(e["data"]["status"], "failed") << e;
      // The run's own words follow the status, never the job's stored result record.
      const std::string summary = e.value("summary", "");
      EXPECT_TRUE(summary.starts_with("Milestone 'Page' attempt (failed): ")) << e;
      EXPECT_EQ(summary.find("{\""), std::string::npos) << e;
      EXPECT_TRUE(e["data"]["files_changed"].is_array()) << e;
    }
    if (e["kind"] == "phase_advanced") ++advanced;
  }
  EXPECT_EQ(attempts, 1u) << episodes;
  EXPECT_EQ(advanced, 1u) << "the phase moved once";
  const json rows = n.call("GET", "/api/autonomy/projects", tokens.owner).second["projects"];
  for (const auto& p : rows)
    if (p["id"] == "site") {
      EXPECT_EQ(p["current_phase"], "ship");
      EXPECT_EQ(p["data"]["milestone_attempts"]["page"], 1);
    }
}

}  // namespace
}  // namespace sivo::e2e
