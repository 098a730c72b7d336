// A run's final status through the built binary, with the scripted lane as its model: a run whose
// model fails after a command that left the person's notes.txt as it was is not lifted to "done"
// by that file (it was there before the run, unchanged), and a request that only looks at a file
// ends "done" with no file listed, never failed for making none.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

json read_of(const std::string& makes, bool changes_files) {
  return {{"makes", makes},
          {"interactive", false},
          {"changes_files", changes_files},
          {"needs_tools", true},
          {"how_much", "small"},
          {"answerable_from_the_message_alone", false},
          {"say", "On it."}};
}

// A node whose lane plays the turns made for the run's project folder.
struct StatusNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path project = work.path() / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  StatusNode(const std::function<std::vector<json>(const fs::path& project)>& turns, json read,
             const std::function<void(const fs::path& project)>& before_start = {})
      : lane(kModel, turns(work.path() / "project"), std::move(read)) {
    fs::create_directories(project);
    if (before_start) before_start(project);
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_KERNEL_ALL_BUILDS"] = "1";
    env["SIVO_PYTHON"] = "/usr/bin/python3";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }

  json run(const std::string& task) { return run_operator_task(port, owner, task, kModel, "final-status", project); }
};

// The model runs an in-place edit that matches nothing (the file is rewritten as it was, and the
// command counts as writing it), then the lane fails: the run's error is not turned into "done"
// by a file that was there before it; the floor says why it is only "partial".
TEST(OperatorFinalStatus, AnErrorRunWhoseNamedFilePredatesItIsNotLiftedToDone) {
  constexpr const char* kOld = "old notes from last week\n";
  StatusNode n(
      [](const fs::path& project) {
        return std::vector<json>{Lane::turn({Lane::tool_call(
            "b1", "bash",
            {{"command", "sed -i 's/zzz-nothing-matches/x/' " + (project / "notes.txt").string()}})})};
      },
      read_of("document", true), [&](const fs::path& project) { std::ofstream(project / "notes.txt") << kOld; });
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.lane.refuse_turns_from(1, 400);
  const json status = n.run("Write my meeting summary into notes.txt, replacing what is there.");
  EXPECT_NE(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_EQ(read_file_bytes(n.project / "notes.txt"), kOld);
  EXPECT_NE(n.node->output().find("[Operator] verified-artifact terminal floor: error -> partial (notes.txt not "
                                  "written by this run)"),
            std::string::npos)
      << n.node->output();
  EXPECT_EQ(status.value("status", ""), "partial") << status;
}

// A request that only looks at a file is answered "done" with no file listed: making no file is
// what it asked for.
TEST(OperatorFinalStatus, AReadOnlyLookIsDoneWithNoFileListed) {
  StatusNode n(
      [](const fs::path& project) {
        return std::vector<json>{
            Lane::turn({Lane::tool_call("r1", "read_file", {{"path", (project / "notes.txt").string()}})}),
            Lane::turn({Lane::tool_call("d1", "task_complete",
                                        {{"summary", "notes.txt holds one line: old notes from last week."}})})};
      },
      read_of("words", false),
      [](const fs::path& project) { std::ofstream(project / "notes.txt") << "old notes from last week\n"; });
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run("Tell me what is in notes.txt, do not change it.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_TRUE(status.value("files_changed", json::array()).empty()) << status;
  EXPECT_EQ(read_file_bytes(n.project / "notes.txt"), "old notes from last week\n");
}

}  // namespace
}  // namespace sivo::e2e
