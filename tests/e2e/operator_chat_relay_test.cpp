// A chat socket that hands a message to the operator stays the run's relay until it ends, through
// the built binary with a model lane that answers as a real one does: the frame's options reach the
// run and its closing, a change typed while the run works is folded into its next model turn, a
// message from another conversation meanwhile is queued behind the run and runs after it, the end
// leaves the build folder and a lesson, and offers the page; a cancel from the socket stops the run
// once, a quiet run hears a heartbeat, a client that leaves mid-run leaves the run going on, and the
// operator is free again afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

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
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kLaneModel = "scripted-operator.gguf";
constexpr const char* kPage =
    "<!doctype html>\n<html><body><button id=\"count\">Clicked 0 times</button><script>let n=0;"
    "document.getElementById('count').onclick=()=>{n+=1;document.getElementById('count').textContent="
    "'Clicked '+n+' times';};</script></body></html>\n";

std::vector<json> page_turns() {
  return {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
              "call_write", "write_file", {{"path", "index.html"}, {"content", kPage}})}),
          ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
              "call_done", "task_complete", {{"summary", "Built index.html with a counting button."}})})};
}

json page_read() {
  return {{"makes", "web_page"},       {"interactive", true}, {"changes_files", true},
          {"needs_tools", true},       {"how_much", "small"}, {"answerable_from_the_message_alone", false},
          {"say", "I built the page."}};
}

// Events read until one matches, or the limit passes; `found` says which.
struct Read {
  std::vector<json> events;
  bool found = false;
};
template <typename Match>
Read read_until(http::testing::WebSocketTestClient& socket, Match match, std::chrono::milliseconds limit) {
  Read out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<json> event = socket.read_json(left);
    if (!event) break;
    out.events.push_back(*event);
    if (match(*event)) {
      out.found = true;
      break;
    }
  }
  return out;
}

