// WorldSense through the built binary: with its period set short, a model lane that stops
// answering is reported once as lane_down and, when it answers again, once as lane_up; each change
// is kept as one of the assistant's memories. In a network of the test's own, a feed (a stand-in
// on a public documentation address, reached through the node's outbound fetcher) whose headlines
// change is reported as a pulse, and its text is never kept as a memory. The session lock and the
// microphone, read by the desktop's own tools (stand-ins on the node's PATH here), hold back the
// offers of help while the person is away and reach the operator's situation line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

TEST(WorldSense, ALaneThatStopsAnsweringAndComesBackIsReportedOnceEachWay) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  const uint16_t lane = free_port();
  // A lane that answers: a port something listens on.
  auto listening = std::make_unique<PortHolder>(lane);
  ASSERT_TRUE(listening->ok());
  NodeProcess node(headless_node_env(data, port, lane,
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(free_port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_WORLD_SENSE_PERIOD_MS", "200"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  // A few ticks with the lane up, then it goes.
  std::this_thread::sleep_for(700ms);
  listening.reset();
  const std::string down =
      "[WorldSense] lane_down: model lane :" + std::to_string(lane) + " stopped answering";
  ASSERT_TRUE(node.wait_for_line(down, 10s)) << node.output();
  listening = std::make_unique<PortHolder>(lane);
  ASSERT_TRUE(listening->ok());
  const std::string up = "[WorldSense] lane_up: model lane :" + std::to_string(lane) + " is back";
  ASSERT_TRUE(node.wait_for_line(up, 10s)) << node.output();
  EXPECT_EQ(count_of(node.output(), down), 1u);
  EXPECT_EQ(count_of(node.output(), up), 1u);
  ASSERT_TRUE(wait_until(
      [&] {
        return read_node_column(data / "sivora.db",
                                "SELECT COUNT(*) FROM memory WHERE value LIKE 'SITUATION CHANGE (lane_%'") ==
               std::vector<std::string>{"2"};
      },
      10s));
}

// The session-lock and audio tools as the node finds them on its PATH: each prints what its file
// in `dir` holds and counts its calls there.
void write_presence_tools(const fs::path& dir) {
  fs::create_directories(dir);
  const auto tool = [&](const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  };
  tool("loginctl", "printf 'LockedHint=%s\\n' \"$(cat '" + (dir / "locked").string() + "')\"\n");
  tool("pw-dump", "cat '" + (dir / "audio").string() + "'\necho >> '" + (dir / "calls").string() + "'\n");
}

size_t calls_of(const fs::path& dir) {
  std::ifstream in(dir / "calls");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(WorldSense, ALockedSessionOrALiveCallHoldsBackOffersOfHelpAndReachesTheRunsSituationLine) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path tools = work.path() / "tools";
  write_presence_tools(tools);
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(
      "scripted-operator",
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_write", "write_file", {{"path", "notes.txt"}, {"content", "quiet hours"}})}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call("call_done", "task_complete",
                                                                   {{"summary", "Wrote notes.txt."}})})},
      {{"makes", "nothing"},
       {"interactive", false},
       {"changes_files", true},
       {"needs_tools", true},
       {"how_much", "small"},
       {"answerable_from_the_message_alone", false},
       {"say", "Noted."}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_WORLD_SENSE_PERIOD_MS"] = "100";
  env["SIVO_KERNEL_ALL_BUILDS"] = "1";
  env["PATH"] = tools.string() + ":" + std::getenv("PATH");
  const std::string live_call =
      R"([{"type":"PipeWire:Interface:Node","info":{"props":{"media.class":"Stream/Input/Audio"},"state": "running"}}])";
  const std::string idle_input =
      R"([{"type":"PipeWire:Interface:Node","info":{"props":{"media.class":"Stream/Input/Audio"},"state": "idle"}}])";
  std::ofstream(tools / "locked") << "no";
  std::ofstream(tools / "audio") << idle_input;
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const std::string held = "[WorldSense] suppressed proactive 'proactive_help' (locked or mic live)";

  struct Case {
    const char* what;
    std::string locked;
    std::string audio;
    bool held_back;
  };
  const std::vector<Case> cases{
      {"a locked session", "yes", "[]", true},
      {"a live call", "no", live_call, true},
      {"an input stream that is not running", "no", idle_input, false},
      {"no audio streams at all", "no", "[]", false},
  };
  for (const Case& c : cases) {
    std::ofstream(tools / "locked") << c.locked;
    std::ofstream(tools / "audio") << c.audio;
    // Two more calls: the sample that began after the change has been kept.
    const size_t seen = calls_of(tools);
    ASSERT_TRUE(wait_until([&] { return calls_of(tools) >= seen + 2; }, 20s)) << c.what << node.output();
    const size_t held_before = count_of(node.output(), held);
    const size_t queued_before = n.call("GET", "/api/notifications", tokens.owner).second.size();
    const auto pushed =
        n.call("POST", "/api/screen-awareness/test", tokens.owner, json{{"force", true}}.dump());
    ASSERT_EQ(pushed.first, 200) << pushed.second;
    if (c.held_back) {
      EXPECT_TRUE(wait_until([&] { return count_of(node.output(), held) == held_before + 1; }, 5s))
          << c.what << node.output();
    }
    const json queued = n.call("GET", "/api/notifications", tokens.owner).second;
    EXPECT_EQ(queued.size(), queued_before + (c.held_back ? 0 : 1)) << c.what << queued;
    EXPECT_EQ(count_of(node.output(), held), held_before + (c.held_back ? 1 : 0)) << c.what;
  }

  // The run's goal names the situation the latest sample saw.
  std::ofstream(tools / "locked") << "yes";
  const size_t seen = calls_of(tools);
  ASSERT_TRUE(wait_until([&] { return calls_of(tools) >= seen + 2; }, 20s)) << node.output();
  const json provider = scripted_provider(lane.port(), "scripted-operator", "sk-world-sense-e2e");
  ASSERT_EQ(n.call("POST", "/api/providers", tokens.owner, provider.dump()).first, 200);
  const auto run = n.call(
      "POST", "/api/operator", tokens.owner,
      json{{"task", "Put the words quiet hours into notes.txt."}, {"model", "remote/scripted-operator"}}
          .dump());
  ASSERT_EQ(run.first, 200) << run.second;
  const auto [ended, done] = n.wait_job_end(run.second, tokens.owner, 120s);
  ASSERT_TRUE(ended) << done << node.output();
  bool situated = false;
  for (const auto& body : lane.completions()) {
    const std::string text = body.dump();
    const size_t at = text.find("CURRENT SITUATION: ");
    if (at == std::string::npos) continue;
    const std::string line = text.substr(at, text.find("\\n", at) - at);
    EXPECT_NE(line.find("h local"), std::string::npos) << line;
    EXPECT_NE(line.find("session LOCKED"), std::string::npos) << line;
    situated = true;
    break;
  }
  EXPECT_TRUE(situated) << "no kernel request named the situation among " << lane.completions().size() << "\n"
                        << node.output();
}

