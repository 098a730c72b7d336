// Skill aging and goal upkeep through the built node: once the owner's daemon runs with a model
// that answers (a stand-in provider as the device's main model) its cycle ages the skills nobody
// used for long, with the pass's interval set short: 40 days unused is stale, 100 days archived, a
// recent or never-used skill stays. The same cycle cancels the owner's goal that made no progress
// in the two days since it was made, and only reports the one that moved and the one made now.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

void run_sql(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string stored_goal(const std::string& id, const std::string& description, int progress) {
  return json{{"id", id},
              {"description", description},
              {"status", "active"},
              {"priority", 3},
              {"created_at", "0"},
              {"deadline", nullptr},
              {"sub_goals", json::array()},
              {"progress_pct", progress},
              {"attempts", 0},
              {"max_attempts", 5},
              {"last_error", nullptr},
              {"result", nullptr},
              {"level", "personal"},
              {"owner", nullptr}}
      .dump();
}

TEST(SkillLifecycle, TheDaemonAgesSkillsNobodyUsedForLongAndCancelsStalledGoals) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  RecordingStandInProvider provider("ok");
  NodeProcess node(headless_node_env(data, port, free_port(),
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(free_port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_DAEMON_CYCLE_MS", "300"},
                                      {"SIVO_DAEMON_JITTER_MS", "0"},
                                      {"SIVO_HEARTBEAT_STAGGER_MS", "0"},
                                      {"SIVO_SKILL_LIFECYCLE_SECS", "1"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  ASSERT_EQ(n.call("GET", "/api/skills", tokens.owner).first, 200) << "the skill tables are made";
  run_sql(data / "sivora.db",
          "INSERT INTO skill_usage_stats (id, last_used_at, lifecycle_state) VALUES "
          "('forty', datetime('now', '-40 days'), 'active'), ('hundred', datetime('now', '-100 days'), "
          "'active'), "
          "('recent', datetime('now', '-1 days'), 'active'), ('never', NULL, 'active')");

  const int64_t two_days_ago_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() -
                                  2 * 86400 * 1000;
  ASSERT_EQ(n.call("POST", "/api/goals", tokens.owner, json{{"description", "fresh"}}.dump()).first, 200);
  const std::string old_id = "goal_" + std::to_string(two_days_ago_ms);
  run_sql(data / "sivora.db", "UPDATE settings SET value = '[" + stored_goal(old_id, "stalled", 0) + "," +
                                  stored_goal(old_id + "1", "moving", 5) + "," +
                                  "' || substr(value, 2) WHERE user_id = 1 AND key = 'goals'");

  ASSERT_EQ(n.call("PUT", "/api/autonomy/level", tokens.owner, json{{"level", 5}}.dump()).first, 200);
  ASSERT_EQ(
      n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(provider.port(), "sk-aging"))
          .first,
      200);
  ASSERT_EQ(n.call("PUT", "/api/agents/sivo", tokens.owner, json{{"model", "standin/m1"}}.dump())
                .second.value("model", ""),
            "standin/m1");
  ASSERT_TRUE(node.wait_for_line("[SkillLifecycle] transitions: 1 marked stale, 1 archived", 30s))
      << node.output();
  const auto states = read_node_column(data / "sivora.db",
                                       "SELECT id || '=' || lifecycle_state FROM skill_usage_stats "
                                       "WHERE id IN ('forty', 'hundred', 'recent', 'never') ORDER BY id");
  EXPECT_EQ(states,
            (std::vector<std::string>{"forty=stale", "hundred=archived", "never=active", "recent=active"}));
  EXPECT_FALSE(
      read_node_column(data / "sivora.db",
                       "SELECT value FROM settings WHERE key = 'last_skill_lifecycle_run' AND user_id = 1")
          .empty());

  ASSERT_TRUE(node.wait_for_line("[Autonomy] Auto-cancelled stale goal: stalled", 30s)) << node.output();
  EXPECT_TRUE(node.wait_for_line("[Autonomy] Active goal: moving (5%)", 5s)) << node.output();
  EXPECT_TRUE(node.wait_for_line("[Autonomy] Active goal: fresh (0%)", 5s)) << node.output();
  const json goals = n.call("GET", "/api/goals", tokens.owner).second["goals"];
  ASSERT_EQ(goals.size(), 3u) << goals;
  EXPECT_EQ(goals[0]["description"], "stalled");
  EXPECT_EQ(goals[0]["status"], "cancelled");
  EXPECT_EQ(goals[0]["last_error"], "Auto-cancelled: no progress after 24h");
  EXPECT_EQ(goals[1]["status"], "active");
  EXPECT_EQ(goals[2]["description"], "fresh");
  EXPECT_EQ(goals[2]["status"], "active");
}

}  // namespace
}  // namespace sivo::e2e