// Runs one statement on a stopped node's database.
bool write_node_sql(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

auto label_holds(const std::string& words) {
  return [words](const json& e) {
    return e.value("type", "") == "op_thinking" && e.value("label", "").find(words) != std::string::npos;
  };
}
auto of_type(const std::string& type) {
  return [type](const json& e) { return e.value("type", "") == type; };
}

struct ChatNode {
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  // The node's environment on `node_port`: the operator lane's, the render check's short settle
  // (the test page draws at once) and the page check's shortest waits (its one button changes the
  // page in its own click handler, and nothing of it waits for a scroll), and `extra`. A restart
  // of the node takes the same.
  std::map<std::string, std::string> env(const ScriptedOperatorLane& lane, uint16_t node_port,
                                         const std::map<std::string, std::string>& extra) const {
    auto out = operator_node_env(data, node_port, lane.port());
    out["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
    out["SIVO_PAGE_QUALITY_WAIT_PERCENT"] = "10";
    for (const auto& [key, value] : extra) out[key] = value;
    return out;
  }
  void start(ScriptedOperatorLane& lane, const std::map<std::string, std::string>& extra = {}) {
    fs::create_directories(data / "models");
    std::ofstream(data / "models" / kLaneModel) << "GGUF";
    node = std::make_unique<NodeProcess>(env(lane, port, extra), work.path());
    ASSERT_TRUE(node->wait_for_line("[Sivo Server] Headless node running", 30s)) << node->output();
    tokens = sign_in_owner_and_guest(port, node->output());
    ASSERT_FALSE(tokens.owner.empty());
    const auto chosen =
        api().call("POST", "/api/models/switch", tokens.owner,
                   json{{"model_name", kLaneModel}, {"role", "operator"}, {"load", false}}.dump());
    ASSERT_EQ(chosen.second.value("switched", false), true) << chosen.second;
  }
  OperatorNode api() const { return OperatorNode{port}; }
  int64_t conversation(const std::string& title) const {
    const auto made = api().call("POST", "/api/conversations", tokens.owner, json{{"title", title}}.dump());
    return made.second.value("id", int64_t{0});
  }
  std::vector<std::string> column(const std::string& sql) const {
    return read_node_column(data / "sivora.db", sql);
  }
};

// The GPU lane chosen in the chat's operator frame is the run's own: with "gpu1" the run's model
// calls go first to the model server that lane maps to, which is asked whether it is up and then
// given the run's request; a run left on the automatic choice never reaches that server.
TEST(OperatorChatRelay, TheGpuChosenForTheRunIsTheModelServerItsCallsAskFirst) {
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
  const auto seen_now = [&] {
    std::lock_guard lock(seen_mutex);
    return seen;
  };
  ScriptedOperatorLane lane(kLaneModel, page_turns(), page_read());
  ChatNode n;
  n.start(lane, {{"SIVO_LLAMA_PORT", std::to_string(free_port())},
                 {"SIVO_OLLAMA_GPU_PORTS", "gpu1=" + std::to_string(gpu1.port())}});
  // The device's operator model is an Ollama tag, whose calls go to the Ollama servers.
  const auto chosen = n.api().call("POST", "/api/models/switch", n.tokens.owner,
                                   json{{"model_name", "qwen3:0.6b"}, {"role", "operator"}, {"load", false}}.dump());
  ASSERT_EQ(chosen.second.value("switched", false), true) << chosen.second;

  struct Case {
    std::optional<std::string> gpu;
    bool reaches_gpu1;
  } const cases[] = {{std::nullopt, false}, {" gpu1 ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpu.value_or("automatic"));
    const int64_t cid = n.conversation("gpu");
    ASSERT_GT(cid, 0);
    auto opened = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + n.tokens.owner);
    ASSERT_EQ(opened.status, 101) << opened.error;
    json frame = {{"text", "/operator make a small web page index.html with a counting button"}, {"cid", cid}};
    if (c.gpu) frame["gpu"] = *c.gpu;
    ASSERT_TRUE(opened.client->send_json(frame));
    const Read ended = read_until(*opened.client, of_type("op_run_finished"), 120s);
    ASSERT_TRUE(ended.found) << n.node->output();
    const std::vector<std::string> got = seen_now();
    const bool asked = std::ranges::find(got, "GET /api/tags") != got.end();
    const bool sent = std::ranges::any_of(got, [](const std::string& r) { return r.starts_with("POST "); });
    EXPECT_EQ(asked, c.reaches_gpu1) << json(got).dump();
    EXPECT_EQ(sent, c.reaches_gpu1) << json(got).dump() << n.node->output();
  }
}

TEST(OperatorChatRelay, TheRunTakesItsOptionsAChangeSentMidRunAndQueuesNewWorkBehindIt) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  ScriptedOperatorLane lane(kLaneModel, page_turns(), page_read());
  lane.hold_turn(0);
  ChatNode n;
  // The chat lane is a port where nothing answers, so the turns of other messages never wait on
  // the held operator lane; the run's pause for the chat reply before its first turn is kept short.
  n.start(lane, {{"SIVO_LLAMA_PORT", std::to_string(free_port())}, {"SIVO_BROKER_PAUSE_SLICE_MS", "25"}});
  const int64_t first = n.conversation("page");
  const int64_t second = n.conversation("another");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);

  auto opened = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + n.tokens.owner);
  ASSERT_EQ(opened.status, 101) << opened.error;
  auto& socket = *opened.client;
  ASSERT_TRUE(
      socket.send_json(json{{"text", "/operator make a small web page index.html with a counting button"},
                            {"cid", first},
                            {"client_message_id", "m-1"},
                            {"operator_tab_id", "tab-9"},
                            {"context_mode", "manual: 8192"},
                            {"reasoning", "high"}}));
  const Read started = read_until(socket, of_type("op_run_started"), 30s);
  ASSERT_TRUE(started.found) << n.node->output();
  const json& run_started = started.events.back();
  EXPECT_EQ(run_started["operator_tab_id"], "tab-9");
  EXPECT_EQ(run_started["context_mode"], "manual: 8192");
  EXPECT_EQ(run_started["access"], "full");
  const std::string session = run_started["session_id"];
  // The session's first stored event is the start event the page was sent, options and all.
  const auto first_stored = n.column("SELECT payload FROM operator_events WHERE session_id = '" + session +
                                     "' ORDER BY id LIMIT 1");
  ASSERT_EQ(first_stored.size(), 1u);
  EXPECT_EQ(json::parse(first_stored[0], nullptr, false), run_started) << first_stored[0];
  ASSERT_TRUE(lane.wait_turn_held(60s)) << n.node->output();

  // A change typed while the run waits on its model is acknowledged and stored as the person's.
  ASSERT_TRUE(socket.send_json(json{{"text", "make the button blue"}, {"cid", first}}));
  const Read steered = read_until(socket, label_holds("folding your update"), 20s);
  ASSERT_TRUE(steered.found) << n.node->output();
  EXPECT_NE(steered.events.back()["label"].get<std::string>().find("make the button blue"),
            std::string::npos);
  EXPECT_EQ(
      n.column("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'make the button blue' AND "
               "conversation_id = " +
               std::to_string(first)),
      std::vector<std::string>{"1"});

  // A provider key typed while the run goes on leaves the message before it is stored, shown or
  // folded into the run: the placeholder stands in its place.
  const std::string mid_run_key = "sk-or-v1-MidRunKey55NeverShown";
  ASSERT_TRUE(
      socket.send_json(json{{"text", "connect to openrouter with key " + mid_run_key}, {"cid", first}}));
  const Read keyed = read_until(socket, label_holds("folding your update"), 20s);
  ASSERT_TRUE(keyed.found) << n.node->output();
  for (const auto& e : keyed.events) EXPECT_EQ(e.dump().find(mid_run_key), std::string::npos) << e;
  EXPECT_EQ(n.column("SELECT COUNT(*) FROM messages WHERE instr(content, '" + mid_run_key + "') > 0"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(
      n.column("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'connect to openrouter with "
               "key [key stored]' AND conversation_id = " +
               std::to_string(first)),
      std::vector<std::string>{"1"});

  // A view frame sent during the run is kept: the other conversation's events published meanwhile
  // reach this socket once the run is over.
  ASSERT_TRUE(socket.send_json(json{{"type", "view"}, {"cid", second}}));

  // New work from another conversation meanwhile waits behind the run, with its watch link.
  auto other = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + n.tokens.owner);
  ASSERT_EQ(other.status, 101) << other.error;
  ASSERT_TRUE(other.client->send_json(json{{"text", "/operator make a page index.html about cats"},
                                           {"cid", second},
                                           {"client_message_id", "m-2"}}));
  const Read queued = read_until(*other.client, of_type("done"), 30s);
  ASSERT_TRUE(queued.found) << n.node->output();
  json created;
  for (const auto& e : queued.events)
    if (e.value("type", "") == "job_created") created = e;
  ASSERT_TRUE(created.is_object()) << "a job_created event came before the done";
  const uint64_t job = created["job_id"];
  const std::string link = "/rarerorid.html?job=" + std::to_string(job);
  EXPECT_EQ(created["status"], "queued");
  EXPECT_EQ(created["rarerorid_url"], link);
  const json& queued_done = queued.events.back();
  EXPECT_EQ(queued_done["job_id"], job);
  EXPECT_EQ(queued_done["status"], "queued");
  // The reply tells what is running and the job's place in line (first behind the run), then the
  // watch link (the chat lane is unreachable here, so no model words it).
  const std::string told = queued_done["content"];
  EXPECT_TRUE(told.starts_with("I'm running a build (make a small web page")) << told;
  EXPECT_NE(told.find(") right now, so this one starts as soon as that finishes.\n" + link), std::string::npos)
      << told;
  const std::string status_path = "/api/operator/status?job=" + std::to_string(job);
  EXPECT_EQ(n.api().call("GET", status_path, n.tokens.owner).second.value("job_status", ""), "queued");
  EXPECT_EQ(
      n.column("SELECT COUNT(*) FROM operator_sessions WHERE conversation_id = " + std::to_string(second)),
      std::vector<std::string>{"0"})
      << "no second run started in the other conversation";

  // The run goes on: the change reaches its next model turn; it closes with the tab's own finish.
  lane.release_turn();
  const Read ended = read_until(socket, of_type("done"), 90s);
  ASSERT_TRUE(ended.found) << n.node->output();
  ASSERT_GE(lane.completions().size(), 2u);
  EXPECT_NE(lane.completions()[1].dump().find("make the button blue"), std::string::npos)
      << "the change was folded into the run's next turn";
  for (const auto& body : lane.completions()) EXPECT_EQ(body.dump().find(mid_run_key), std::string::npos);
  for (const auto& body : lane.side_requests()) EXPECT_EQ(body.dump().find(mid_run_key), std::string::npos);
  json finished;
  for (const auto& e : ended.events)
    if (e.value("type", "") == "op_run_finished" && e.contains("operator_tab_id")) finished = e;
  ASSERT_TRUE(finished.is_object()) << "the chat's own closing event";
  EXPECT_EQ(finished["operator_tab_id"], "tab-9");
  EXPECT_EQ(finished["context_mode"], "manual: 8192");
  EXPECT_EQ(finished["session_id"], session);
  EXPECT_EQ(finished["status"], "done") << finished;
  EXPECT_EQ(finished["result"]["status"], "done");
  const json& done = ended.events.back();
  EXPECT_EQ(done["result"]["status"], "done") << done;
  EXPECT_FALSE(done["content"].get<std::string>().empty());
  // The other conversation's reply had ended before the run's next step: the run went on without
  // waiting out its pause (the relaying turn holds no reply of its own).
  EXPECT_EQ(n.node->output().find("[Broker] resuming anyway after waiting"), std::string::npos)
      << n.node->output();
  const Read offered = read_until(socket, of_type("action"), 10s);
  ASSERT_TRUE(offered.found) << "the built page is offered in the panel";
  EXPECT_EQ(offered.events.back()["action"]["type"], "open_panel");
  EXPECT_EQ(offered.events.back()["action"]["title"], "index.html");
  EXPECT_EQ(offered.events.back()["action"]["meta"], "built and verified - try it here");
  const Read mirrored = read_until(
      socket,
      [](const json& e) {
        return e.value("type", "") == "user_message_mirror" && e.value("_mirror", false) &&
               e.value("content", "") == "/operator make a page index.html about cats";
      },
      20s);
  EXPECT_TRUE(mirrored.found) << "the conversation viewed during the run is the one shown after it";

  // What the run leaves: the thinking level it asked for, its folder for follow-ups, a lesson.
  EXPECT_EQ(n.column("SELECT value FROM settings WHERE key = 'operator_thinking_level'"),
            std::vector<std::string>{"high"});
  const auto folder = n.column("SELECT value FROM settings WHERE key = 'operator_last_build_conv_" +
                               std::to_string(first) + "'");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(folder[0]) / "index.html")) << folder[0];
  const auto lessons = n.column("SELECT value FROM memory WHERE key LIKE 'solution_%'");
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_NE(lessons[0].find("OUTCOME: done. FILES: index.html"), std::string::npos) << lessons[0];

  // The queued work runs once the operator is free.
  json later;
  EXPECT_TRUE(wait_until(
      [&] {
        later = n.api().call("GET", status_path, n.tokens.owner).second;
        const std::string s = later.value("job_status", "");
        return s != "queued" && s != "running";
      },
      120s))
      << later;
  EXPECT_EQ(later["job_status"], "done") << later;
}

