// The operator's main road through the built binary: a task handed over POST /api/operator by the
// owner becomes a queued job, the pump runs it in an observable conversation of its own that ends
// with a closing message carrying the result card, and the status route follows it from running to
// its end; a named session is cancelled once and frees its slot; another account neither starts
// nor sees the owner's work. The operator's model lane is a stand-in that holds every generation
// until the test lets it answer, with a refused key: the run then ends as a lane that cannot serve
// ("could not start"), which is what a node without a working lane really produces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A body without a task is answered so, after its approval choice is saved: a JSON value that is
// no object has no fields, so the choice is the default.
void expect_untasked_bodies_save_the_approval_choice(const OperatorNode& n, const std::string& owner,
                                                     const fs::path& data) {
  const auto approval = [&] {
    return read_node_column(data / "sivora.db",
                            "SELECT value FROM settings WHERE user_id = 1 AND key = 'operator_auto_approve'");
  };
  const auto untasked = n.call("POST", "/api/operator", owner, json{{"auto_accept", false}}.dump());
  EXPECT_EQ(untasked.second, (json{{"error", "task is required"}})) << untasked.second;
  EXPECT_EQ(approval(), std::vector<std::string>{"0"});
  EXPECT_EQ(n.call("POST", "/api/operator", owner, "[1]").second, (json{{"error", "task is required"}}));
  EXPECT_EQ(approval(), std::vector<std::string>{"1"});
}

TEST(OperatorJobs, QueuedJobRunsThroughThePumpToItsClosingMessage) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane lane;
  NodeProcess node(operator_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};

  // Another account may not hand the owner's operator work (the row's rule refuses it with the
  // shared 401 before its handler); nothing is queued for it, and a bad token is no credential at all.
  EXPECT_EQ(n.call("POST", "/api/operator", tokens.guest, json{{"task", kPageTask}}.dump()).first, 401);
  EXPECT_EQ(n.call("POST", "/api/operator", "not-a-token", json{{"task", kPageTask}}.dump()).first, 401);

  expect_untasked_bodies_save_the_approval_choice(n, tokens.owner, data);

  const auto queued = n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  EXPECT_EQ(queued.second["status"], "queued");
  EXPECT_EQ(queued.second["queue_position"], 1);
  const uint64_t job = queued.second["job_id"];
  EXPECT_EQ(queued.second["rarerorid_url"], "/rarerorid.html?job=" + std::to_string(job));
  const std::string status_path = "/api/operator/status?job=" + std::to_string(job);

  // The pump has taken the job: it runs, and its run is held on the lane.
  ASSERT_TRUE(lane.wait_held(30s)) << node.output();
  json running;
  ASSERT_TRUE(wait_until(
      [&] {
        running = n.call("GET", status_path, tokens.owner).second;
        return running.value("job_status", "") == "running" && running["conversation_id"].is_number();
      },
      20s))
      << running;
  EXPECT_TRUE(running["finished_at"].is_null() || running["status"] != "done");
  const int64_t conversation = running["conversation_id"];
  const std::string session = running["task_id"];
  EXPECT_EQ(n.call("GET", status_path, tokens.guest).first, 404) << "another account's token sees no job";

  lane.release();
  json done;
  ASSERT_TRUE(wait_until(
      [&] {
        done = n.call("GET", status_path, tokens.owner).second;
        return done.value("job_status", "") != "running" && !done["finished_at"].is_null();
      },
      200s))
      << done;
  // The held lane refused the run's probe: the run could not start, which the job records.
  EXPECT_EQ(done["job_status"], "failed");
  EXPECT_EQ(done["status"], "error");
  ASSERT_TRUE(done["result"].is_object());
  EXPECT_EQ(done["result"]["rarerorid_url"], "/rarerorid.html?job=" + std::to_string(job));

  // The observable conversation: an operator conversation of the owner, opened by op_run_started
  // and closed by op_run_finished, with one closing message carrying the result card.
  const fs::path db_file = data / "sivora.db";
  EXPECT_EQ(read_node_column(
                db_file, "SELECT conv_type FROM conversations WHERE id = " + std::to_string(conversation)),
            std::vector<std::string>{"operator"});
  const std::vector<std::string> types = read_node_column(
      db_file, "SELECT event_type FROM operator_events WHERE conversation_id = " +
                   std::to_string(conversation) + " AND session_id = '" + session + "' ORDER BY id");
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.front(), "op_run_started");
  EXPECT_EQ(types.back(), "op_run_finished");
  EXPECT_EQ(std::count(types.begin(), types.end(), "op_run_finished"), 1);
  EXPECT_NE(std::find(types.begin(), types.end(), "op_error"), types.end())
      << "the run's own events are stored";
  const std::vector<std::string> messages = read_node_column(
      db_file, "SELECT attachments FROM messages WHERE role = 'assistant' AND conversation_id = " +
                   std::to_string(conversation));
  ASSERT_EQ(messages.size(), 1u);
  const json card = json::parse(messages[0], nullptr, false);
  ASSERT_TRUE(card.contains("operator_result")) << messages[0];
  EXPECT_EQ(card["operator_result"]["status"], "needs-input");
  EXPECT_NE(card["operator_result"]["summary"].get<std::string>().find("could not start"), std::string::npos);

  // The finished job is a notice of the owner's, and of no other account.
  const json notices = n.call("GET", "/api/notifications", tokens.owner).second;
  ASSERT_TRUE(notices.is_array()) << notices;
  EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                          [](const json& notice) { return notice["event_type"] == "job_finished"; }),
            1)
      << notices;
  EXPECT_EQ(n.call("GET", "/api/notifications", tokens.guest).second, json::array());

  // The one saver wrote the closed job to the job file beside the data folder.
  const fs::path jobs_file = work.path() / "share" / "sivora" / "swarm_jobs.json";
  ASSERT_TRUE(
      wait_until([&] { return read_file_bytes(jobs_file).find("\"failed\"") != std::string::npos; }, 10s))
      << read_file_bytes(jobs_file);
}

