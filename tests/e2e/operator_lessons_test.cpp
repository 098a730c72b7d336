// What a run leaves in the learning store, through the built binary: a run that fails keeps a
// lesson naming the tools it called and the class of each failure (never the failure's own words),
// and debits the lesson of an earlier run it was given. A stored entry the node cannot read is set
// aside in its own row, and every other lesson is kept through the run's save. The procedural
// insight the build's failure memory and the run's end both give is kept once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kTask =
    "Write a Python command-line program wordcount.py that counts the words of its arguments.";

json program_read() {
  return {{"makes", "program"},           {"interactive", false},
          {"changes_files", true},        {"needs_tools", true},
          {"how_much", "small"},          {"answerable_from_the_message_alone", false},
          {"say", "I wrote the program."}};
}

// A lesson an earlier run of the task left: a proven success, so the next run of the task is given it.
json earlier_lesson() {
  return {{"task_description", kTask},
          {"outcome", "success"},
          {"tools_used", json::array({"write_file"})},
          {"errors_encountered", json::array()},
          {"duration_ms", 4000},
          {"learned_pattern",
           "For 'Write a Python command-line program wordcount.py that counts' tasks, use "
           "tool chain: write_file (1 calls)"},
          {"timestamp", "1700000000"},
          {"tool_count", 1},
          {"id", "sl_1700000000_0"}};
}

// An entry no reader accepts (a negative count), beside the good one.
const json kBadEntry = {{"task_description", "an old task"}, {"outcome", "success"}, {"wins", -2}};

json store_of(const fs::path& data, const std::string& key = "learning_store_v2") {
  const auto rows = read_node_column(data / "sivora.db",
                                     "SELECT value FROM settings WHERE user_id = 1 AND key = '" + key + "'");
  if (rows.empty()) return json();
  return json::parse(rows[0], nullptr, false);
}

json entry_with_id(const json& store, const std::string& id) {
  for (const auto& e : store["learnings"])
    if (e.value("id", "") == id) return e;
  return json();
}

json entry_with_outcome(const json& store, const std::string& outcome, const std::string& id_other_than) {
  for (const auto& e : store["learnings"])
    if (e.value("outcome", "") == outcome && e.value("id", "") != id_other_than) return e;
  return json();
}

struct LessonNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path project = work.path() / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  std::string owner;
  size_t seeded = 0;  // the lessons the store held readably before the run

  LessonNode(std::vector<json> turns, const std::map<std::string, std::string>& extra_env = {})
      : lane(kModel, std::move(turns), program_read()) {
    fs::create_directories(project);
    lane.set_context_size(32768);
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_KERNEL_ALL_BUILDS"] = "1";
    env["SIVO_PYTHON"] = "/usr/bin/python3";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [name, value] : extra_env) env[name] = value;
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }

  // The owner's store as an earlier run left it, with one entry the node cannot read.
  void seed_store() {
    const json store = {{"learnings", json::array({earlier_lesson(), kBadEntry})}, {"max_entries", 500}};
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "learning_store_v2", store.dump()));
    seeded = 1;  // the bad entry is not read
  }

  json run(const std::string& task = kTask) {
    const OperatorNode n{port};
    const json body{
        {"task", task}, {"model", kModel}, {"session_id", "lessons"}, {"project_dir", project.string()}};
    const auto queued = n.call("POST", "/api/operator", owner, body.dump());
    EXPECT_EQ(queued.first, 200) << queued.second;
    json status;
    wait_until(
        [&] {
          status = n.call("GET", "/api/operator/status?session_id=lessons", owner).second;
          const std::string s = status.is_object() ? status.value("status", "") : "";
          return !s.empty() && s != "running" && s != "started" && s != "queued";
        },
        120s);
    // The lesson is saved as the run closes: wait for the store to change.
    wait_until([&] { return store_of(data)["learnings"].size() > seeded; }, 20s);
    return status;
  }

  // The unread row keeps the bad entry, and the good lesson is still in the store.
  void expect_nothing_lost(const json& store) {
    EXPECT_TRUE(entry_with_id(store, "sl_1700000000_0").is_object()) << store;
    for (const auto& e : store["learnings"])
      EXPECT_NE(e.value("task_description", ""), "an old task") << store;
    const json unread = store_of(data, "learning_store_v2_unread");
    ASSERT_TRUE(unread.is_array()) << node->output();
    ASSERT_EQ(unread.size(), 1u) << unread;
    EXPECT_EQ(json::parse(unread[0].get<std::string>()), kBadEntry);
  }
};

