// Agents through the built binary, with the tiny model on the real main lane: the owner creates and
// changes an agent and hands it tasks; a direct task is answered by the device's model, an operator
// task becomes an operator job (its lane a stand-in that holds the run, then refuses it), and after
// each run the agent is idle again with the run counted. Two assignments in the same second get
// two runs. Another account changes nothing and sees only its own agents.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// An OpenAI-wire provider that answers every chat request with one whole reply (streamed when the
// request asks for a stream) and keeps the bodies it was sent.
class AnsweringProvider {
 public:
  AnsweringProvider()
      : server_([this](const testing::StubRequest& r, testing::StubConnection& c) {
          {
            std::lock_guard lock(mutex_);
            bodies_.push_back(r.body);
          }
          const json body = json::parse(r.body, nullptr, false);
          if (body.is_object() && body.value("stream", false)) {
            c.send_head(200, "text/event-stream");
            c.send("data: " + json{{"choices", {{{"delta", {{"content", "Remote reply."}}}}}}}.dump() +
                   "\n\n");
            c.send("data: [DONE]\n\n");
            return;
          }
          c.send_response(200, "application/json",
                          json{{"choices",
                                {{{"message", {{"role", "assistant"}, {"content", "Remote reply."}}},
                                  {"finish_reason", "stop"}}}}}
                              .dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  testing::StubHttpServer server_;  // last: it stops before the members its handler uses
};

json runs_of(const OperatorNode& n, const std::string& token) {
  return n.call("GET", "/api/agents/writer/runs", token).second.value("runs", json::array());
}

TEST(AgentsLive, AssignedTasksRunDirectOrThroughTheOperatorAndLeaveTheAgentIdle) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  HeldLane operator_lane;
  NodeProcess node(headless_node_env(data, port, lane,
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(operator_lane.port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_PROFILE_DIR", (data.parent_path() / "home").string()},
                                      {"SIVO_LLAMA_SERVER_BIN",
                                       one_thread_engine(data.parent_path(), short_replies()).string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};
  const auto switched =
      n.call("POST", "/api/models/switch", tokens.owner, R"({"model_name":"tiny-llama.gguf","load":true})");
  ASSERT_EQ(switched.first, 200) << switched.second;
  ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port, lane); }, 200s)) << node.output();

  const auto made =
      n.call("POST", "/api/agents", tokens.owner, json{{"name", "Writer"}, {"role", "writer"}}.dump());
  ASSERT_EQ(made.second.value("id", ""), "writer") << made.second;
  EXPECT_EQ(made.second["status"], "idle");
  EXPECT_EQ(
      n.call("POST", "/api/agents", tokens.owner, json{{"name", "Writer"}}.dump()).second.value("error", ""),
      "agent already exists");

  // Another account: refused by the routes' rule, and nothing of the owner's agent changes.
  EXPECT_EQ(n.call("PUT", "/api/agents/writer", tokens.guest, json{{"description", "taken"}}.dump()).first,
            403);
  EXPECT_EQ(n.call("POST", "/api/agents/writer/assign", tokens.guest, json{{"task", "x"}}.dump()).first, 403);
  EXPECT_EQ(n.call("DELETE", "/api/agents/writer", tokens.guest).first, 403);
  for (const auto& agent : n.call("GET", "/api/agents", tokens.guest).second)
    EXPECT_NE(agent.value("id", ""), "writer") << "another account's list is its own";

  const auto changed = n.call("PUT", "/api/agents/writer", tokens.owner,
                              json{{"description", "drafts short notes"}, {"timeout_sec", 60}}.dump());
  EXPECT_EQ(changed.second.value("description", ""), "drafts short notes") << changed.second;
  EXPECT_EQ(changed.second.value("timeout_sec", 0), 60);
  EXPECT_EQ(n.call("POST", "/api/agents/writer/assign", tokens.owner, json{{"task", ""}}.dump()).second,
            (json{{"error", "task required"}}));
  EXPECT_EQ(n.call("POST", "/api/agents/nobody/assign", tokens.owner, json{{"task", "x"}}.dump()).second,
            (json{{"error", "agent not found"}, {"id", "nobody"}}));

  // A file for the agent's workspace keeps only its last name component.
  const auto filed = n.call("POST", "/api/agents/writer/workspace", tokens.owner,
                            json{{"filename", "../../up/notes.txt"}, {"content", "hi"}}.dump());
  EXPECT_EQ(filed.second.value("file", ""), "notes.txt") << filed.second;
  EXPECT_EQ(read_file_bytes(data / "agents" / "writer" / "workspace" / "notes.txt"), "hi");
  EXPECT_FALSE(fs::exists(data / "agents" / "up"));
  EXPECT_EQ(
      n.call("POST", "/api/agents/writer/workspace", tokens.owner, json{{"filename", "/"}}.dump()).second,
      (json{{"error", "invalid filename"}}));
  EXPECT_EQ(
      n.call("POST", "/api/agents/writer/workspace", tokens.owner, json{{"content", "x"}}.dump()).second,
      (json{{"error", "filename required"}}));
  EXPECT_EQ(
      n.call("POST", "/api/agents/writer/workspace", tokens.guest, json{{"filename", "a"}}.dump()).first,
      403);

  // Two direct tasks at once: two runs, each answered by the device's model.
  std::set<std::string> ids;
  for (const char* task : {"Write one line about rain.", "Write one line about snow."}) {
    const auto assigned = n.call("POST", "/api/agents/writer/assign", tokens.owner,
                                 json{{"task", task}, {"mode", "answer"}}.dump());
    ASSERT_EQ(assigned.second.value("status", ""), "running") << assigned.second;
    ids.insert(assigned.second.value("run_id", ""));
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(n.call("GET", "/api/agents/writer", tokens.owner).second["status"], "running");
  json runs;
  ASSERT_TRUE(wait_until(
      [&] {
        runs = runs_of(n, tokens.owner);
        return runs.size() == 2 && runs[0]["status"] != "running" && runs[1]["status"] != "running";
      },
      120s))
      << runs << node.output();
  for (const auto& run : runs) {
    EXPECT_EQ(run["status"], "done") << run;
    EXPECT_FALSE(run["output_summary"].get<std::string>().empty()) << run;
    EXPECT_EQ(run["model"], "the model on this device");
  }
  json detail = n.call("GET", "/api/agents/writer", tokens.owner).second;
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["budget"]["total_runs"], 2);
  EXPECT_EQ(detail["runs"].size(), 2u);

  // An agent set to a provider's model runs its job there (nothing weighs it with the router off);
  // a requested model is the one that runs.
  AnsweringProvider provider;
  ASSERT_EQ(
      n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(provider.port(), "sk-agents"))
          .first,
      200);
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "agent_model_router", std::string(" OFF ")));
  ASSERT_EQ(
      n.call("POST", "/api/agents", tokens.owner, json{{"name", "Scout"}, {"model", "standin/m1"}}.dump())
          .second.value("id", ""),
      "scout");
  ASSERT_EQ(n.call("POST", "/api/agents/scout/assign", tokens.owner,
                   json{{"task", "Name one colour."}, {"mode", "answer"}}.dump())
                .second.value("status", ""),
            "running");
  json scout;
  ASSERT_TRUE(wait_until(
      [&] {
        scout = n.call("GET", "/api/agents/scout/runs", tokens.owner).second.value("runs", json::array());
        return scout.size() == 1 && scout[0]["status"] != "running";
      },
      60s))
      << scout << node.output();
  EXPECT_EQ(scout[0]["status"], "done") << scout;
  EXPECT_EQ(scout[0]["output_summary"], "Remote reply.");
  EXPECT_EQ(scout[0]["model"], "standin/m1");
  EXPECT_EQ(scout[0]["model_reason"],
            "nothing judged this job, so it goes to the model this agent is set to");
  ASSERT_EQ(provider.bodies().size(), 1u);
  EXPECT_NE(provider.bodies()[0].find("Name one colour."), std::string::npos);
  ASSERT_EQ(n.call("POST", "/api/agents/writer/assign", tokens.owner,
                   json{{"task", "Name one fruit."}, {"mode", "answer"}, {"model", "standin/m1"}}.dump())
                .second.value("status", ""),
            "running");
  ASSERT_TRUE(wait_until(
      [&] {
        return runs_of(n, tokens.owner).size() == 3 && runs_of(n, tokens.owner)[2]["status"] != "running";
      },
      60s))
      << node.output();
  EXPECT_EQ(runs_of(n, tokens.owner)[2]["model_reason"], "it was picked for this job");
  EXPECT_EQ(provider.bodies().size(), 2u);

  // An operator task: a job on the operator's queue, held on its lane until the test lets go.
  const auto by_operator = n.call("POST", "/api/agents/writer/assign", tokens.owner,
                                  json{{"task", kPageTask}, {"mode", " Build "}}.dump());
  ASSERT_EQ(by_operator.second.value("status", ""), "running") << by_operator.second;
  ASSERT_TRUE(operator_lane.wait_held(60s)) << node.output();
  EXPECT_EQ(runs_of(n, tokens.owner)[3]["status"], "running");
  operator_lane.release();
  ASSERT_TRUE(wait_until([&] { return runs_of(n, tokens.owner)[3]["status"] != "running"; }, 120s))
      << node.output();
  const json last = runs_of(n, tokens.owner)[3];
  EXPECT_EQ(last["status"], "error") << last;
  // The run's own closing words say why it failed (the held lane refused its start).
  EXPECT_TRUE(last["output_summary"].get<std::string>().starts_with("could not start:")) << last;
  detail = n.call("GET", "/api/agents/writer", tokens.owner).second;
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["budget"]["total_runs"], 4);
}