TEST(OperatorJobs, CancelledNamedSessionEndsOnceAndFreesItsSlot) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane lane;
  // A cancelled run stuck in a lane request is waited for one second, not the default twenty.
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_OPERATOR_STOP_WAIT_SECS"] = "1";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};

  const auto started =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"session_id", "s1"}}.dump());
  ASSERT_EQ(started.first, 200) << started.second;
  EXPECT_EQ(started.second["status"], "started");
  const int64_t conversation = started.second["conversation_id"];
  const std::string task_id = started.second["task_id"];
  ASSERT_TRUE(lane.wait_held(30s)) << node.output();

  // One slot: a second named session waits for the first.
  const auto second =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", "another"}, {"session_id", "s2"}}.dump());
  EXPECT_EQ(second.first, 429) << second.second;
  const auto again =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"session_id", "s1"}}.dump());
  EXPECT_EQ(again.first, 409);
  EXPECT_EQ(again.second["task_id"], task_id);

  // Another account can neither see nor stop the session.
  const auto foreign = n.call("POST", "/api/operator/sessions/s1/cancel", tokens.guest);
  EXPECT_EQ(foreign.first, 200);
  EXPECT_EQ(foreign.second["status"], "not_found") << foreign.second;
  EXPECT_EQ(n.call("GET", "/api/operator/status?session_id=s1", tokens.guest).first, 404);
  const auto cancel = n.call("POST", "/api/operator/sessions/s1/cancel", tokens.owner);
  ASSERT_EQ(cancel.first, 200) << cancel.second;
  EXPECT_EQ(cancel.second["status"], "cancelling");

  json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = n.call("GET", "/api/operator/status?session_id=s1", tokens.owner).second;
        return status.value("status", "") == "cancelled";
      },
      20s))
      << status << node.output();
  lane.release();
  const std::vector<std::string> types = read_node_column(
      data / "sivora.db",
      "SELECT event_type FROM operator_events WHERE conversation_id = " + std::to_string(conversation) +
          " AND session_id = '" + task_id + "' ORDER BY id");
  EXPECT_EQ(std::count(types.begin(), types.end(), "op_run_finished"), 1) << "one closing result";
  EXPECT_EQ(std::count(types.begin(), types.end(), "op_cancel_requested"), 1);
  // The run is held at the lane before any child of it starts; a named session's cancel that ends
  // a running child is OperatorStop's.

  // The slot is free: the next named session starts.
  const auto next =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", "another"}, {"session_id", "s2"}}.dump());
  EXPECT_EQ(next.first, 200) << next.second;
}

