// A page whose request needs a server starts from the vetted Express scaffold, through the built
// binary: before the model's first turn the node writes package.json and a server.js with a stub
// for each route the request names beside the page, and the first request tells the model so.
// The test holds that turn, reads the files the node wrote, and stops the run.
#include <gtest/gtest.h>

#include <filesystem>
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
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kScaffoldModel = "scripted-operator.gguf";

TEST(OperatorRoad, APageThatNeedsAServerStartsFromTheSeededScaffoldWithTheRoutesItNames) {
  const json read = {{"makes", "web_page"},
                     {"interactive", true},
                     {"changes_files", true},
                     {"needs_tools", true},
                     {"needs_a_server", true},
                     {"how_much", "small"},
                     {"answerable_from_the_message_alone", false},
                     {"say", "I made the notes board."}};
  ScriptedOperatorLane lane(kScaffoldModel, {}, read);
  lane.hold_turn(0);
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task",
                                   "make a notes board index.html with a small node backend that serves GET "
                                   "/api/notes and POST /api/notes"},
                                  {"model", kScaffoldModel}}
                                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  ASSERT_TRUE(lane.wait_turn_held(60s)) << node.output();

  const std::vector<json> turns = lane.completions();
  ASSERT_FALSE(turns.empty()) << node.output();
  const std::string goal = turns[0]["messages"][1]["content"].get<std::string>();
  EXPECT_NE(
      goal.find("NOTE: server.js ALREADY EXISTS in this folder with the exact route stubs the task asks "
                "for (GET /api/notes, POST /api/notes), plus package.json."),
      std::string::npos)
      << goal;
  EXPECT_TRUE(
      node.wait_for_line("[agent_kernel] seeded Express scaffold (server.js + package.json), "
                         "instantiated from task: routes=2 resource=",
                         1s))
      << node.output();

  // The files are on disk beside the page the run builds.
  std::vector<fs::path> servers;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work.path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "server.js" && it->path().string().find("node_modules") == std::string::npos)
      servers.push_back(it->path());
  ASSERT_EQ(servers.size(), 1u) << node.output();
  const std::string server = read_file_bytes(servers[0]);
  EXPECT_NE(
      server.find("app.get('/api/notes', (req, res) => {\n  // TODO: implement exactly what the task asks "
                  "for GET /api/notes\n  res.status(501).send('not implemented yet');\n});\n"),
      std::string::npos)
      << server;
  EXPECT_NE(server.find("app.post('/api/notes', (req, res) => {"), std::string::npos) << server;
  const json package =
      json::parse(read_file_bytes(servers[0].parent_path() / "package.json"), nullptr, false);
  EXPECT_EQ(package["dependencies"]["express"], "^4.18.2") << package;
  EXPECT_EQ(package["scripts"]["start"], "node server.js");

  const std::string task_id =
      n.call("GET", "/api/operator/status?job=" + std::to_string(queued.second["job_id"].get<uint64_t>()),
             tokens.owner)
          .second.value("task_id", "");
  n.call("POST", "/api/operator/cancel?expected_task_id=" + task_id, tokens.owner);
  lane.release_turn();
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 120s);
  EXPECT_TRUE(ended) << done.dump();
}

}  // namespace
}  // namespace sivo::e2e