TEST(OperatorChatRelay, ACancelFromTheSocketStopsTheRunOnceAndFreesTheOperator) {
  ScriptedOperatorLane lane(kLaneModel, page_turns(), page_read());
  lane.hold_turn(0);
  ChatNode n;
  n.start(lane, {{"SIVO_OPERATOR_HEARTBEAT_SECS", "1"}, {"SIVO_OPERATOR_STOP_WAIT_SECS", "2"}});
  const int64_t conversation = n.conversation("page");
  auto opened = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + n.tokens.owner);
  ASSERT_EQ(opened.status, 101) << opened.error;
  auto& socket = *opened.client;
  ASSERT_TRUE(
      socket.send_json(json{{"text", "/operator make a small web page index.html with a counting button"},
                            {"cid", conversation},
                            {"client_message_id", "m-1"}}));
  ASSERT_TRUE(lane.wait_turn_held(60s)) << n.node->output();
  // The run is quiet while its model thinks: the client is told it still works.
  const Read quiet = read_until(socket, label_holds("Operator is still running..."), 20s);
  ASSERT_TRUE(quiet.found) << n.node->output();

  json cancel = {{"type", "op_cancel"}, {"cid", conversation}};
  ASSERT_TRUE(socket.send_json(cancel));
  ASSERT_TRUE(socket.send_json(cancel));
  const Read ended = read_until(socket, of_type("done"), 60s);
  lane.release_turn();
  ASSERT_TRUE(ended.found) << n.node->output();
  int labels = 0;
  json finished;
  for (const auto& e : ended.events) {
    if (label_holds("Cancelling Operator...")(e)) ++labels;
    if (e.value("type", "") == "op_run_finished") finished = e;
  }
  EXPECT_EQ(labels, 1) << "two cancels raise the flag once";
  ASSERT_TRUE(finished.is_object());
  EXPECT_EQ(finished["status"], "cancelled") << finished;
  EXPECT_EQ(ended.events.back()["result"]["status"], "cancelled");
  const auto status = n.api().call("GET", "/api/operator/status", n.tokens.owner).second;
  EXPECT_EQ(status.value("lane_busy", true), false) << status;
  EXPECT_TRUE(n.column("SELECT value FROM memory WHERE key LIKE 'lesson_%' OR key LIKE 'solution_%'").empty())
      << "a cancelled run leaves no lesson";
}