// A task handed over by plain HTTP as the node's one remote session: it runs as an operator run of
// its own, a second one is refused while it runs, only its account sees it, and once the run has
// ended its record reports the outcome and a new session may take the slot.
TEST(OperatorJobs, ARemoteSessionRunsOneTaskAndReportsItsOutcome) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane lane;
  NodeProcess node(operator_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};

  EXPECT_EQ(n.call("POST", "/api/sessions", tokens.owner, json{{"task", "   "}}.dump()).second,
            json({{"detail", "task is required"}}));
  EXPECT_EQ(n.call("POST", "/api/sessions", "", json{{"task", kPageTask}}.dump()).first, 401);
  const auto started = n.call("POST", "/api/sessions", tokens.owner, json{{"task", kPageTask}}.dump());
  ASSERT_EQ(started.first, 200) << started.second;
  ASSERT_EQ(started.second.value("ok", false), true) << started.second;
  EXPECT_EQ(started.second["status"], "running");
  const std::string task_id = started.second["task_id"];
  const uint64_t job = started.second["job_id"];
  EXPECT_EQ(started.second["rarerorid_url"], "/rarerorid.html?job=" + std::to_string(job));
  ASSERT_TRUE(lane.wait_held(30s)) << node.output();

  const auto again = n.call("POST", "/api/sessions", tokens.owner, json{{"task", "another page"}}.dump());
  EXPECT_EQ(again.first, 200);
  EXPECT_EQ(again.second["detail"], "operator already running") << again.second;
  EXPECT_EQ(again.second["ok"], false);
  EXPECT_EQ(again.second["task_id"], task_id);
  EXPECT_TRUE(again.second.value("message", "").starts_with(std::string("I\u2019m already working on: ") + kPageTask))
      << again.second;
  const json listed = n.call("GET", "/api/sessions", tokens.owner).second;
  ASSERT_EQ(listed["count"], 1) << listed;
  EXPECT_EQ(listed["sessions"][0]["task_id"], task_id);
  EXPECT_EQ(listed["sessions"][0]["status"], "running");
  EXPECT_EQ(listed["sessions"][0]["has_result"], false);
  EXPECT_TRUE(listed["sessions"][0]["summary"].is_null());
  // Another account neither sees the session nor learns its task.
  EXPECT_EQ(n.call("GET", "/api/sessions", tokens.guest).second, json({{"count", 0}, {"sessions", json::array()}}));
  EXPECT_EQ(n.call("GET", "/api/sessions/" + task_id, tokens.guest).second, json({{"detail", "Session not found"}}));
  const json theirs = n.call("POST", "/api/sessions", tokens.guest, json{{"task", "x"}}.dump()).second;
  EXPECT_EQ(theirs["detail"], "operator already running");
  EXPECT_EQ(theirs.dump().find(kPageTask), std::string::npos) << theirs;
  // A refused start registers no job: the next job id is still free.
  const auto unmade = n.call("GET", "/api/operator/status?job=" + std::to_string(job + 1), tokens.owner);
  EXPECT_EQ(unmade.first, 404) << unmade.second;
  EXPECT_EQ(unmade.second.value("error", ""), "operator job not found") << unmade.second;

  // The lane refuses the run once released: the run ends, and its record says how.
  lane.release();
  json read;
  ASSERT_TRUE(wait_until(
      [&] {
        read = n.call("GET", "/api/sessions/" + task_id, tokens.owner).second;
        return read.value("status", "") != "running";
      },
      60s))
      << read << node.output();
  EXPECT_EQ(read["task_id"], task_id);
  EXPECT_EQ(read["task"], kPageTask);
  // The run ended waiting for a working lane ("needs-input"), not on a closing word: the session
  // records it as an error, and its result keeps the run's own word and reason.
  EXPECT_EQ(read["status"], "error") << read;
  ASSERT_TRUE(read["result"].is_object()) << read;
  EXPECT_EQ(read["result"]["status"], "needs-input") << read;
  EXPECT_TRUE(read["result"].value("summary", "").starts_with("could not start: ")) << read;
  const json job_status = n.call("GET", "/api/operator/status?job=" + std::to_string(job), tokens.owner).second;
  EXPECT_NE(job_status.value("job_status", "running"), "running") << job_status;
  const json ended = n.call("GET", "/api/sessions", tokens.owner).second;
  EXPECT_EQ(ended["sessions"][0]["has_result"], true) << ended;

  // The run's conversation keeps its operator session and the events its run emitted, for its
  // own account only.
  const json run_job = n.call("GET", "/api/operator/status?job=" + std::to_string(job), tokens.owner).second;
  const int64_t run_conversation = run_job.value("conversation_id", json()).is_number_integer()
                                       ? run_job["conversation_id"].get<int64_t>()
                                       : 0;
  ASSERT_GT(run_conversation, 0) << run_job;
  const std::string record = "/api/conversations/" + std::to_string(run_conversation);
  const json run_sessions = n.call("GET", record + "/operator-sessions", tokens.owner).second;
  ASSERT_TRUE(run_sessions.is_array() && run_sessions.size() == 1) << run_sessions;
  EXPECT_EQ(run_sessions[0]["id"], task_id);
  const json history = n.call("GET", record + "/operator-history", tokens.owner).second;
  ASSERT_TRUE(history.is_array() && !history.empty()) << history;
  bool started_event = false;
  for (const json& e : history) {
    EXPECT_EQ(e.value("session_id", ""), task_id) << e;
    started_event = started_event || e.value("event_type", "") == "op_run_started";
  }
  EXPECT_TRUE(started_event) << history;
  EXPECT_EQ(n.call("GET", record + "/operator-history?session_id=" + task_id, tokens.owner).second, history);
  EXPECT_EQ(n.call("GET", record + "/operator-history?session_id=none-such", tokens.owner).second, json::array());
  EXPECT_EQ(n.call("GET", "/chat/conversations/" + std::to_string(run_conversation) + "/operator-sessions",
                   tokens.owner).second,
            run_sessions);
  EXPECT_EQ(n.call("GET", record + "/operator-sessions", tokens.guest).second, json::array());
  EXPECT_EQ(n.call("GET", record + "/operator-history", tokens.guest).second, json::array());

  // A finished session gives the slot to the next one.
  const auto next = n.call("POST", "/api/sessions", tokens.owner, json{{"task", "another page"}}.dump());
  ASSERT_EQ(next.second.value("ok", false), true) << next.second;
  EXPECT_EQ(next.second["job_id"], job + 1) << "the refused starts made no job in between";
  EXPECT_NE(next.second["task_id"], task_id);
  EXPECT_EQ(n.call("GET", "/api/sessions/" + task_id, tokens.owner).second, json({{"detail", "Session not found"}}));
}

