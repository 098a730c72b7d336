// A headless node with the real engine and the tiny model: given the model over HTTP (a switch
// with load true) it starts its main lane, reports it in /health and /api/models/active, the lane
// answers a generation (the node's readiness probe) and refuses callers without its key, the
// node warms it (prompt cache and a saved preamble snapshot), and stopping the node leaves no
// engine process behind (checked in /proc).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/child_process.h"
#include "core/testing/allowed_cpus.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// POST of a JSON body with extra header lines; the status (0 when the exchange failed) and the
// body of the answer. Loading a model can take a while on a busy machine.
std::pair<int, std::string> post_json(uint16_t port, const std::string& path, const std::string& body,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/json");
  auto reply = http_send(port, "POST", path, headers, body, 10s);
  return reply ? std::pair{reply->status, reply->body} : std::pair{0, std::string()};
}

// Polls `done` every 250 ms until it holds or `limit` passes.
TEST(LaneNodeLive, SwitchStartsTheMainLaneAndStoppingTheNodeEndsIt) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const auto test_start = std::chrono::steady_clock::now();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, lane,
                                     {{"SIVO_LLAMA_SERVER_BIN", one_thread_engine(work.path()).string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  ASSERT_FALSE(key.empty());
  const std::vector<std::pair<std::string, std::string>> owner = {{"x-sivo-local-key", key}};
  auto health = [&] {
    auto r = health_report(port);
    return r && r->status == 200 ? json::parse(r->body) : json();
  };

  // No model yet: the node starts no lane by itself.
  const json before = health();
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["llama_port"], lane);
  EXPECT_EQ(before["runtime"]["chat"]["healthy"], false);
  EXPECT_TRUE(llama_engine_pids_on_port(lane).empty());

  // Without the key a loopback client is not the owner.
  const std::string body = R"({"model_name":"tiny-llama.gguf","load":true})";
  EXPECT_EQ(post_json(port, "/api/models/switch", body, {}).first, 401);

  const auto [status, answer] = post_json(port, "/api/models/switch", body, owner);
  ASSERT_EQ(status, 200) << answer;
  const json switched = json::parse(answer);
  EXPECT_EQ(switched["restarting"], true);
  EXPECT_EQ(switched["switched"], true);

  // The reload starts the lane; the node's launch monitor makes it ready once a generation
  // returned a token. Generous for a loaded machine, within the 300 s the test may take.
  json ready_lane;
  const bool ready = wait_until(
      [&] {
        const json h = health();
        if (!h.is_object() || h["runtime"]["chat"]["healthy"] != true) return false;
        for (const auto& l : h["lane_readiness"]["lanes"])
          if (l["port"] == lane && l["state"] == "ready") {
            ready_lane = l;
            return true;
          }
        return false;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(200s -
                                                            (std::chrono::steady_clock::now() - test_start)));
  ASSERT_TRUE(ready) << node.output();
  EXPECT_EQ(ready_lane["model"], "tiny-llama.gguf");
  EXPECT_EQ(ready_lane["backend"], "llama-server");
  EXPECT_TRUE(ready_lane["first_token_ms"].is_number()) << ready_lane.dump();

  const json after = health();
  const json& chat = after["runtime"]["chat"];
  EXPECT_EQ(chat["model"], "tiny-llama.gguf");
  EXPECT_EQ(chat["loaded"], true);
  EXPECT_EQ(chat["effective_port"], lane);
  EXPECT_TRUE(chat["configured_model"].is_null()) << "the loaded model is the active one";

  auto active = http_request(port, "GET", "/api/models/active", owner);
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->status, 200);
  const json a = json::parse(active->body);
  EXPECT_EQ(a["selected_model"], "tiny-llama.gguf");
  EXPECT_EQ(a["loaded_model"], "tiny-llama.gguf");
  EXPECT_EQ(a["llama_server_healthy"], true);
  EXPECT_EQ(a["runtime_port"], lane);
  EXPECT_EQ(a["backend_context_source"], "llama-server-slots");
  EXPECT_GE(a["backend_context_window"].get<uint32_t>(), 2048u);
  EXPECT_EQ(a["readiness"]["state"], "ready");
  EXPECT_EQ(a["context_window_source"], "zero-prompt-plan");

  auto installed = http_request(port, "GET", "/api/models/installed", owner);
  ASSERT_TRUE(installed.has_value());
  const json listed = json::parse(installed->body);
  ASSERT_EQ(listed["models"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["models"][0]["status"], "active");
  EXPECT_EQ(listed["served_models"], json::array({"tiny-llama.gguf"}));

  // Once the lane answers, the node warms it: both system prompts reach the engine's prompt cache,
  // and the chat prefix and the light persona's are prefilled on the pinned slot and saved as the
  // next start's snapshots (the prompt-cache warm-up waits for both).
  ASSERT_TRUE(node.wait_for_line("[Sivo] Prefix cache warmed: sse-identity-system", 60s)) << node.output();
  EXPECT_NE(node.output().find("[Sivo] Prefix cache warmed: compact-chat-system"), std::string::npos);
  // Each prompt the lane took is counted by its tokenizer and kept for the chat turn's estimates.
  ASSERT_TRUE(node.wait_for_line("[Sivo] Prefix cache measured: sse-identity-system is ", 60s)) << node.output();
  EXPECT_NE(node.output().find("[Sivo] Prefix cache measured: compact-chat-system is "), std::string::npos);
  ASSERT_TRUE(node.wait_for_line("[Warm] saved preamble KV to disk in ", 60s)) << node.output();
  EXPECT_EQ(node.output().find("Prefix cache warmup failed"), std::string::npos) << node.output();
  std::vector<std::string> snapshots;
  for (const auto& entry : fs::directory_iterator(data / "kv-slots"))
    if (entry.path().filename().string().starts_with("base-tiny-llama.gguf-"))
      snapshots.push_back(entry.path().filename().string());
  ASSERT_EQ(snapshots.size(), 2u) << node.output();
  EXPECT_NE(node.output().find("[Warm] saved light preamble KV to disk in "), std::string::npos) << node.output();
  for (const std::string& snapshot : snapshots)
    EXPECT_NE(node.output().find("(" + snapshot + ")"), std::string::npos) << snapshot << "\n" << node.output();
  EXPECT_EQ(health()["preamble_warm"], true);

  // The lane listens on loopback and answers only our own calls, which carry its launch key.
  auto lane_health = http_get(lane, "/health");
  ASSERT_TRUE(lane_health.has_value());
  EXPECT_EQ(lane_health->status, 200);
  auto lane_props = http_get(lane, "/props");
  ASSERT_TRUE(lane_props.has_value());
  EXPECT_EQ(lane_props->status, 401);

  // Stopping the node stops its engine with it.
  const std::vector<pid_t> engines = llama_engine_pids_on_port(lane);
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  const auto code = node.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << node.output();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(node.output().find("stopping the local model lanes"), std::string::npos) << node.output();
  EXPECT_TRUE(llama_engine_pids_on_port(lane).empty());
  for (pid_t pid : engines) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
}

// A person's chat is a token out of the lane as much as the node's own probe is: after a chat, the
// models view's readiness is that chat's (measured when it answered, its first token's time), not
// the start-up probe's, which grows old while the person chats and would read "unproven".
TEST(LaneNodeLive, AChatsTokensProveTheLaneInTheModelsView) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, lane,
                                     {{"SIVO_LLAMA_SERVER_BIN", one_thread_engine(work.path()).string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const std::vector<std::pair<std::string, std::string>> owner = {{"x-sivo-local-key", key}};
  ASSERT_EQ(post_json(port, "/api/models/switch", R"({"model_name":"tiny-llama.gguf","load":true})", owner).first,
            200);
  auto readiness = [&] {
    auto r = http_request(port, "GET", "/api/models/active", owner);
    return r && r->status == 200 ? json::parse(r->body)["readiness"] : json();
  };
  ASSERT_TRUE(wait_until([&] { return readiness().value("state", "") == "ready"; }, 200s)) << node.output();
  // The warm-up after the lane comes up asks the engine too; the chat comes after it.
  ASSERT_TRUE(node.wait_for_line("[Warm] saved preamble KV to disk in ", 60s)) << node.output();
  const json probed = readiness();

  const auto made = post_json_with_local_key(port, key, "/api/conversations", R"({"title":"proof"})");
  ASSERT_TRUE(made && made->status < 300) << (made ? made->body : "no answer");
  const int64_t cid = json::parse(made->body).value("id", int64_t{0});
  const json body = {{"conversation_id", cid},
                     {"request_id", "proof-1"},
                     {"messages", {{{"role", "user"}, {"content", "Say something."}}}}};
  const uint64_t asked_at = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto reply = http_send(port, "POST", "/api/chat/stream",
                               {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}}, body.dump(), 120s);
  ASSERT_TRUE(reply && reply->status == 200) << node.output();
  ASSERT_NE(reply->body.find("\"type\":\"token\""), std::string::npos) << reply->body;

  const json chatted = readiness();
  EXPECT_EQ(chatted["state"], "ready") << chatted.dump();
  ASSERT_TRUE(chatted["measured_at_ms"].is_number()) << chatted.dump();
  EXPECT_GE(chatted["measured_at_ms"].get<uint64_t>(), asked_at)
      << "the chat's token, not the probe's of " << probed.dump();
  // Its first token came within the turn (the request went out after the chat was asked).
  const uint64_t took = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()) - asked_at;
  EXPECT_LE(chatted["first_token_ms"].get<uint64_t>(), took) << chatted.dump();
  EXPECT_NE(chatted["why"].get<std::string>().find("a token came out of this lane in"), std::string::npos);
  ::kill(node.pid(), SIGTERM);
  node.wait_exit(60s);
}

