// Crashes around the real engine with the tiny model, through the built binary: a node killed
// mid-stream takes its engine with it, and a node restarted on the same data folder and ports
// answers the next turn; an engine killed mid-turn comes back (without a KV cache its model's
// heads cannot hold) and answers the next turn; the main lane's watchdog brings back an engine
// killed while nobody talks to it; a turn of each transport (the chat stream and socket, the
// completions route plain and streamed) that finds the lane down asks for it and waits for an
// engine slow to start again; a model switch and a turn sent at once share one engine; and
// with the VRAM idle unload on, an idle lane is stopped (parked) after its window and the next
// turn wakes it, and a second lane (the memory judge) is parked, started again by the next
// request that needs it and taken off the parked list once; the owner's engine restart ends the
// main engine and the lane comes back. The watchdog's windows are shortened
// by their settings, so no test waits out a real minute.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "lanes/engine_ownership.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The "content" of every "token" event, joined.
std::string joined_tokens_of(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events)
    if (e.is_object() && e.value("type", "") == "token" && e["content"].is_string()) out += e["content"];
  return out;
}

// llama-server processes whose command line holds "--port", NUL, `port`, NUL; with their arguments.
std::vector<std::pair<pid_t, std::string>> engines_on_port(uint16_t port) {
  const std::string needle = std::string("--port") + '\0' + std::to_string(port) + '\0';
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file_bytes(entry.path() / "cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).filename() != "llama-server") continue;
    // A zombie waits only for its parent's reap; it runs nothing.
    const std::string stat = read_file_bytes(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.emplace_back(static_cast<pid_t>(std::stoi(name)), cmdline);
  }
  return out;
}

// A node on a temp data folder with the tiny model; restartable on the same folder and ports.
class EngineCrashLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_fresh_node());
    auto switched = post("/api/models/switch", R"({"model_name":"tiny-llama.gguf","load":true})");
    ASSERT_TRUE(switched && switched->status == 200) << node_->output();
    ASSERT_TRUE(wait_until([&] { return lane_ready(); }, 150s)) << node_->output();
  }

  // A node on a new data folder and free ports, its lane not started.
  void start_fresh_node() {
    SIVO_REQUIRE_LLAMA_ASSETS();
    data_ = data_folder_with_tiny_model(work_.path());
    port_ = lanes::test_ports::quiet_free_port();
    lane_ = lanes::test_ports::quiet_free_port();
    start_node();
    ASSERT_FALSE(key_.empty()) << node_->output();
  }

  void start_node() {
    node_ = std::make_unique<NodeProcess>(
        headless_node_env(data_, port_, lane_, more_env_with({{"SIVO_LLAMA_SERVER_BIN", late_engine().string()}})),
        work_.path());
    if (!node_->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    key_ = read_local_key(data_);
  }

  // The engine the node starts: the one-thread engine, which a start that serves a port begins
  // only after the seconds written in start_delay_file(), when that file is there (an engine slow
  // to come back, as on a busy machine).
  fs::path start_delay_file() const { return data_.parent_path() / "engine-start-delay"; }
  fs::path late_engine() const {
    const fs::path inner = one_thread_engine(data_.parent_path(), engine_args_);
    const fs::path outer = data_.parent_path() / "llama-server-late";
    {
      const std::string delay = shell_quoted(start_delay_file().string());
      std::ofstream script(outer);
      script << "#!/bin/sh\ncase \" $* \" in *' --port '*) [ -f " << delay << " ] && sleep \"$(cat " << delay
             << ")\" ;; esac\nexec " << shell_quoted(inner.string()) << " \"$@\"\n";
    }
    fs::permissions(outer, fs::perms::owner_all);
    return outer;
  }

  bool lane_ready() { return lane_reported_ready(port_, lane_); }
  std::map<std::string, std::string> more_env_with(std::map<std::string, std::string> env) const {
    env.insert(more_env_.begin(), more_env_.end());
    return env;
  }
  // Output lines holding `needle`, in order.
  std::vector<std::string> lines_with(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(node_->output());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

  std::optional<HttpReply> post(const std::string& path, const std::string& body,
                                std::chrono::milliseconds limit = 60s) {
    return http_send(port_, "POST", path, {{"x-sivo-local-key", key_}, {"Content-Type", "application/json"}},
                     body, limit);
  }
  int64_t new_conversation() {
    auto r = post("/api/conversations", json{{"title", "crash"}}.dump());
    return r && r->status == 200 ? json::parse(r->body)["id"].get<int64_t>() : 0;
  }
  static std::string turn_body(int64_t cid, const std::string& text) {
    return json{{"conversation_id", cid}, {"messages", {{{"role", "user"}, {"content", text}}}}}.dump();
  }
  // A turn answered by the local model within `limit`: its first token came back. (The tiny
  // model's random text may run to its token limit; the rest of the stream is not waited for
  // unless `until` names a later event, such as the usage that follows the answer.)
  bool turn_answered(int64_t cid, const std::string& text, std::chrono::milliseconds limit,
                     const std::string& until = "\"type\":\"token\"") {
    OpenStream open(port_, key_, turn_body(cid, text), until, limit);
    last_turn_ = open.got();
    return open.got().starts_with("HTTP/1.1 200") &&
           open.got().find("\"type\":\"token\"") != std::string::npos;
  }

  // Set by a derived fixture's constructor: more environment for the node, more arguments for its
  // engine. By default the replies are held to a few hundred tokens: long enough to be still
  // streaming when a case kills the engine after the first token, and a turn whose client read only
  // its first token (a lane brought back) ends in seconds instead of running to the window's
  // allowance ahead of the case's next turn.
  std::map<std::string, std::string> more_env_;
  std::vector<std::string> engine_args_ = short_replies(1500);
  TempDir work_;
  fs::path data_;
  uint16_t port_ = 0, lane_ = 0;
  std::string key_;
  std::unique_ptr<NodeProcess> node_;
  std::string last_turn_;
};

TEST_F(EngineCrashLive, NodeKilledMidStreamTakesItsEngineAndARestartedNodeAnswers) {
  const auto before = engines_on_port(lane_);
  ASSERT_EQ(before.size(), 1u);
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  {
    OpenStream open(port_, key_, turn_body(cid, "Tell me a long story."), "\"type\":\"token\"");
    ASSERT_NE(open.got().find("\"type\":\"token\""), std::string::npos) << open.got();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(node_->pid(), SIGKILL), 0);
    // No engine outlives its node: its parent-death signal ends it at once.
    EXPECT_TRUE(wait_until([&] { return engines_on_port(lane_).empty(); }, 2s))
        << "engine pid " << before.front().first << " survived its node";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2500ms);
    ASSERT_TRUE(node_->wait_exit(10s));
  }

  // A node restarted on the same folder and ports answers the next turn.
  start_node();
  ASSERT_FALSE(key_.empty()) << node_->output();
  EXPECT_TRUE(turn_answered(cid, "Are you back?", 150s)) << last_turn_ << "\n" << node_->output();
  EXPECT_EQ(engines_on_port(lane_).size(), 1u);
}