// The GPU lane a named session is started with is its run's own: with " gpu1 " the run's model
// calls go first to the model server that lane maps to (asked whether it is up, then given the
// request); a session left on the automatic choice, or sent "auto", never reaches that server.
TEST(OperatorJobs, ANamedSessionsGpuChoiceIsTheModelServerItsRunAsksFirst) {
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  testing::StubHttpServer gpu1([&](const testing::StubRequest& req, testing::StubConnection& conn) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(req.method + " " + req.target);
    }
    if (req.target == "/api/tags" || req.target == "/v1/models") {
      conn.send_response(200, "application/json", R"({"models":[{"name":"qwen3:0.6b"}],"data":[]})");
      return;
    }
    conn.send_response(500, "application/json", R"({"error":"this stand-in serves no model"})");
  });
  const auto take_seen = [&] {
    std::lock_guard lock(seen_mutex);
    return std::exchange(seen, {});
  };
  // The lane reads the request as a small page; its kernel turns write nothing.
  operator_::testing::ScriptedOperatorLane lane("scripted-operator.gguf", {},
                                                json{{"makes", "web_page"},
                                                     {"interactive", true},
                                                     {"changes_files", true},
                                                     {"needs_tools", true},
                                                     {"how_much", "small"},
                                                     {"answerable_from_the_message_alone", false},
                                                     {"say", "I built the page."}});
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_OLLAMA_GPU_PORTS"] = "gpu1=" + std::to_string(gpu1.port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  // The device's operator model is an Ollama tag, whose calls go to the Ollama servers.
  const auto chosen =
      n.call("POST", "/api/models/switch", tokens.owner,
             json{{"model_name", "qwen3:0.6b"}, {"role", "operator"}, {"load", false}}.dump());
  ASSERT_EQ(chosen.second.value("switched", false), true) << chosen.second;

  struct Case {
    const char* session;
    std::optional<std::string> gpu;
    bool reaches_gpu1;
  } const cases[] = {{"g-none", std::nullopt, false}, {"g-auto", "auto", false}, {"g-one", " gpu1 ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    json body = {{"task", kPageTask}, {"session_id", c.session}};
    if (c.gpu) body["gpu"] = *c.gpu;
    const auto started = n.call("POST", "/api/operator", tokens.owner, body.dump());
    ASSERT_EQ(started.first, 200) << started.second;
    json status;
    ASSERT_TRUE(wait_until(
        [&] {
          status =
              n.call("GET", std::string("/api/operator/status?session_id=") + c.session, tokens.owner).second;
          const std::string word = status.value("status", "");
          return !word.empty() && word != "running" && word != "starting";
        },
        120s))
        << status << node.output();
    const std::vector<std::string> got = take_seen();
    const bool asked = std::ranges::find(got, "GET /api/tags") != got.end();
    const bool sent = std::ranges::any_of(got, [](const std::string& r) { return r.starts_with("POST "); });
    EXPECT_EQ(asked, c.reaches_gpu1) << json(got).dump() << status;
    EXPECT_EQ(sent, c.reaches_gpu1) << json(got).dump() << node.output();
  }
}