// A client that leaves while its run works does not end the run: the relay says the socket ended,
// the run goes on to its own end, and that end is stored for the conversation.
TEST(OperatorChatRelay, AClientThatLeavesMidRunLeavesTheRunGoingOn) {
  ScriptedOperatorLane lane(kLaneModel, page_turns(), page_read());
  lane.hold_turn(0);
  ChatNode n;
  n.start(lane, {{"SIVO_OPERATOR_HEARTBEAT_SECS", "1"}});
  const int64_t conversation = n.conversation("page");
  auto opened = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + n.tokens.owner);
  ASSERT_EQ(opened.status, 101) << opened.error;
  ASSERT_TRUE(
      opened.client->send_json(json{{"text", "/operator make a small web page index.html with a counting button"},
                                    {"cid", conversation},
                                    {"client_message_id", "m-1"}}));
  ASSERT_TRUE(lane.wait_turn_held(60s)) << n.node->output();
  opened.client->close();
  const std::string ended =
      "[Operator] client socket ended mid-run for conversation " + std::to_string(conversation) + " (stream closed)";
  EXPECT_TRUE(n.node->wait_for_line(ended, 30s)) << n.node->output();
  lane.release_turn();
  const std::string finished = "SELECT count(*) FROM operator_events WHERE conversation_id = " +
                               std::to_string(conversation) +
                               " AND event_type IN ('op_run_finished', 'op_panel_done', 'op_error')";
  bool stored = false;
  for (int i = 0; i < 600 && !stored; ++i) {
    const auto count = n.column(finished);
    stored = !count.empty() && count.front() != "0";
    if (!stored) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stored) << n.node->output();
  const size_t first = n.node->output().find(ended);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(n.node->output().find(ended, first + 1), std::string::npos) << "the line is written once";
}