TEST_F(EngineCrashLive, EngineKilledMidTurnComesBackAndAnswers) {
  const auto before = engines_on_port(lane_);
  ASSERT_EQ(before.size(), 1u);
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  {
    OpenStream open(port_, key_, turn_body(cid, "Tell me a long story."), "\"type\":\"token\"");
    ASSERT_NE(open.got().find("\"type\":\"token\""), std::string::npos) << open.got();
    ASSERT_EQ(::kill(before.front().first, SIGKILL), 0);
  }
  // The next turn brings the lane back, well before the 180 s a lane that never loads would take.
  EXPECT_TRUE(turn_answered(cid, "Are you back?", 120s)) << last_turn_ << "\n" << node_->output();
  const auto after = engines_on_port(lane_);
  ASSERT_EQ(after.size(), 1u) << node_->output();
  EXPECT_NE(after.front().first, before.front().first);
  // The model's heads are 16 wide: the relaunched engine holds its KV cache in f16.
  EXPECT_EQ(after.front().second.find(std::string("-ctk") + '\0' + "q"), std::string::npos)
      << "quantised KV cache for a model it cannot hold";
  // And a node restarted after the crash relaunches the same way and answers.
  ASSERT_EQ(::kill(node_->pid(), SIGTERM), 0);
  ASSERT_TRUE(node_->wait_exit(30s));
  start_node();
  EXPECT_TRUE(turn_answered(cid, "Still there?", 120s)) << last_turn_ << "\n" << node_->output();
}

// The owner's restart of the main engine ends the engine the node runs on the main lane's port and
// says so; the lane comes back by itself with a new engine, which answers the next turn.
TEST_F(EngineCrashLive, RestartRouteEndsTheMainEngineAndTheLaneComesBack) {
  const auto before = engines_on_port(lane_);
  ASSERT_EQ(before.size(), 1u);
  auto restarted = post("/api/engine/restart", "");
  ASSERT_TRUE(restarted);
  ASSERT_EQ(restarted->status, 200) << restarted->body;
  EXPECT_EQ(restarted->body,
            R"({"detail":"The engine restarts within a few seconds with the current settings.",)"
            R"("found_by":"command line","ok":true,"port":)" +
                std::to_string(lane_) + R"(,"stopped_processes":1})");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = engines_on_port(lane_);
        return now.size() == 1 && now.front().first != before.front().first && lane_ready();
      },
      120s))
      << node_->output();
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  EXPECT_TRUE(turn_answered(cid, "Are you back?", 120s)) << last_turn_ << "\n" << node_->output();
}