TEST(OperatorJobs, CancelledJobsEndCancelledOnceAndTheNextJobRuns) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane lane;
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_OPERATOR_STOP_WAIT_SECS"] = "1";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto post = [&](const char* task) {
    return n.call("POST", "/api/operator", tokens.owner, json{{"task", task}}.dump())
        .second["job_id"]
        .get<uint64_t>();
  };
  const auto job_status = [&](uint64_t job) {
    return n.call("GET", "/api/operator/status?job=" + std::to_string(job), tokens.owner)
        .second.value("job_status", "");
  };
  const uint64_t first = post(kPageTask);
  ASSERT_TRUE(lane.wait_held(30s)) << node.output();
  // The lane holds every request it is sent, the node's own start-up ones too: the first job is
  // under way once the pump has started it.
  ASSERT_TRUE(wait_until([&] { return job_status(first) == "running"; }, 30s)) << node.output();
  const uint64_t second = post("another page");
  EXPECT_EQ(job_status(second), "queued") << "one live run at a time";

  EXPECT_EQ(n.call("POST", "/api/operator/cancel?job=" + std::to_string(second), tokens.guest).first, 403);
  const auto queued_cancel =
      n.call("POST", "/api/operator/cancel?job=" + std::to_string(second), tokens.owner);
  EXPECT_EQ(queued_cancel.second["status"], "cancelled") << queued_cancel.second;
  EXPECT_EQ(job_status(second), "cancelled");

  const auto running_cancel = n.call("POST", "/api/operator/cancel", tokens.owner);
  EXPECT_EQ(running_cancel.second["status"], "cancelled") << running_cancel.second;
  EXPECT_EQ(job_status(first), "cancelled");
  const json running =
      n.call("GET", "/api/operator/status?job=" + std::to_string(first), tokens.owner).second;
  ASSERT_TRUE(running["conversation_id"].is_number()) << running;
  // The run is stopped and closed once, whatever it reports when it ends.
  const uint64_t third = post("a third page");
  ASSERT_TRUE(wait_until([&] { return job_status(third) != "queued"; }, 20s)) << node.output();
  lane.release();
  ASSERT_TRUE(wait_until([&] { return job_status(third) == "failed"; }, 20s)) << node.output();
  const std::vector<std::string> types = read_node_column(
      data / "sivora.db", "SELECT event_type FROM operator_events WHERE conversation_id = " +
                              std::to_string(running["conversation_id"].get<int64_t>()) + " ORDER BY id");
  EXPECT_EQ(std::count(types.begin(), types.end(), "op_run_finished"), 1) << "one closing result";
  EXPECT_EQ(job_status(first), "cancelled");
  EXPECT_EQ(n.call("POST", "/api/operator/cancel", tokens.owner).second["reason"], "no active operator run");
}

