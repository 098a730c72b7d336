// The swarm page's background tasks through the built binary: each account creates, lists,
// changes and deletes its own, records a manual run and reads its state; another account's task is
// "task not found", and no credential is answered 401 with nothing changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(SwarmBackgroundTasks, EachAccountKeepsItsOwnTasksAndTheirRunState) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};
  const std::string base = "/api/swarm/tasks/background";

  // What a create refuses, and what it keeps.
  struct Create {
    json body;
    bool stored;
  };
  const Create refused[] = {
      {{{"name", "n"}, {"schedule", 5}, {"cron_expression", "@daily"}, {"task_prompt", "p"}}, false},
      {{{"name", "   "}, {"schedule", "@daily"}, {"task_prompt", "p"}}, false},
      {{{"name", "n"}, {"schedule", "@daily"}}, false},
  };
  for (const auto& c : refused)
    EXPECT_EQ(n.call("POST", base, tokens.owner, c.body.dump()).second,
              (json{{"detail", "name, schedule, and task_prompt are required"}}))
        << c.body;
  const json first =
      n.call("POST", base, tokens.owner,
             json{{"name", "  digest  "}, {"cron_expression", "0 9 * * *"}, {"task_prompt", "sum up"}}.dump())
          .second;
  EXPECT_EQ(first["name"], "digest");
  EXPECT_EQ(first["schedule"], "0 9 * * *");
  EXPECT_EQ(first["cron_expression"], "0 9 * * *");
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["kind"], "task");
  EXPECT_EQ(first["last_run"], nullptr);
  const int64_t digest = first["id"].get<int64_t>();
  std::this_thread::sleep_for(1100ms);  // created_at has whole seconds: the next is newer
  const json second = n.call("POST", "/swarm/tasks/background", tokens.owner,
                             json{{"name", "goal"}, {"schedule", "@goal"}, {"task_prompt", "reach it"},
                                  {"enabled", false}}
                                 .dump())
                          .second;
  EXPECT_EQ(second["enabled"], false);
  EXPECT_EQ(second["goal_mode"], true);
  EXPECT_EQ(second["kind"], "goal");
  const int64_t goal = second["id"].get<int64_t>();
  EXPECT_EQ(read_node_column(data / "sivora.db", "SELECT enabled FROM tasks WHERE id = " + std::to_string(goal)),
            std::vector<std::string>{"0"});
  const json enabled_text = n.call("POST", base, tokens.owner,
                                   json{{"name", "t"}, {"schedule", "@daily"}, {"task_prompt", "p"},
                                        {"enabled", "no"}}
                                       .dump())
                                .second;
  EXPECT_EQ(enabled_text["enabled"], true) << "a text is not a boolean";

  const json listed = n.call("GET", base, tokens.owner).second;
  ASSERT_EQ(listed.size(), 3u) << listed;
  EXPECT_EQ(listed[2]["id"], digest) << "newest first";

  // Changes: an empty body keeps the row; an empty name is stored as given.
  const std::string digest_path = base + "/" + std::to_string(digest);
  const json same = n.call("PUT", digest_path, tokens.owner, "{}").second;
  EXPECT_EQ(same["name"], "digest");
  EXPECT_EQ(same["schedule"], "0 9 * * *");
  const json renamed = n.call("PUT", digest_path, tokens.owner, json{{"name", ""}, {"enabled", false}}.dump()).second;
  EXPECT_EQ(renamed["name"], "");
  EXPECT_EQ(renamed["enabled"], false);
  EXPECT_EQ(renamed["task_prompt"], "sum up");
  EXPECT_EQ(n.call("PUT", base + "/x1", tokens.owner, "{}").first, 400);

  // A manual run is recorded with its state; a task never run has none.
  EXPECT_EQ(n.call("GET", base + "/" + std::to_string(goal) + "/state", tokens.owner).second, json::object());
  EXPECT_EQ(n.call("POST", digest_path + "/run_now", tokens.owner).second,
            (json{{"id", digest}, {"ok", true}, {"status", "started"}}));
  const json state = n.call("GET", digest_path + "/state", tokens.owner).second;
  EXPECT_EQ(state["status"], "done");
  EXPECT_EQ(state["note"], "Manual run recorded");
  EXPECT_EQ(state["task_id"], digest);
  EXPECT_EQ(state["task_prompt"], "sum up");
  EXPECT_GT(state["updated_at"].get<int64_t>(), 0);
  EXPECT_NE(n.call("GET", base, tokens.owner).second[2]["last_run"], nullptr);

  // Another account sees none of it and changes nothing; its own task is its own.
  EXPECT_EQ(n.call("GET", base, tokens.guest).second, json::array());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", digest_path}, {"DELETE", digest_path}, {"POST", digest_path + "/run_now"}})
    EXPECT_EQ(n.call(method, path, tokens.guest, method == "PUT" ? json{{"name", "mine"}}.dump() : "").second,
              (json{{"detail", "task not found"}}))
        << method << " " << path;
  EXPECT_EQ(n.call("GET", digest_path + "/state", tokens.guest).second, json::object());
  const json guest_task =
      n.call("POST", base, tokens.guest, json{{"name", "g"}, {"schedule", "@daily"}, {"task_prompt", "p"}}.dump())
          .second;
  EXPECT_EQ(n.call("GET", base, tokens.guest).second.size(), 1u);
  EXPECT_EQ(n.call("GET", base, tokens.owner).second.size(), 3u) << guest_task;

  // No credential: 401, and nothing changes.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", base}, {"POST", base}, {"DELETE", digest_path}, {"POST", digest_path + "/run_now"}})
    EXPECT_EQ(http_send(port, method, path, {{"Content-Type", "application/json"}},
                        method == "POST" && path == base ? R"({"name":"x","schedule":"@daily","task_prompt":"p"})" : "")
                  ->status,
              401)
        << method << " " << path;
  EXPECT_EQ(n.call("GET", base, tokens.owner).second.size(), 3u);

  // Delete: once; the run state stays.
  EXPECT_EQ(n.call("DELETE", digest_path, tokens.owner).second, (json{{"id", digest}, {"ok", true}}));
  EXPECT_EQ(n.call("DELETE", digest_path, tokens.owner).second, (json{{"detail", "task not found"}}));
  EXPECT_EQ(n.call("GET", digest_path + "/state", tokens.owner).second["note"], "Manual run recorded");
  EXPECT_EQ(n.call("GET", base, tokens.owner).second.size(), 2u);
}

