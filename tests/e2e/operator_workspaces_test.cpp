// The work record of an operator run through the built binary: a run that writes a file is filed
// as its account's workspace, with the run, the file and its folder, which GET /api/workspaces lists
// and GET /api/workspaces/{id} shows; the finished run gives it a readable record on disk. Another
// account sees none of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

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

TEST(OperatorWorkspaces, ARunThatWritesAFileIsListedAsItsAccountsWorkspace) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  const uint16_t port = free_port();
  Lane lane(kModel,
            {Lane::turn({Lane::tool_call(
                 "w1", "write_file",
                 {{"path", (project / "notes.txt").string()}, {"content", "meeting notes\n"}})}),
             Lane::turn({Lane::tool_call("d1", "task_complete",
                                         {{"summary", "notes.txt has the meeting notes."}})})},
            {{"makes", "document"},
             {"interactive", false},
             {"changes_files", true},
             {"needs_tools", true},
             {"how_much", "small"},
             {"answerable_from_the_message_alone", false},
             {"say", "On it."}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_KERNEL_ALL_BUILDS"] = "1";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  EXPECT_EQ(n.call("GET", "/api/workspaces", tokens.owner).second["workspaces"], json::array());

  const json status = run_operator_task(port, tokens.owner, "Put my meeting notes into notes.txt.", kModel,
                                        "ws-notes", project);
  ASSERT_EQ(status.value("status", ""), "done") << status << node.output();

  const json listed = n.call("GET", "/api/workspaces", tokens.owner).second;
  ASSERT_EQ(listed["workspaces"].size(), 1u) << listed;
  const json& summary = listed["workspaces"][0];
  EXPECT_EQ(summary["runs"], 1) << summary;
  EXPECT_GE(summary["files"].get<int>(), 1) << summary;
  const json one =
      n.call("GET", "/api/workspaces/" + std::to_string(summary["id"].get<int64_t>()), tokens.owner).second;
  ASSERT_EQ(one["runs"].size(), 1u) << one;
  EXPECT_FALSE(one["runs"][0].value("session_id", "").empty()) << one;
  EXPECT_EQ(one["runs"][0].value("status", ""), "done") << one;
  bool notes = false;
  for (const auto& file : one["files"])
    if (fs::path(file.value("path", "")).filename() == "notes.txt") notes = file.value("still_there", false);
  EXPECT_TRUE(notes) << "the written file, still on disk: " << one;
  // The finished run gave the workspace a home folder and its readable record there.
  const std::string record = one.value("record_file", "");
  ASSERT_FALSE(record.empty()) << one;
  EXPECT_TRUE(fs::is_regular_file(record)) << record;

  EXPECT_EQ(n.call("GET", "/api/workspaces", tokens.guest).second["workspaces"], json::array())
      << "another account's list holds none of the owner's work";
  EXPECT_EQ(n.call("GET", "/api/workspaces/" + std::to_string(summary["id"].get<int64_t>()), tokens.guest)
                .second.value("error", ""),
            "No workspace with that id.");
}

}  // namespace
}  // namespace sivo::e2e