TEST(OperatorJobs, ChatMessageForTheOperatorIsHandedOverWithItsEventsOnTheSocket) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane lane;
  lane.release();  // the lane refuses at once: the run ends as a lane that cannot serve
  NodeProcess node(operator_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto made = n.call("POST", "/api/conversations", tokens.owner, json{{"title", "page"}}.dump());
  ASSERT_TRUE(made.second.contains("id")) << made.second;
  const int64_t conversation = made.second["id"];

  auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.owner);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  auto& socket = *opened.client;
  ASSERT_TRUE(socket.send_json(json{
      {"text", std::string("/operator ") + kPageTask}, {"cid", conversation}, {"client_message_id", "m-1"}}));
  const auto got = socket.read_until_type("op_run_finished", 60s);
  ASSERT_TRUE(got.found) << node.output();
  std::vector<std::string> types;
  for (const auto& e : got.events) types.push_back(e.value("type", "?"));
  const auto at = [&](const std::string& type) {
    return std::find(types.begin(), types.end(), type) - types.begin();
  };
  ASSERT_LT(at("response_status"), at("op_run_started"));
  ASSERT_LT(at("op_run_started"), static_cast<long>(types.size()));
  EXPECT_LT(at("op_error"), at("op_run_finished")) << "the run's own events come before its closing";
  const json& started = got.events[at("op_run_started")];
  EXPECT_EQ(started["full_task"], kPageTask) << "the command word is cut off";
  const std::string session = started["session_id"];
  EXPECT_EQ(got.events.back()["session_id"], session);
  EXPECT_EQ(got.events.back()["status"], "needs-input");
  const auto ended = socket.read_until_type("done", 10s);
  ASSERT_TRUE(ended.found) << "the turn ends after the run's closing";
  EXPECT_NE(ended.events.back()["content"].get<std::string>().find("could not start"), std::string::npos);

  // The run is the conversation's: its events and its closing message are stored there.
  const std::vector<std::string> stored = read_node_column(
      data / "sivora.db",
      "SELECT event_type FROM operator_events WHERE conversation_id = " + std::to_string(conversation) +
          " AND session_id = '" + session + "' ORDER BY id");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front(), "op_run_started");
  EXPECT_EQ(stored.back(), "op_run_finished");
  EXPECT_EQ(read_node_column(data / "sivora.db",
                             "SELECT count(*) FROM messages WHERE role = 'assistant' AND attachments LIKE "
                             "'%operator_result%' AND conversation_id = " +
                                 std::to_string(conversation)),
            std::vector<std::string>{"1"});

  // A message for the operator reaches its inbox; another account's is refused.
  const auto posted = n.call("POST", "/api/operator/message", tokens.owner,
                             json{{"message", "use a blue button"}, {"session_id", session}}.dump());
  EXPECT_EQ(posted.second["ok"], true) << posted.second;
  EXPECT_EQ(posted.second["queued"], 1);
  EXPECT_EQ(posted.second["note"], "Sent to that run only; it will adapt on its next step.");
  EXPECT_TRUE(n.call("POST", "/api/operator/message", tokens.guest, json{{"message", "x"}}.dump())
                  .second.contains("error"));
  const std::vector<std::string> inbox =
      read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE key = 'operator_inbox'");
  ASSERT_EQ(inbox.size(), 1u);
  const json entries = json::parse(inbox[0], nullptr, false);
  ASSERT_EQ(entries.size(), 1u) << inbox[0];
  EXPECT_EQ(entries[0]["msg"], "use a blue button");
  EXPECT_EQ(entries[0]["to"], session);

  // An approval answered through the route is stored for the caller's account alone.
  const auto approved = n.call("POST", "/api/operator/approval", tokens.owner,
                               json{{"request_id", "git_push_1"}, {"decision", "allow_always"}}.dump());
  EXPECT_EQ(approved.second["value"], "allow") << approved.second;
  EXPECT_EQ(
      read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE key = 'op_consent:publish'"),
      std::vector<std::string>{"always"});
}