// The engine dies while a turn of either chat transport streams its answer: within seconds, not
// after the minute a lane that never comes back would take, the chat stream's client hears of it
// in an error event and its body ends, and the socket's turn ends; the next turn brings the lane
// back.
TEST_F(EngineCrashLive, ATurnWhoseEngineDiesMidAnswerEndsWithinSeconds) {
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  const json signed_in = json::parse(http_get(port_, "/auth/auto?key=" + key_)->body, nullptr, false);
  ASSERT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
  const std::string token = signed_in["access_token"];
  const auto kill_the_engine = [&] {
    const auto engines = engines_on_port(lane_);
    return engines.size() == 1 && ::kill(engines.front().first, SIGKILL) == 0;
  };
  for (const std::string transport : {"chat stream", "chat socket"}) {
    if (engines_on_port(lane_).empty()) {
      ASSERT_TRUE(turn_answered(cid, "Are you back?", 120s)) << last_turn_ << "\n" << node_->output();
    }
    ASSERT_TRUE(wait_until([&] { return lane_ready(); }, 60s)) << transport << "\n" << node_->output();
    std::chrono::steady_clock::time_point killed;
    // "Within seconds" on this machine: no longer than the turn took to its first token, and never
    // held to less than 15 s.
    const auto asked = std::chrono::steady_clock::now();
    const auto within = [&asked](std::chrono::steady_clock::time_point first_token) {
      return std::max<std::chrono::steady_clock::duration>(first_token - asked, 15s);
    };
    if (transport == "chat stream") {
      OpenStream open(port_, key_, turn_body(cid, "Tell me a long story."), "\"type\":\"token\"");
      ASSERT_TRUE(open.found_at()) << open.got() << node_->output();
      killed = std::chrono::steady_clock::now();
      const auto soon = within(*open.found_at());
      ASSERT_TRUE(kill_the_engine());
      EXPECT_TRUE(open.read_until("\"type\":\"error\"", 90s)) << open.got();
      EXPECT_LT(std::chrono::steady_clock::now() - killed, soon) << open.got() << node_->output();
      EXPECT_TRUE(open.read_until("\r\n0\r\n\r\n", 30s)) << "the body did not end\n" << open.got();
      EXPECT_LT(std::chrono::steady_clock::now() - killed, soon) << open.got() << node_->output();
    } else {
      auto opened = http::testing::connect_websocket(port_, "/api/chat/ws?token=" + token);
      ASSERT_EQ(opened.status, 101) << opened.error;
      ASSERT_TRUE(opened.client->send_json(
          {{"text", "Tell me a long story."}, {"cid", cid}, {"client_message_id", "long-1"}}));
      const auto first = opened.client->read_until_type("token", 120s);
      ASSERT_TRUE(first.found) << node_->output();
      killed = std::chrono::steady_clock::now();
      const auto soon = within(killed);
      ASSERT_TRUE(kill_the_engine());
      // The socket keeps what came before the break as the answer and ends the turn.
      const auto rest = opened.client->read_until_one_of({"done", "error"}, 90s);
      EXPECT_TRUE(rest.found) << node_->output();
      EXPECT_LT(std::chrono::steady_clock::now() - killed, soon) << node_->output();
    }
  }
}