// The commitment reader on the tiny decision lane: a saved assistant message waits in the queue
// while no lane answers, and is read once the decision lane runs (the first chat turn starts it; its
// grammar makes the reply the schema's JSON).
TEST(CommitmentReaderLive, AQueuedMessageWaitsForALaneAndIsReadOnceOneAnswers) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const fs::path db_file = data / "sivora.db";
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  NodeProcess node(
      headless_node_env(
          data, port, lane,
          {{"SIVO_DECISION_LANE", "1"},
           {"SIVO_DECISION_GGUF", lanes::lane_assets::tiny_model_for_tests().string()},
           {"SIVO_DECISION_LANE_PORT", std::to_string(lanes::test_ports::quiet_free_port())},
           {"SIVO_TAGGER_PORT", std::to_string(free_port())},
           {"SIVO_COMMITMENT_READ_PERIOD_MS", "200"},
           {"SIVO_LLAMA_SERVER_BIN", one_thread_engine(data.parent_path(), short_replies()).string()}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const auto made =
      post_json_with_local_key(port, key, "/api/conversations", json{{"title", "plans"}}.dump());
  ASSERT_TRUE(made && made->status == 200);
  const int64_t conversation = json::parse(made->body)["id"];
  const auto saved = post_json_with_local_key(
      port, key, "/api/conversations/" + std::to_string(conversation) + "/messages",
      json{{"role", "assistant"}, {"content", "I will send you the finished report tomorrow morning."}}
          .dump());
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());
  const auto queued = [&] { return read_node_column(db_file, "SELECT COUNT(*) FROM commitment_reads"); };
  EXPECT_EQ(queued(), std::vector<std::string>{"1"});

  // No lane runs: the reads the reader tries find none, and the message stays queued.
  const size_t unanswered = count_of(node.output(), "[SemanticLane] no lane could answer");
  ASSERT_TRUE(wait_until(
      [&] { return count_of(node.output(), "[SemanticLane] no lane could answer") >= unanswered + 2; }, 30s))
      << node.output();
  EXPECT_EQ(queued(), std::vector<std::string>{"1"});

  // A chat turn's pre-think read starts the decision lane.
  auto signed_in = http_get(port, "/auth/auto?key=" + key);
  ASSERT_TRUE(signed_in.has_value());
  const std::string token = json::parse(signed_in->body).value("access_token", "");
  auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + token);
  ASSERT_EQ(opened.status, 101) << opened.error;
  ASSERT_TRUE(opened.client->send_json(
      {{"text", "Thanks, see you then"}, {"cid", conversation}, {"client_message_id", "reader-1"}}));
  ASSERT_TRUE(node.wait_for_line("[DecisionLane] up on port", 120s)) << node.output();
  ASSERT_TRUE(wait_until([&] { return queued() == std::vector<std::string>{"0"}; }, 120s)) << node.output();
  // What the tiny lane's reply said is recorded as it said it (its random text usually runs into
  // the reply's token cap before the object closes, which records nothing): any promise row or work
  // note belongs to the conversation's account.
  const auto promises =
      read_node_column(db_file, "SELECT user_id || ':' || conversation_id FROM commitments");
  const auto notes =
      read_node_column(db_file, "SELECT user_id || ':' || conversation_id FROM conversation_worklog");
  for (const auto& row : promises) EXPECT_EQ(row, "1:" + std::to_string(conversation));
  for (const auto& row : notes) EXPECT_EQ(row, "1:" + std::to_string(conversation));
}

}  // namespace
}  // namespace sivo::e2e