// Another node's engine already listens on the lane port this node is given (two users, two
// containers sharing the process table, tests beside each other): the same engine build, a key
// of its own, its own data folder. This node never ends it nor uses it: its lane takes another
// port and starts there, and the other engine still answers its own caller afterwards.
TEST(LaneNodeLive, AnotherNodesEngineOnTheLanePortIsLeftRunning) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const auto test_start = std::chrono::steady_clock::now();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const fs::path other_data = work.path() / "other-node";
  fs::create_directories(other_data / "kv-slots");
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  const std::string other_key = "another-nodes-engine-key";
  ChildSpec spec;
  spec.program = lanes::lane_assets::llama_server_for_tests();
  spec.args = {"-m",        lanes::lane_assets::tiny_model_for_tests().string(),
               "--port",    std::to_string(lane),
               "--host",    "127.0.0.1",
               "--api-key", other_key,
               "-t",        "1",
               "-tb",       "1",
               "-c",        "512",
               "--slot-save-path", (other_data / "kv-slots").string()};
  spec.stderr_file = other_data / "engine-stderr.log";
  auto other = ChildProcess::spawn(spec);
  ASSERT_TRUE(other) << other.error().message;
  auto other_answers = [&] {
    auto r = http_send(lane, "POST", "/completion",
                       {{"Authorization", "Bearer " + other_key}, {"Content-Type", "application/json"}},
                       R"({"prompt":"Hello","n_predict":2})", 30s);
    return r && r->status == 200;
  };
  ASSERT_TRUE(wait_until(other_answers, 120s)) << read_file_bytes(other_data / "engine-stderr.log");

  // The owner names no engine: the one on the port is another node's, not the test's stand-in.
  NodeProcess node(
      headless_node_env(data, port, lane,
                        {{"SIVO_LLAMA_SERVER_BIN", lanes::lane_assets::llama_server_for_tests().string()},
                         {"SIVO_EXTERNAL_ENGINE_URLS", ""}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  EXPECT_NE(node.output().find(fmt::format("[Sivo] lane port {} is held by an engine that is not this node's", lane)),
            std::string::npos)
      << node.output();
  auto health = [&] {
    auto r = health_report(port);
    return r && r->status == 200 ? json::parse(r->body) : json();
  };
  const json before = health();
  ASSERT_TRUE(before["llama_port"].is_number()) << before.dump();
  const uint16_t moved = before["llama_port"].get<uint16_t>();
  EXPECT_NE(moved, lane);

  const auto [status, answer] = post_json(port, "/api/models/switch",
                                          R"({"model_name":"tiny-llama.gguf","load":true})",
                                          {{"x-sivo-local-key", read_local_key(data)}});
  ASSERT_EQ(status, 200) << answer;
  EXPECT_TRUE(wait_until([&] { return lane_reported_ready(port, moved); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             200s - (std::chrono::steady_clock::now() - test_start))))
      << node.output();

  EXPECT_FALSE((*other)->try_wait().has_value()) << "the other node's engine was ended\n" << node.output();
  EXPECT_TRUE(other_answers()) << "the other node's engine no longer answers";
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_TRUE(node.wait_exit(60s).has_value()) << node.output();
  EXPECT_FALSE((*other)->try_wait().has_value()) << "stopping the node ended the other node's engine";
}

// The arguments of a process's command line, from /proc.
std::vector<std::string> command_line_of(pid_t pid) {
  const std::string text = read_file_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// A node allowed two cores of the machine (its CPU affinity, set by taskset as a user or a
// service manager would) starts its lane's engine with two threads, not one per core of the
// machine: threads beyond the cores the process may use only wait for each other.
TEST(LaneNodeLive, ANodePinnedToTwoCoresStartsItsLaneWithTwoThreads) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const sivo::testing::AllowedCpus allowed = sivo::testing::allowed_cpus(2);
  const std::vector<int>& cpus = allowed.first;
  if (cpus.size() < 2) GTEST_SKIP() << "this test runs on a single core";
  if (allowed.count == 2) GTEST_SKIP() << "the test itself is held to two cores";

  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  NodeProcess node(
      headless_node_env(data, port, lane,
                        {{"SIVO_LLAMA_SERVER_BIN", lanes::lane_assets::llama_server_for_tests().string()}}),
      work.path(),
      {"/usr/bin/taskset", "-c", std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), SIVO_BINARY});
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  ASSERT_FALSE(key.empty());
  const auto [status, answer] =
      post_json(port, "/api/models/switch", R"({"model_name":"tiny-llama.gguf","load":true})",
                {{"x-sivo-local-key", key}});
  ASSERT_EQ(status, 200) << answer;

  std::vector<pid_t> engines;
  ASSERT_TRUE(wait_until([&] { return !(engines = llama_engine_pids_on_port(lane)).empty(); }, 120s))
      << node.output();
  const std::vector<std::string> args = command_line_of(engines[0]);
  const auto threads = std::find(args.begin(), args.end(), "-t");
  ASSERT_NE(threads, args.end()) << node.output();
  ASSERT_NE(threads + 1, args.end());
  EXPECT_EQ(*(threads + 1), "2");

  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_TRUE(node.wait_exit(60s).has_value()) << node.output();
}

}  // namespace
}  // namespace sivo::e2e