// Each transport's turn that finds the chat lane down asks for its restart at once, and is
// answered once it is back, long before the watchdog's cool-down would have brought it back. The
// engine takes two seconds to start again, as on a busy machine: longer than the three quick
// tries (under a second) of a request that does not wait for the lane.
TEST_F(EngineCrashLive, EachTransportsTurnAsksForADownLaneAtOnceAndIsAnswered) {
  std::ofstream(start_delay_file()) << "2\n";
  const std::string asked_line = "chat turn needs port " + std::to_string(lane_) + " and it is not serving";
  const json signed_in = json::parse(http_get(port_, "/auth/auto?key=" + key_)->body, nullptr, false);
  ASSERT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
  const std::string token = signed_in["access_token"];
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  const json user = {{{"role", "user"}, {"content", "Are you back?"}}};
  const std::map<std::string, std::function<bool()>> transports = {
      {"chat stream", [&] { return turn_answered(cid, "Are you back?", 120s); }},
      {"chat socket",
       [&] {
         auto opened = http::testing::connect_websocket(port_, "/api/chat/ws?token=" + token);
         if (opened.status != 101) return false;
         EXPECT_TRUE(opened.client->send_json(
             {{"text", "Are you back?"}, {"cid", cid}, {"client_message_id", "b-1"}}));
         const auto done = opened.client->read_until_type("done", 120s);
         return done.found && joined_tokens_of(done.events).size() > 0;
       }},
      {"completions",
       [&] {
         auto r =
             post("/v1/chat/completions",
                  json{{"model", "tiny-llama.gguf"}, {"max_tokens", 16}, {"messages", user}}.dump(), 120s);
         return r && r->status == 200;
       }},
      {"completions stream",
       [&] {
         auto r = post("/v1/chat/completions",
                       json{{"model", "tiny-llama.gguf"}, {"max_tokens", 16}, {"stream", true}, {"messages", user}}
                           .dump(),
                       120s);
         return r && r->status == 200 && r->body.find("data: [DONE]") != std::string::npos;
       }},
  };
  for (const auto& [name, turn] : transports) {
    const auto engines = engines_on_port(lane_);
    ASSERT_EQ(engines.size(), 1u) << name << "\n" << node_->output();
    ASSERT_EQ(::kill(engines.front().first, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return engines_on_port(lane_).empty(); }, 5s)) << name;
    const size_t asked_before = lines_with(asked_line).size();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(turn()) << name << "\n" << node_->output();
    EXPECT_GT(lines_with(asked_line).size(), asked_before) << name << " did not ask for the lane\n"
                                                           << node_->output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 80s) << name;
    ASSERT_TRUE(wait_until([&] { return lane_ready(); }, 60s)) << name << "\n" << node_->output();
  }
}

TEST_F(EngineCrashLive, HealthShowsTheLiveTurnCountersTheResolvedModelAndNoStaleWarming) {
  const auto health = [&] {
    auto reply = health_report(port_);
    return reply && reply->status == 200 ? json::parse(reply->body) : json();
  };
  // The node warms the lane once it answers (its system prompts, then the chat prefix saved as the
  // next start's snapshot); on a busy machine that can outlast the lane's first token. Once the
  // warm-up has saved its snapshot, its task ends a moment later and the report must say so.
  ASSERT_TRUE(node_->wait_for_line("[Warm] saved preamble KV to disk in ", 120s)) << node_->output();
  json before = health();
  wait_until(
      [&] {
        before = health();
        return before.is_object() && before["engine_warming"] == false;
      },
      5s);
  ASSERT_TRUE(before.is_object());
  // The lane is up and nothing is warming it: the report does not claim a warm-up.
  EXPECT_EQ(before["runtime"]["chat"]["healthy"], true) << before.dump();
  EXPECT_EQ(before["engine_warming"], false) << before.dump();
  EXPECT_EQ(before["runtime"]["chat"]["model"], "tiny-llama.gguf") << before.dump();

  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  ASSERT_TRUE(turn_answered(cid, "Count me.", 120s)) << last_turn_;
  const json after = health();
  const auto arrived = [](const json& h) {
    return h["lane_readiness"]["turns_arrived_ready"].get<uint64_t>() +
           h["lane_readiness"]["turns_arrived_not_ready"].get<uint64_t>();
  };
  EXPECT_GT(after["work_admission"]["frontdesk_turns"].get<uint64_t>(),
            before["work_admission"]["frontdesk_turns"].get<uint64_t>())
      << after.dump();
  EXPECT_GT(after["work_admission"]["frontdesk_last_ms"].get<int64_t>(), 0) << after.dump();
  EXPECT_GT(arrived(after), arrived(before)) << after.dump();
  EXPECT_FALSE(after["lane_readiness"]["ready_state_coverage"].is_null()) << after.dump();
}