// Runs in a thread of its own, whose network namespace (and so the node's) is the test's own.
void feed_pulse_case() {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  std::mutex mutex;
  std::string headline = "Quiet morning";
  to_public_side();
  sivo::testing::StubHttpServer site(
      [&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
        if (req.target.starts_with("/feed")) {
          std::lock_guard lock(mutex);
          conn.send_response(200, "application/rss+xml",
                             "<rss><channel><title>Site</title><item><title>" + headline +
                                 "</title></item></channel></rss>");
          return;
        }
        conn.send_response(200, "text/plain", "ok");
      },
      0, kPublicStandIn);
  to_node_side();
  const std::string origin = std::string("http://") + kPublicStandIn + ":" + std::to_string(site.port());
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port(),
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(free_port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_WORLD_SENSE_PERIOD_MS", "100"},
                                      {"SIVO_WORLD_SENSE_CONNECTIVITY_URL", origin + "/ok"},
                                      {"SIVO_WORLD_SENSE_FEEDS", origin + "/feed.xml"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  // The first reading of the feed is the baseline; a change of its headlines is a pulse.
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(mutex);
    headline = "Comet seen over the harbour";
  }
  const std::string pulse = "[WorldSense] news_pulse: fresh headlines: Comet seen over the harbour";
  ASSERT_TRUE(node.wait_for_line(pulse, 15s)) << node.output();
  EXPECT_EQ(count_of(node.output(), pulse), 1u);
  EXPECT_EQ(read_node_column(data / "sivora.db", "SELECT COUNT(*) FROM memory WHERE value LIKE '%Comet%'"),
            std::vector<std::string>{"0"})
      << "feed text is never kept as a memory";
}

TEST(WorldSense, AFeedWhoseHeadlinesChangeIsReportedAsAPulseAndNeverRemembered) {
  std::thread worker(feed_pulse_case);
  worker.join();
}

}  // namespace
}  // namespace sivo::e2e