// Builds take turns on the node's one device: a queued job that arrives while a named session is
// building waits for it (its events say so), and starts when the first run ends.
TEST(OperatorJobs, ASecondBuildWaitsForTheFirstThenStarts) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane lane;
  auto env = operator_node_env(data, port, lane.port());
  // Two runs may be under way at once; the broker still lets only one build use the device.
  env["SIVO_OPERATOR_WORKER_SLOTS"] = "2";
  env["SIVO_BROKER_POLL_MS"] = "20";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};

  const auto first =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"session_id", "s1"}}.dump());
  ASSERT_EQ(first.first, 200) << first.second;
  ASSERT_TRUE(lane.wait_held(30s)) << node.output();
  // The lane also holds the node's own start-up requests, so the first build is known to have the
  // device only once the broker has started it; a second one sent before could be started first.
  ASSERT_TRUE(node.wait_for_line("qos=Background -> Start (running: [\"a build (make a small web page", 30s))
      << node.output();
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", "make a second page about.html with a short text"}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  ASSERT_TRUE(node.wait_for_line(
      "qos=Background -> Wait { position: 1, running: [\"a build (make a small web page", 30s))
      << node.output();
  const std::string status_path =
      "/api/operator/status?job=" + std::to_string(queued.second["job_id"].get<uint64_t>());
  json waiting = n.call("GET", status_path, tokens.owner).second;

  // The first run ends (the lane refuses it); the second then takes the device and runs to its end.
  lane.release();
  json done;
  ASSERT_TRUE(wait_until(
      [&] {
        done = n.call("GET", status_path, tokens.owner).second;
        return !done["finished_at"].is_null();
      },
      30s))
      << done;
  ASSERT_TRUE(waiting["conversation_id"].is_number()) << waiting;
  const std::vector<std::string> labels = read_node_column(
      data / "sivora.db",
      "SELECT json_extract(payload, '$.label') FROM operator_events WHERE conversation_id = " +
          std::to_string(waiting["conversation_id"].get<int64_t>()) +
          " AND event_type = 'op_thinking' ORDER BY id");
  const auto at = [&](std::string_view start) {
    return std::find_if(labels.begin(), labels.end(),
                        [&](const std::string& l) { return l.starts_with(start); });
  };
  const auto wait_line = at("I'm running a build (make a small web page");
  const auto start_line = at("The build before this one finished; starting now.");
  ASSERT_NE(wait_line, labels.end()) << node.output();
  EXPECT_TRUE(wait_line->ends_with("right now, so this one starts as soon as that finishes.")) << *wait_line;
  EXPECT_NE(node.output().find("[Broker] queued: I'm running a build (make a small web page"),
            std::string::npos)
      << node.output();
  ASSERT_NE(start_line, labels.end());
  EXPECT_LT(wait_line, start_line);
}