// Removing a model from the device's model servers is the owner's: another account and a caller
// without a credential get the shared sign-in answer.
TEST(SwarmModelDelete, OnlyTheOwnerRemovesAModel) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};
  const json refused{{"error", "Authentication required. Use /auth/login first."}, {"ok", false}};
  for (const char* path : {"/swarm/models/delete", "/api/models/delete"}) {
    EXPECT_EQ(n.call("POST", path, tokens.guest, json{{"name", "qwen3:0.6b"}}.dump()),
              (std::pair<int, json>{401, refused}))
        << path;
    const auto anonymous =
        http_send(port, "POST", path, {{"Content-Type", "application/json"}}, json{{"name", "qwen3:0.6b"}}.dump());
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401) << path;
    EXPECT_EQ(n.call("POST", path, tokens.owner, "{}").second, (json{{"error", "name is required"}}));
  }
  // The owner's removal reaches the device's model servers; the answer says whether any took it.
  const json removed = n.call("POST", "/swarm/models/delete", tokens.owner, json{{"name", "qwen3:0.6b"}}.dump()).second;
  ASSERT_TRUE(removed.contains("ok")) << removed;
  if (removed["ok"].get<bool>()) {
    EXPECT_EQ(removed, (json{{"deleted", "qwen3:0.6b"}, {"ok", true}}));
  } else {
    EXPECT_EQ(removed["error"], "no local model server removed qwen3:0.6b") << removed;
  }
}

}  // namespace
}  // namespace sivo::e2e