// A standing mandate kept across a restart: the node's start picks it up, says so, and the loop's
// passes are operator runs in the page's own folder; two that leave the page as it was end the loop
// with a word and clear the mandate.
TEST(OperatorChatRelay, AStoredMandateIsPickedUpAtStartAndRunsPassesUntilTheyChangeNothing) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  ScriptedOperatorLane lane(kLaneModel, page_turns(), page_read());
  // A pass's words ask to fix what it finds in the named page, which takes the one-file fix first;
  // this model answers that request in the tool form it uses for the passes, so the fix gives up,
  // puts the page back and the pass takes the page build.
  lane.answer_prompts_containing("You fix or modify ONE existing source file.",
                                 {"<tool_call>{\"name\":\"str_replace\",\"arguments\":{}}</tool_call>"});
  ChatNode n;
  const std::map<std::string, std::string> waits{{"SIVO_CONTINUOUS_POLL_SECS", "1"},
                                                 {"SIVO_CONTINUOUS_PAUSE_SECS", "0"}};
  n.start(lane, waits);
  const int64_t conversation = n.conversation("mandate");
  {
    auto opened = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + n.tokens.owner);
    ASSERT_EQ(opened.status, 101) << opened.error;
    ASSERT_TRUE(opened.client->send_json(
        json{{"text", "/operator make a small web page index.html with a button that counts clicks"},
             {"cid", conversation},
             {"client_message_id", "m-1"}}));
    ASSERT_TRUE(read_until(*opened.client, of_type("done"), 90s).found) << n.node->output();
  }
  n.node.reset();
  const fs::path db_file = n.data / "sivora.db";
  const std::string cid = std::to_string(conversation);
  const auto last_user = read_node_column(
      db_file, "SELECT MAX(id) FROM messages WHERE role = 'user' AND conversation_id = " + cid);
  ASSERT_EQ(last_user.size(), 1u);
  ASSERT_TRUE(write_node_sql(db_file,
                             "INSERT OR REPLACE INTO settings (user_id, key, value) VALUES (1, "
                             "'continuous_mandate_" +
                                 cid + "', '" + last_user[0] + "|keep improving index.html')"));

  NodeProcess again(n.env(lane, free_port(), waits), n.work.path());
  ASSERT_TRUE(again.wait_for_line("[Continuous] resuming persisted mandate for conv " + cid, 30s))
      << again.output();
  ASSERT_TRUE(again.wait_for_line("[Continuous] conv " + cid + " loop ended", 150s)) << again.output();
  const std::string out = again.output();
  EXPECT_NE(out.find("[Continuous] conv " + cid + " pass 2 continues in "), std::string::npos)
      << "the pass works in the page's own folder";
  EXPECT_NE(out.find("[Continuous] conv " + cid + " pass 3: status="), std::string::npos);
  EXPECT_EQ(out.find("pass 4"), std::string::npos);
  const auto said = [&](std::string text) {
    for (size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
      text.insert(at, "'");
    return read_node_column(
        db_file, "SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND conversation_id = " + cid +
                     " AND content = '" + text + "'");
  };
  EXPECT_EQ(said("The app restarted, so I'm picking your continuous job back up where it left off. Send any "
                 "message here to stop the loop."),
            std::vector<std::string>{"1"});
  EXPECT_EQ(
      said("Stopping the loop honestly: the last two passes did not change anything - more passes of the "
           "same would just burn the machine. Say the word if you want me back on it."),
      std::vector<std::string>{"1"});
  EXPECT_EQ(
      read_node_column(db_file, "SELECT value FROM settings WHERE key = 'continuous_mandate_" + cid + "'"),
      std::vector<std::string>{""})
      << "the mandate is cleared";
  size_t passes = 0;
  for (const auto& body : lane.completions())
    if (body.dump().find("This is improvement pass") != std::string::npos) ++passes;
  EXPECT_GE(passes, 2u) << "the passes' prompts reached the model";
}