// The office socket: a valid token of any account or the owner's local key upgrades it, anything
// else is refused before the upgrade. The first message comes at once and the next after the push
// gap (set short here): the account's running agents and the operator's job while it runs, the
// job only for the account it works for. A text message over 10 MiB is answered with the error
// and ends the session; one of exactly 10 MiB is ignored.
TEST(OfficeSocket, ListsTheAccountsRunningAgentsAndOperatorJobAndRefusesOthers) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  HeldLane lane;
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_OFFICE_PUSH_MS"] = "200";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};
  const auto header = [](std::string name, std::string value) {
    http::Headers headers;
    headers.add(std::move(name), std::move(value));
    return headers;
  };

  struct Refusal {
    const char* label;
    std::string target;
    http::Headers headers;
  };
  const Refusal refusals[] = {
      {"no credential", "/ws/office", {}},
      {"a token that does not verify", "/ws/office", header("Authorization", "Bearer not-a-token")},
      {"a query token that does not verify", "/ws/office?token=not-a-token", {}},
      {"a wrong local key", "/ws/office", header("x-sivo-local-key", "not-the-key")},
  };
  for (const auto& r : refusals) {
    const auto refused = http::testing::connect_websocket(port, r.target, r.headers);
    EXPECT_EQ(refused.status, 401) << r.label << ": " << refused.body;
    EXPECT_FALSE(refused.client) << r.label;
  }
  const auto plain =
      http_send(port, "GET", "/ws/office", {{"Authorization", "Bearer " + tokens.owner}}, "", 10s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 426) << "a request that is no upgrade is not taken over";

  const auto next_office = [](http::testing::WebSocketTestClient& socket) {
    const auto message = socket.read_json(10s);
    return message ? *message : json();
  };
  // The entries the office lists for an account: its agents (as the agents route reads them)
  // whose status is exactly "running", with their id, name, role and status.
  const auto running_agents = [&](const std::string& token) {
    json listed = json::array();
    const json agents = n.call("GET", "/api/agents", token).second;
    for (const auto& a : agents.is_array() ? agents : agents.value("agents", json::array()))
      if (a.value("status", "") == "running")
        listed.push_back(
            {{"id", a["id"]}, {"name", a["name"]}, {"role", a["role"]}, {"status", a["status"]}});
    return listed;
  };
  // Before any run: the owner's running agents and no job.
  auto opened = http::testing::connect_websocket(port, "/ws/office?token=" + tokens.owner);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  const json idle = next_office(*opened.client);
  const json owner_running = running_agents(tokens.owner);
  EXPECT_EQ(idle, (json{{"live_agents", owner_running}, {"operator", nullptr}, {"type", "office_ready"}}));
  for (const auto& a : owner_running) ASSERT_NE(a["id"], "operator") << owner_running;

  // An agent set to running, and a job the pump runs on the held lane.
  ASSERT_EQ(
      n.call("PATCH", "/api/swarm/agents/operator", tokens.owner, json{{"status", "running"}}.dump()).first,
      200);
  expect_untasked_bodies_save_the_approval_choice(n, tokens.owner, data);

  const auto queued = n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  ASSERT_TRUE(lane.wait_held(30s)) << node.output();
  json busy;
  ASSERT_TRUE(wait_until(
      [&] {
        busy = next_office(*opened.client);
        return busy.value("operator", json()).is_object();
      },
      30s))
      << busy;
  json with_operator = owner_running;
  with_operator.push_back(
      {{"id", "operator"}, {"name", "Operator"}, {"role", "engineer"}, {"status", "running"}});
  EXPECT_EQ(busy["live_agents"], with_operator) << "the agent set running joins the list in the list's order";
  EXPECT_EQ(busy["operator"]["status"], "running");
  EXPECT_EQ(busy["operator"]["task"], kPageTask);
  const json status =
      n.call("GET", "/api/operator/status?job=" + std::to_string(queued.second["job_id"].get<uint64_t>()),
             tokens.owner)
          .second;
  EXPECT_EQ(busy["operator"]["task_id"], status["task_id"]) << status;

  // The owner's local key is the owner; another account sees its own office, without the job.
  auto local =
      http::testing::connect_websocket(port, "/ws/office", header("x-sivo-local-key", read_local_key(data)));
  ASSERT_EQ(local.status, 101) << local.body;
  EXPECT_EQ(next_office(*local.client)["operator"]["task"], kPageTask);
  auto guest =
      http::testing::connect_websocket(port, "/ws/office", header("Authorization", "Bearer " + tokens.guest));
  ASSERT_EQ(guest.status, 101) << guest.body;
  EXPECT_EQ(
      next_office(*guest.client),
      (json{{"live_agents", running_agents(tokens.guest)}, {"operator", nullptr}, {"type", "office_ready"}}));

  // Exactly 10 MiB is read and ignored: the pushes go on. One byte more ends the session.
  constexpr size_t kLimit = 10 * 1024 * 1024;
  ASSERT_TRUE(opened.client->send_text(std::string(kLimit, 'x')));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_office(*opened.client).value("type", ""), "office_ready");
  ASSERT_TRUE(opened.client->send_text(std::string(kLimit + 1, 'x')));
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    const json message = next_office(*opened.client);
    if (message.is_null()) break;
    answered = message == json{{"error", "WebSocket message too large"}, {"type", "error"}};
  }
  EXPECT_TRUE(answered) << "the oversized message is answered";
  EXPECT_TRUE(opened.client->wait_closed(10s));
  lane.release();
}

}  // namespace
}  // namespace sivo::e2e