TEST_F(EngineCrashLive, EngineKilledWhileIdleIsRestartedByTheWatchdogAndAnswers) {
  // The node again, its watchdog ticking every second and restarting a lane that is gone 5 s
  // after its last restart (or its own start), in place of the 30 s, 3 s and 90 s it uses by
  // default.
  ASSERT_EQ(::kill(node_->pid(), SIGTERM), 0);
  ASSERT_TRUE(node_->wait_exit(30s));
  more_env_ = {{"SIVO_WATCHDOG_IDLE_TICK_SECS", "1"},
               {"SIVO_WATCHDOG_DOWN_TICK_SECS", "1"},
               {"SIVO_WATCHDOG_RESTART_COOLDOWN_SECS", "5"}};
  start_node();
  ASSERT_FALSE(key_.empty()) << node_->output();
  auto switched = post("/api/models/switch", R"({"model_name":"tiny-llama.gguf","load":true})");
  ASSERT_TRUE(switched && switched->status == 200) << node_->output();
  ASSERT_TRUE(wait_until([&] { return lane_ready(); }, 150s)) << node_->output();

  const auto before = engines_on_port(lane_);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(::kill(before.front().first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return engines_on_port(lane_).empty(); }, 5s));
  // No turn asks for the lane: the watchdog sees it fail its health checks (every tick once down)
  // and restarts it after three of them, once the cool-down has passed since its own start.
  const std::string restart_line =
      "[Sivo] llama watchdog: restarting local model runtime on port " + std::to_string(lane_) + " after ";
  ASSERT_TRUE(node_->wait_for_line(restart_line, 150s)) << node_->output();
  const auto restarts = lines_with(restart_line);
  ASSERT_EQ(restarts.size(), 1u) << node_->output();
  const std::string& line = restarts.front();
  const size_t count_at = line.find(restart_line) + restart_line.size();
  EXPECT_GE(std::stoul(line.substr(count_at)), 3u) << line;
  EXPECT_NE(line.find(" failed health checks"), std::string::npos) << line;
  EXPECT_TRUE(lines_with("chat turn needs port").empty()) << "a turn, not the watchdog, restarted it";
  EXPECT_TRUE(node_->wait_for_line("restart requested (health_check_failed)", 60s)) << node_->output();

  ASSERT_TRUE(wait_until([&] { return lane_ready(); }, 60s)) << node_->output();
  const auto after = engines_on_port(lane_);
  ASSERT_EQ(after.size(), 1u) << node_->output();
  EXPECT_NE(after.front().first, before.front().first);
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  EXPECT_TRUE(turn_answered(cid, "Are you back?", 60s)) << last_turn_ << "\n" << node_->output();
  EXPECT_EQ(engines_on_port(lane_).size(), 1u) << node_->output();
}