// A streamed turn that names a file, or whose read finds workspace work, posts it to the operator
// through the node's own API as the owner; a guest's turn hands nothing on.
TEST(OperatorChatRelay, AStreamedTurnHandsWorkspaceWorkToTheOperatorOverTheNodesOwnApi) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  json read = page_read();
  read["work_kind"] = "digital_work";
  ScriptedOperatorLane lane(kLaneModel, page_turns(), read);
  ChatNode n;
  n.start(lane);
  const auto stream = [&](const std::string& token, const std::string& text) {
    const json body = {{"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    return http_send(n.port, "POST", "/api/chat/stream",
                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                     body.dump(), 90s);
  };
  const auto guest = stream(n.tokens.guest, "make a small web page guest.html with a counting button");
  ASSERT_TRUE(guest) << n.node->output();
  EXPECT_TRUE(n.node->wait_for_line("[SSE] workspace task NOT dispatched", 10s)) << n.node->output();

  const auto owner = stream(n.tokens.owner, "make a small web page index.html with a counting button");
  ASSERT_TRUE(owner) << n.node->output();
  EXPECT_EQ(owner->status, 200);
  // The message names a file: it is handed on before the reply, and the late read hands nothing more.
  ASSERT_TRUE(n.node->wait_for_line("[SSE] workspace task dispatched to Operator (job #", 10s))
      << n.node->output();
  const std::string out = n.node->output();
  EXPECT_EQ(out.find("[SSE] work the read found dispatched"), std::string::npos);
  const std::string marker = "dispatched to Operator (job #";
  const uint64_t job = std::stoull(out.substr(out.find(marker) + marker.size()));
  const std::string status_path = "/api/operator/status?job=" + std::to_string(job);
  // The job is the owner's, queued by the route and run by the pump.
  json status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = n.api().call("GET", status_path, n.tokens.owner).second;
        const std::string s = status.value("job_status", "");
        return !s.empty() && s != "queued" && s != "running";
      },
      120s))
      << status << n.node->output();
  EXPECT_EQ(status["job_status"], "done") << status;
  EXPECT_EQ(n.api().call("GET", "/api/operator/status?job=" + std::to_string(job + 1), n.tokens.owner).first,
            404)
      << "the guest's turn started no job";
  // Work that names no file goes on when the read of the prompt finds it.
  const auto later = stream(n.tokens.owner, "build me a page with a button that counts its clicks");
  ASSERT_TRUE(later) << n.node->output();
  EXPECT_TRUE(n.node->wait_for_line("[SSE] work the read found dispatched to Operator (job #", 10s))
      << n.node->output();
  // What the turn's model read: the note that the job is running, before the person's message.
  bool noted = false;
  for (const auto& body : lane.side_requests())
    if (body.dump().find("A workspace job (#" + std::to_string(job) + ") is now RUNNING") !=
        std::string::npos)
      noted = true;
  for (const auto& body : lane.completions())
    if (body.dump().find("A workspace job (#" + std::to_string(job) + ") is now RUNNING") !=
        std::string::npos)
      noted = true;
  EXPECT_TRUE(noted) << "the reply was asked with the running-job note";
}