// The model writes a draft of the program (not yet the file asked for, so nothing finished can
// lift the run), runs a tool that is not installed, then a command that fails on a time-out naming
// a token; from then on the provider refuses the run, which ends in error.
TEST(OperatorLessons, AFailedRunKeepsItsToolsAndErrorClassesDebitsTheLessonItWasGivenAndLosesNoOtherLesson) {
  LessonNode n({Lane::turn({Lane::tool_call(
                    "w", "write_file",
                    {{"path", "wordcount_draft.py"}, {"content", "import sys\nprint(len(sys.argv) - 1)\n"}})}),
                Lane::turn({Lane::tool_call("a", "bash", {{"command", "wordcount-helper-xyz --count a b"}})}),
                Lane::turn({Lane::tool_call(
                    "b", "bash",
                    {{"command",
                      "python3 -c \"import sys; sys.exit('upstream timed out: fetch failed for "
                      "token=abc123secret')\""}})})});
  n.lane.refuse_turns_from(3, 401);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.seed_store();
  (void)n.run();
  ASSERT_FALSE(n.lane.completions_containing("<prior_experience>").empty()) << "the run was given the lesson";

  const json store = store_of(n.data);
  ASSERT_TRUE(store.is_object()) << n.node->output();
  const json given = entry_with_id(store, "sl_1700000000_0");
  ASSERT_TRUE(given.is_object()) << store;
  EXPECT_EQ(given["losses"], 1) << given;
  EXPECT_EQ(given["wins"], 0) << given;
  ASSERT_EQ(given["credits"].size(), 1u) << given;
  EXPECT_EQ(given["credits"][0]["kind"], "loss");

  const json own = entry_with_outcome(store, "failure", "sl_1700000000_0");
  ASSERT_TRUE(own.is_object()) << store << n.node->output();
  EXPECT_EQ(own["tools_used"], json::array({"write_file", "bash", "bash"})) << own << n.node->output();
  EXPECT_EQ(own["tool_count"], 2) << own;
  EXPECT_EQ(own["errors_encountered"], json::array({"bash: not found", "bash: timeout"})) << own;
  EXPECT_EQ(own["failure_mode"], "network") << own;
  EXPECT_EQ(
      own["learned_pattern"],
      "[network] Avoid: 'Write a Python command-line program wordcount.py that counts' fails when: bash: "
      "not found (+1 more errors) \u2014 try different approach.")
      << own;
  // Only the classes are kept: no word of the commands' own output.
  EXPECT_EQ(own.dump().find("abc123secret"), std::string::npos) << own;
  EXPECT_EQ(own.dump().find("wordcount-helper-xyz"), std::string::npos) << own;
  EXPECT_EQ(own["duration_ms"].get<uint64_t>() % 1000, 0u) << own;
  n.expect_nothing_lost(store);

  // The run's procedural insight is a lesson of the owner's operator.
  const auto insights =
      read_node_column(n.data / "sivora.db",
                       "SELECT type FROM memory WHERE agent_id = 'operator' AND user_id = 1 AND "
                       "value LIKE 'Operator insight [failure]%'");
  ASSERT_FALSE(insights.empty()) << n.node->output();
  for (const auto& type : insights) EXPECT_EQ(type, "lessons");

  // The build's memory of its failure and the run's end give the same insight: it is one entry,
  // the run's end's evidence in place of the failure step's, which the entry's history keeps.
  const auto kept =
      read_node_column(n.data / "sivora.db",
                       "SELECT value FROM memory WHERE agent_id = 'operator' AND user_id = 1 AND "
                       "value LIKE 'Operator insight [%'");
  ASSERT_EQ(kept.size(), 1u) << n.node->output();
  EXPECT_NE(kept[0].find("When verification fails"), std::string::npos) << kept[0];
  EXPECT_NE(kept[0].find("tools=write_file -> bash, files="), std::string::npos) << kept[0];
  const auto earlier =
      read_node_column(n.data / "sivora.db",
                       "SELECT old_value FROM memory_history WHERE agent_id = 'operator' AND "
                       "user_id = 1 AND old_value LIKE 'Operator insight [failure]%'");
  ASSERT_EQ(earlier.size(), 1u) << n.node->output();
  EXPECT_NE(earlier[0].find("When verification fails"), std::string::npos) << earlier[0];
  EXPECT_NE(earlier[0].find("tools=no tools, files=no files"), std::string::npos) << earlier[0];
}

// A finished build's outcome memory and the run's end give the same insight: one "solutions" entry
// with the run's end's evidence, the build's own line kept in its history, beside the build's
// successful pattern.
TEST(OperatorLessons, AFinishedRunsInsightIsKeptOnceAsASolution) {
  const std::string task = "Create notes.txt with my meeting notes.";
  LessonNode n(std::vector<json>{Lane::turn({Lane::tool_call("w", "write_file",
                                            {{"path", "notes.txt"}, {"content", "meeting notes: ship on Friday\n"}})}),
                Lane::turn({Lane::tool_call("d", "task_complete", {{"summary", "Wrote the meeting notes."}})})});
  n.lane.set_decision_value("makes", "document");
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run(task);
  ASSERT_EQ(status.value("status", ""), "done") << status << n.node->output();
  const fs::path db = n.data / "sivora.db";
  const auto kept = read_node_column(db,
                                     "SELECT type || '|' || value FROM memory WHERE agent_id = 'operator' AND "
                                     "user_id = 1 AND value LIKE 'Operator insight [%'");
  ASSERT_EQ(kept.size(), 1u) << n.node->output();
  EXPECT_TRUE(kept[0].starts_with("solutions|Operator insight [success] for '" + task + "': Reuse the verified"))
      << kept[0];
  EXPECT_NE(kept[0].find("tools=write_file"), std::string::npos) << kept[0];
  const auto earlier = read_node_column(db,
                                        "SELECT old_value FROM memory_history WHERE agent_id = 'operator' AND "
                                        "user_id = 1 AND old_value LIKE 'Operator insight [success]%'");
  ASSERT_EQ(earlier.size(), 1u) << n.node->output();
  EXPECT_NE(earlier[0].find("Reuse the verified"), std::string::npos) << earlier[0];
  EXPECT_FALSE(read_node_column(db,
                                "SELECT value FROM memory WHERE agent_id = 'operator' AND user_id = 1 AND value "
                                "LIKE 'Successful operator pattern for ''" + task + "''%'")
                   .empty())
      << n.node->output();
}

}  // namespace
}  // namespace sivo::e2e