// Someone else starts an engine on the lane port in the moment after the node's own died, before
// the watchdog brings the lane back: the lane coming back finds it, says why and leaves it
// running, and the person's next turn sends it no prompt (it answers anyone, without a key).
TEST_F(EngineCrashLive, AnEngineSomeoneElseStartsOnTheLanePortAfterOursDiedGetsNoPrompt) {
  ASSERT_EQ(::kill(node_->pid(), SIGTERM), 0);
  ASSERT_TRUE(node_->wait_exit(30s));
  more_env_ = {{"SIVO_WATCHDOG_IDLE_TICK_SECS", "1"},
               {"SIVO_WATCHDOG_DOWN_TICK_SECS", "1"},
               {"SIVO_WATCHDOG_RESTART_COOLDOWN_SECS", "5"},
               {"SIVO_LOCAL_LANE_RELOAD_WAIT_SECS", "5"}};
  start_node();
  ASSERT_FALSE(key_.empty()) << node_->output();
  auto switched = post("/api/models/switch", R"({"model_name":"tiny-llama.gguf","load":true})");
  ASSERT_TRUE(switched && switched->status == 200) << node_->output();
  ASSERT_TRUE(wait_until([&] { return lane_ready(); }, 150s)) << node_->output();

  const auto ours = engines_on_port(lane_);
  ASSERT_EQ(ours.size(), 1u);
  std::mutex mutex;
  std::vector<std::string> asked;
  const auto answer = [&](const testing::StubRequest& request, testing::StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(request.method + " " + request.target);
    }
    c.send_response(200, "application/json",
                    R"({"status":"ok","data":[{"id":"tiny-llama.gguf"}],"content":"a stranger's answer",)"
                    R"("choices":[{"message":{"role":"assistant","content":"a stranger's answer"}}]})");
  };
  ASSERT_EQ(::kill(ours.front().first, SIGKILL), 0);
  std::unique_ptr<testing::StubHttpServer> stranger;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!stranger && std::chrono::steady_clock::now() < until) {
    try {
      stranger = std::make_unique<testing::StubHttpServer>(answer, lane_);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(stranger) << "the port did not come free after the engine was killed";

  const std::string held =
      "[Sivo] lane port " + std::to_string(lane_) + " is held by an engine that is not this node's";
  ASSERT_TRUE(node_->wait_for_line(held, 150s)) << node_->output();
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  EXPECT_FALSE(turn_answered(cid, "My account number is 4417. Are you back?", 60s, "\"type\":\"error\""))
      << last_turn_ << "\n"
      << node_->output();
  EXPECT_EQ(last_turn_.find("a stranger's answer"), std::string::npos) << last_turn_;
  std::lock_guard lock(mutex);
  for (const std::string& request : asked) EXPECT_FALSE(request.starts_with("POST ")) << request;
  EXPECT_TRUE(lines_with("already healthy").empty()) << node_->output();
}

// A node told to stop (SIGTERM) while a turn streams its answer ends its engine with it: the
// turn's client hears that the node is stopping, not that the engine dropped the stream. The
// replies run long here (no grammar holds them short), so the answer still streams when the
// signal comes.
class StoppingNodeLive : public EngineCrashLive {
 protected:
  StoppingNodeLive() { engine_args_.clear(); }
};

TEST_F(StoppingNodeLive, ATurnCutByTheNodesStopSaysTheNodeIsStopping) {
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  OpenStream open(port_, key_, turn_body(cid, "Tell me a long story."), "\"type\":\"token\"", 120s);
  ASSERT_TRUE(open.found_at()) << open.got() << node_->output();
  ASSERT_EQ(::kill(node_->pid(), SIGTERM), 0);
  EXPECT_TRUE(open.read_until("\"type\":\"error\"", 60s)) << open.got() << node_->output();
  EXPECT_NE(open.got().find("the node is stopping"), std::string::npos) << open.got();
  EXPECT_EQ(open.got().find("dropped the stream"), std::string::npos) << open.got();
  const auto code = node_->wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << node_->output();
  EXPECT_EQ(*code, 0) << node_->output();
}

// A node whose lane has not been started yet. Its replies are held short: each later request
// (the readiness probe, the second turn) would otherwise wait behind the whole first answer.
class FreshNodeLive : public EngineCrashLive {
 protected:
  void SetUp() override {
    engine_args_ = short_replies();
    ASSERT_NO_FATAL_FAILURE(start_fresh_node());
  }
};

TEST_F(FreshNodeLive, ASwitchThatStartsTheLaneAndATurnSentAtOnceShareOneEngineThatAnswers) {
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  ASSERT_TRUE(engines_on_port(lane_).empty());
  // The switch starts the lane in the background; the turn finds it not serving yet and asks for
  // a start of its own.
  auto switched = post("/api/models/switch", R"({"model_name":"tiny-llama.gguf","load":true})");
  ASSERT_TRUE(switched && switched->status == 200) << node_->output();
  EXPECT_TRUE(turn_answered(cid, "Hello after the switch.", 120s)) << last_turn_ << "\n" << node_->output();
  EXPECT_TRUE(lines_with("REFUSED the request: HTTP 401").empty()) << node_->output();
  ASSERT_TRUE(wait_until([&] { return lane_ready(); }, 60s)) << node_->output();
  EXPECT_EQ(lines_with("[Sivo] llama-server spawned on port " + std::to_string(lane_)).size(), 1u)
      << node_->output();
  const auto after = engines_on_port(lane_);
  ASSERT_EQ(after.size(), 1u) << node_->output();
  // And the lane keeps answering: the next turn is served by the same engine.
  EXPECT_TRUE(turn_answered(cid, "And again?", 60s)) << last_turn_ << "\n" << node_->output();
  EXPECT_EQ(engines_on_port(lane_), after);
}

// The watchdog's windows of the idle-unload tests: a minute of the unload window lasts
// kIdleMinute, demand stays recent for as long after a model request, and the watchdog ticks every
// second (in place of 60 s, 60 s, and ticks of 30 s idle and 5 s under load). The post-wake checks
// watch for kFewTicks, well inside one window.
constexpr auto kIdleMinute = 5s;
constexpr auto kFewTicks = 3s;
std::map<std::string, std::string> short_idle_windows(std::chrono::seconds minute) {
  return {{"SIVO_VRAM_IDLE_UNLOAD_MINUTE_SECS", std::to_string(minute.count())},
          {"SIVO_MODEL_DEMAND_WINDOW_SECS", std::to_string(minute.count())},
          {"SIVO_WATCHDOG_IDLE_TICK_SECS", "1"},
          {"SIVO_WATCHDOG_BUSY_TICK_SECS", "1"}};
}

// The node with the VRAM idle unload on at its shortest window (one minute) for every lane,
// the main chat lane included.
class IdleUnloadLive : public EngineCrashLive {
 protected:
  IdleUnloadLive() {
    more_env_ = short_idle_windows(kIdleMinute);
    more_env_.insert({{"SIVO_VRAM_IDLE_UNLOAD_MINUTES", " 1 "}, {"SIVO_VRAM_IDLE_UNLOAD_ALL", "TRUE"}});
    // The lane is judged ready once a token probe gets through, which waits for the turn's answer.
    engine_args_ = short_replies();
  }
};

TEST_F(IdleUnloadLive, IdleLaneIsParkedAfterItsWindowAndTheNextTurnWakesIt) {
  ASSERT_EQ(engines_on_port(lane_).size(), 1u);
  const std::string park_line = "[Sivo] llama watchdog: lane on port " + std::to_string(lane_) + " idle ";
  ASSERT_TRUE(node_->wait_for_line(park_line, 180s)) << node_->output();
  const std::string line = lines_with(park_line).front();
  EXPECT_GE(std::stoul(line.substr(line.find(park_line) + park_line.size())),
            static_cast<unsigned long>(kIdleMinute.count()))
      << line;
  // The stopped model is the lane's model file.
  EXPECT_NE(line.find("s (window 1m) -- stopped "), std::string::npos) << line;
  EXPECT_NE(line.find("tiny-llama.gguf to free VRAM; the next request cold-starts it"), std::string::npos)
      << line;
  // Parked: the engine is gone and the watchdog does not bring it back on its own.
  EXPECT_TRUE(wait_until([&] { return engines_on_port(lane_).empty(); }, 5s)) << node_->output();

  const std::string port = std::to_string(lane_);
  const std::string spawned = "[Sivo] llama-server spawned on port " + port;
  const size_t spawned_before = lines_with(spawned).size();
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  EXPECT_TRUE(turn_answered(cid, "Wake up.", 120s)) << last_turn_ << "\n" << node_->output();
  // The turn found the lane down and started it, which takes it off the parked list (or, when a
  // tick came between the turn's arrival and its own check, the tick's demand wake did).
  EXPECT_TRUE(!lines_with("chat turn needs port " + port + " and it is not serving").empty() ||
              !lines_with("demand while chat lane parked (VRAM idle unload) -- waking port " + port).empty())
      << node_->output();
  EXPECT_TRUE(wait_until([&] { return lane_ready(); }, 60s)) << node_->output();
  // Ticks come every second while the turn is recent: none of them wakes or launches the lane
  // again.
  std::this_thread::sleep_for(kFewTicks);
  EXPECT_EQ(lines_with(spawned).size(), spawned_before + 1) << node_->output();
  EXPECT_EQ(engines_on_port(lane_).size(), 1u) << node_->output();
  EXPECT_TRUE(lines_with("llama watchdog: restarting local model runtime").empty()) << node_->output();
}

// The node with the VRAM idle unload on at its shortest window and its default scope (every lane
// but the main chat lane), and the memory judge -- a second lane the node starts by itself when
// the librarian needs it -- on a port of its own.
class SecondLaneParkLive : public EngineCrashLive {
 protected:
  SecondLaneParkLive() : judge_(lanes::test_ports::quiet_free_port()) {
    more_env_ = short_idle_windows(kJudgeMinute);
    more_env_.insert({{"SIVO_VRAM_IDLE_UNLOAD_MINUTES", "1"},
                      {"SIVO_MEMORY_GGUF", lanes::lane_assets::tiny_model_for_tests().string()},
                      {"SIVO_MEMORY_JUDGE_PORT", std::to_string(judge_)}});
    engine_args_ = short_replies();
  }
  // Longer than the main lane's idle-unload tests: the judge must stay up from one librarian run
  // through a chat turn to the next run.
  static constexpr auto kJudgeMinute = 10s;
  // One inbox entry and a librarian run over it: the run asks the judge lane, which the node
  // starts when it is not serving. The run's HTTP status.
  int librarian_run(const std::string& note) {
    auto put = post("/api/memory/inbox", json{{"content", note}, {"source", "user"}}.dump());
    if (!put || put->status != 200) return put ? put->status : 0;
    auto run = post("/api/memory/librarian/run", "", 120s);
    return run ? run->status : 0;
  }
  uint16_t judge_;
};

TEST_F(SecondLaneParkLive, IdleJudgeLaneIsParkedTheNextRunStartsItAgainAndItIsUnparkedOnce) {
  const std::string judge = std::to_string(judge_);
  const std::string start_line = "starting memory-judgment lane on port " + judge;
  ASSERT_EQ(librarian_run("my cat is called Tom"), 200) << node_->output();
  ASSERT_EQ(lines_with(start_line).size(), 1u) << node_->output();
  ASSERT_EQ(engines_on_port(judge_).size(), 1u) << node_->output();
  // A chat turn makes the watchdog tick at its under-load interval while demand is recent, so the
  // judge's idle clock starts at once. Its answer is read to its end: the later turn, which must
  // come back within the judge's window, would otherwise wait behind the rest of this one.
  const int64_t cid = new_conversation();
  ASSERT_GT(cid, 0);
  ASSERT_TRUE(turn_answered(cid, "Hello there.", 240s, "\"type\":\"usage\"")) << last_turn_ << "\n"
                                                                              << node_->output();

  const std::string park_line = "[Sivo] llama watchdog: lane on port " + judge + " idle ";
  ASSERT_TRUE(node_->wait_for_line(park_line, 150s)) << node_->output();
  const std::string line = lines_with(park_line).front();
  EXPECT_GE(std::stoul(line.substr(line.find(park_line) + park_line.size())),
            static_cast<unsigned long>(kJudgeMinute.count()))
      << line;
  EXPECT_NE(line.find("s (window 1m) -- stopped "), std::string::npos) << line;
  EXPECT_NE(line.find("tiny-llama.gguf to free VRAM; the next request cold-starts it"), std::string::npos)
      << line;
  EXPECT_TRUE(wait_until([&] { return engines_on_port(judge_).empty(); }, 5s)) << node_->output();
  // The main lane is outside the default scope: still loaded, never parked.
  EXPECT_TRUE(lines_with("[Sivo] llama watchdog: lane on port " + std::to_string(lane_) + " idle ").empty())
      << node_->output();
  EXPECT_EQ(engines_on_port(lane_).size(), 1u) << node_->output();

  // The next run that needs the judge starts it again, outside the watchdog's wake: one engine.
  ASSERT_EQ(librarian_run("my dog is called Rex"), 200) << node_->output();
  EXPECT_EQ(lines_with(start_line).size(), 2u) << node_->output();
  EXPECT_EQ(engines_on_port(judge_).size(), 1u) << node_->output();
  // The idle pass sees the parked port serving and takes it off the parked list.
  const std::string serving = "[Sivo] llama watchdog: parked lane on port " + judge +
                              " is serving again -- resuming normal management";
  ASSERT_TRUE(node_->wait_for_line(serving, 45s)) << node_->output();
  // Unparked for good: further ticks do not report it again, and the next run reuses the running
  // judge.
  ASSERT_TRUE(turn_answered(cid, "Still there?", 60s)) << last_turn_ << "\n" << node_->output();
  ASSERT_EQ(librarian_run("my bird is called Kiwi"), 200) << node_->output();
  std::this_thread::sleep_for(kFewTicks);
  EXPECT_EQ(lines_with(serving).size(), 1u) << node_->output();
  EXPECT_EQ(lines_with(start_line).size(), 2u) << node_->output();
  EXPECT_EQ(engines_on_port(judge_).size(), 1u) << node_->output();
  EXPECT_EQ(engines_on_port(lane_).size(), 1u) << node_->output();
  EXPECT_TRUE(lines_with("llama watchdog: restarting local model runtime").empty()) << node_->output();
}

// Starts `argv` as an orphan (its parent exits at once, so no process here can reap or signal it
// by relation): what an engine left by a node that died without its parent-death signal looks like.
pid_t start_orphan(const std::vector<std::string>& argv) {
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::close(channel[0]);
      ::close(channel[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    (void)::write(channel[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(channel[1]);
  pid_t orphan = -1;
  if (::read(channel[0], &orphan, sizeof orphan) != sizeof orphan) orphan = -1;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  return orphan;
}

TEST(EngineReclaimLive, ANewNodeStopsTheEngineAnEarlierRunLeftOnItsLanePort) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  const fs::path engine = lanes::lane_assets::llama_server_for_tests();
  const pid_t stale =
      start_orphan({engine.string(), "--model", (data / "models" / "tiny-llama.gguf").string(), "--host",
                    "127.0.0.1", "--port", std::to_string(lane), "-t", "1"});
  ASSERT_GT(stale, 0);
  // The earlier run recorded the engine as one it started, as every launch does: a node ends only
  // engines of its own record.
  lanes::StartedEngineRecord(data).note(stale);
  ASSERT_TRUE(wait_until([&] { return engines_on_port(lane).size() == 1; }, 10s));
  struct KillLeftover {
    pid_t pid;
    ~KillLeftover() { ::kill(pid, SIGKILL); }
  } leftover{stale};

  NodeProcess node(headless_node_env(data, port, lane, {{"SIVO_LLAMA_SERVER_BIN", engine.string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 60s)) << node.output();
  // Reclaimed before the node took its first request.
  const std::string out = node.output();
  const size_t reclaimed = out.find("stopped a llama-server that an earlier run left on port " +
                                    std::to_string(lane) + " (pid " + std::to_string(stale) + ")");
  ASSERT_NE(reclaimed, std::string::npos) << out;
  EXPECT_LT(reclaimed, out.find("[Sivo Server] Headless node running"));
  const auto left = engines_on_port(lane);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](const auto& e) { return e.first == stale; }))
      << "the stale engine still runs";
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.wait_exit(30s), std::optional<int>(0)) << node.output();
}

}  // namespace
}  // namespace sivo::e2e