// A streamed turn the local tagger tags "make_image" hands an image job to the operator over the
// node's own API before the reply (and no workspace job with it, though the message names a file);
// the reply is asked with the note that the picture is underway. Untagged, nothing is handed on.
TEST(OperatorChatRelay, AStreamedTurnTheTaggerTagsAsAPictureHandsAnImageJobOn) {
  ScriptedOperatorLane lane(kLaneModel, page_turns(), page_read());
  std::atomic<bool> picture{true};
  sivo::testing::StubHttpServer tagger([&](const sivo::testing::StubRequest&,
                                           sivo::testing::StubConnection& c) {
    const json tags = picture ? json{{"gating", {{"make_image", 0.93}}}} : json{{"gating", json::object()}};
    c.send_response(200, "application/json", tags.dump());
  });
  ChatNode n;
  n.start(lane, {{"SIVO_PRETHINK_TAGGER", "1"}, {"SIVO_TAGGER_PORT", std::to_string(tagger.port())}});
  const auto stream = [&](const std::string& text) {
    const json body = {{"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    return http_send(n.port, "POST", "/api/chat/stream",
                     {{"Authorization", "Bearer " + n.tokens.owner}, {"Content-Type", "application/json"}},
                     body.dump(), 90s);
  };
  const auto drawn = stream("draw a cat for cat.html");
  ASSERT_TRUE(drawn) << n.node->output();
  EXPECT_EQ(drawn->status, 200);
  const std::string out = n.node->output();
  EXPECT_EQ(out.find("[SSE] workspace task"), std::string::npos) << "the picture goes on alone";
  const fs::path jobs_file = n.work.path() / "share" / "sivora" / "swarm_jobs.json";
  const std::string image_task =
      "Generate an image with the generate_image tool and deliver the image file as the artifact. The "
      "request: "
      "draw a cat for cat.html";
  EXPECT_TRUE(
      wait_until([&] { return read_file_bytes(jobs_file).find(image_task) != std::string::npos; }, 10s))
      << read_file_bytes(jobs_file) << out;
  bool noted = false;
  std::string asked;
  for (const auto& bodies : {lane.side_requests(), lane.completions()})
    for (const auto& body : bodies) {
      const std::string text = body.dump();
      if (text.find("draw a cat") != std::string::npos) asked += text + "\n";
      if (text.find("You DO have local image generation. A image-generation job (#") != std::string::npos)
        noted = true;
    }
  EXPECT_TRUE(noted) << "the reply was asked with the picture note: " << asked << out;

  picture = false;
  const auto plain = stream("tell me about cats");
  ASSERT_TRUE(plain) << n.node->output();
  EXPECT_EQ(read_file_bytes(jobs_file).find("tell me about cats"), std::string::npos)
      << "an untagged turn hands nothing on";
}

// A session row of this device that still says running (one another window of the device started)
// keeps new operator work behind it: the message is queued with its watch link, not run at once.
// The node's device id, from its start line.
std::string node_device_id(const NodeProcess& node) {
  const std::string out = node.output();
  const std::string marker = "Headless node running: device=";
  const size_t at = out.find(marker);
  if (at == std::string::npos) return {};
  const size_t from = at + marker.size();
  return out.substr(from, out.find(',', from) - from);
}

// A session row of the device that says running, in the conversation.
bool add_running_device_session(const ChatNode& n, const std::string& device, int64_t conversation) {
  return write_node_sql(
      n.data / "sivora.db",
      "INSERT INTO operator_sessions (id, conversation_id, title, status, device_id) VALUES "
      "('other-window', " +
          std::to_string(conversation) + ", 'build the club site', 'running', '" + device + "')");
}

// A session row of this device that still says running (one another window of the device started)
// keeps new operator work behind it: the message is queued with its watch link, not run at once.
TEST(OperatorChatRelay, OperatorWorkWaitsBehindARunningSessionOfThisDevice) {
  ScriptedOperatorLane lane(kLaneModel, page_turns(), page_read());
  ChatNode n;
  n.start(lane, {{"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  const std::string device = node_device_id(*n.node);
  ASSERT_FALSE(device.empty()) << n.node->output();
  const int64_t mine = n.conversation("mine");
  ASSERT_TRUE(add_running_device_session(n, device, n.conversation("elsewhere")));
  auto opened = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + n.tokens.owner);
  ASSERT_EQ(opened.status, 101) << opened.error;
  ASSERT_TRUE(opened.client->send_json(json{
      {"text", "/operator make a page index.html about cats"}, {"cid", mine}, {"client_message_id", "m-1"}}));
  const Read answered = read_until(*opened.client, of_type("done"), 30s);
  ASSERT_TRUE(answered.found) << n.node->output();
  bool created = false;
  bool started = false;
  for (const auto& e : answered.events) {
    created = created || e.value("type", "") == "job_created";
    started = started || e.value("type", "") == "op_run_started";
  }
  EXPECT_TRUE(created) << json(answered.events).dump();
  EXPECT_FALSE(started) << "no run of its own started";
  EXPECT_EQ(answered.events.back()["status"], "queued") << answered.events.back();
}

// A reply the person rated down shapes their next turns: the model of a later chat message is
// asked with the note of the account's ratings; another account's turn is asked without it.
TEST(OperatorChatRelay, AReplyRatedDownShapesThePersonsNextTurn) {
  const json chat_read = {{"makes", "none"},
                          {"changes_files", false},
                          {"needs_tools", false},
                          {"how_much", "small"},
                          {"answerable_from_the_message_alone", true},
                          {"say", "Nine minutes for a hard egg."}};
  ScriptedOperatorLane lane(kLaneModel, page_turns(), chat_read);
  ChatNode n;
  n.start(lane);
  const int64_t conversation = n.conversation("eggs");
  const auto rated = n.api().call("POST", "/api/ratings", n.tokens.owner,
                                  json{{"rating", "bad"},
                                       {"conversation_id", conversation},
                                       {"message_id", 1},
                                       {"text", "A very long essay on eggs"},
                                       {"feedback", "far too long for a simple question"}}
                                      .dump());
  ASSERT_EQ(rated.first, 200) << rated.second;
  const auto asked_with_note = [&](const std::string& words) {
    std::vector<json> bodies = lane.side_requests();
    for (const auto& body : lane.completions()) bodies.push_back(body);
    for (const auto& body : bodies) {
      const std::string text = body.dump();
      if (text.find(words) != std::string::npos &&
          text.find("User response-rating preferences.") != std::string::npos)
        return true;
    }
    return false;
  };
  const auto chat = [&](const std::string& token, int64_t cid, const std::string& text) {
    auto opened = http::testing::connect_websocket(n.port, "/api/chat/ws?token=" + token);
    EXPECT_EQ(opened.status, 101) << opened.error;
    if (opened.status != 101) return false;
    EXPECT_TRUE(opened.client->send_json(json{{"text", text}, {"cid", cid}, {"client_message_id", "m-1"}}));
    return read_until(*opened.client, of_type("done"), 60s).found;
  };
  ASSERT_TRUE(chat(n.tokens.owner, conversation, "how long do I boil an egg?")) << n.node->output();
  EXPECT_TRUE(asked_with_note("how long do I boil an egg?")) << n.node->output();
  EXPECT_TRUE(asked_with_note("far too long for a simple question"));

  const auto theirs = n.api().call("POST", "/api/conversations", n.tokens.guest, json{{"title", "t"}}.dump());
  const int64_t guest_conversation = theirs.second.value("id", int64_t{0});
  ASSERT_GT(guest_conversation, 0) << theirs.second;
  ASSERT_TRUE(chat(n.tokens.guest, guest_conversation, "how long do I poach an egg?")) << n.node->output();
  EXPECT_FALSE(asked_with_note("how long do I poach an egg?")) << "another account's ratings are not theirs";
}

}  // namespace
}  // namespace sivo::e2e
