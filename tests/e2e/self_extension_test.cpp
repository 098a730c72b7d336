// Self-extension through the built binary: a capability gap the chat model records on two
// occasions queues a job, and POST /api/self_extension/tick has the builder engine (a stand-in
// that refuses any request not in the builder's shape) write a tool, which is kept only after
// its self-test passed in the sandbox and its check failed on a gutted copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http/testing/websocket_test_client.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string gap_call(const std::string& missing) {
  return "I cannot do that yet. " +
         json{
             {"name", "record_capability_gap"},
             {"arguments", {{"app", "Files"}, {"missing_capability", missing}, {"goal", "tidy the numbers"}}}}
             .dump();
}

const std::string kAdderMain =
    "import sys\n\ndef main(argv):\n    print(sum(int(a) for a in argv))\n    return 0\n\nif __name__ == "
    "\"__main__\":\n    sys.exit(main(sys.argv[1:]))\n";
// Multiplies instead: its own new check passes, the adder's old one does not.
const std::string kProductMain =
    "import sys, math\n\ndef main(argv):\n    print(math.prod(int(a) for a in argv))\n    return 0\n\nif "
    "__name__ == \"__main__\":\n    sys.exit(main(sys.argv[1:]))\n";
const std::string kProductCheck =
    "import subprocess, sys\nout = subprocess.run([sys.executable, 'main.py', '2', '3'], "
    "capture_output=True, "
    "text=True).stdout.strip()\nprint('checked 2*3 gives', out)\nsys.exit(0 if out == '6' else 1)\n";

std::string tool_answer(const std::string& check, const std::string& main = kAdderMain) {
  return "SUMMARY: Adds the whole numbers it is given\nALSO CALLED: add numbers; sum a list\nRUN: python "
         "main.py\n"
         "SELFTEST: python selftest.py\nFILE: main.py\n" +
         main + "END\nFILE: selftest.py\n" + check + "END\n";
}

const std::string kRealCheck =
    "import subprocess, sys\nout = subprocess.run([sys.executable, 'main.py', '2', '3'], "
    "capture_output=True, "
    "text=True).stdout.strip()\nprint('checked 2+3 gives', out)\nsys.exit(0 if out == '5' else 1)\n";
const std::string kHollowCheck = "print('ok')\n";

// One loopback engine for both roles: the node's chat lane (streamed turns that record the gap)
// and the tool builder (plain requests, answered from a script in order, refused unless they have
// the builder's shape).
class StandInEngine {
 public:
  StandInEngine()
      : server_([this](const testing::StubRequest& r, testing::StubConnection& c) {
          if (r.method == "GET") {
            c.send_response(200, "application/json",
                            r.target.starts_with("/v1/models") ? R"({"data":[{"id":"tiny-llama.gguf"}]})"
                                                               : R"({"status":"ok"})");
            return;
          }
          if (r.target != "/v1/chat/completions") {
            c.send_response(404, "application/json", R"({"error":"not served here"})");
            return;
          }
          const json body = json::parse(r.body, nullptr, false);
          std::unique_lock lock(mutex_);
          if (body.value("stream", false)) {
            const std::string all = body.dump();
            const bool answered = all.find("Recorded.") != std::string::npos;
            const std::string reply = answered ? "Noted." : gap_call(gap_);
            lock.unlock();
            c.send_head(200, "text/event-stream");
            c.send("data: " + json{{"choices", {{{"delta", {{"content", reply}}}}}}}.dump() + "\n\n");
            c.send("data: [DONE]\n\n");
            return;
          }
          // The node's other plain requests (its decision reads) are no business of the builder's.
          const bool builder =
              body.is_object() && body["messages"].is_array() && !body["messages"].empty() &&
              body["messages"][0].value("content", "").starts_with("You write small, self-contained");
          if (builder) builder_bodies_.push_back(body);
          const bool shaped =
              builder && body.is_object() && body["messages"].is_array() && body["messages"].size() == 2 &&
              body["messages"][0].value("role", "") == "system" &&
              body["messages"][1].value("role", "") == "user" && body.value("temperature", 0.0) == 0.2 &&
              body.value("max_tokens", 0) == 3072 && body.value("model", "") == "local";
          if (!shaped || answers_.empty()) {
            lock.unlock();
            c.send_response(400, "application/json", R"({"error":"not the builder's request"})");
            return;
          }
          const std::string content = answers_.front();
          answers_.pop_front();
          lock.unlock();
          c.send_response(200, "application/json",
                          json{{"choices",
                                {{{"message", {{"role", "assistant"}, {"content", content}}},
                                  {"finish_reason", "stop"}}}}}
                              .dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  void set_gap(const std::string& gap) {
    std::lock_guard lock(mutex_);
    gap_ = gap;
  }
  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::vector<json> builder_bodies() {
    std::lock_guard lock(mutex_);
    return builder_bodies_;
  }

 private:
  std::mutex mutex_;
  std::string gap_ = "add up a list of numbers";
  std::deque<std::string> answers_;
  std::vector<json> builder_bodies_;
  testing::StubHttpServer server_;
};

TEST(SelfExtension, ARecurringGapGetsAProvedToolAndBadDraftsAreNeverKept) {
  StandInEngine engine;
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path repo = work.path() / "repo";
  fs::create_directories(repo);
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, engine.port(),
                                     {{"SIVO_SELF_EXTENSION_ENABLED", "1"},
                                      {"SIVO_SELF_EXTENSION_BUILDER_PORT", std::to_string(engine.port())},
                                      {"SIVO_CAPABILITY_GAP_SAME_OCCASION_SECS", "0"},
                                      {"SIVO_REPO_ROOT", repo.string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto post = [&](const std::string& path, const json& body, std::chrono::milliseconds limit = 60s) {
    return post_json_with_local_key(port, key, path, body.dump(), limit);
  };
  auto saved =
      post_json_with_local_key(port, key, "/api/providers", stand_in_provider_body(engine.port(), "sk-se"));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty()) << node.output();
  // One chat turn over the chat socket, read to its end.
  auto turn = [&] {
    auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.owner);
    ASSERT_EQ(opened.status, 101) << opened.error;
    ASSERT_TRUE(opened.client->send_json(json{{"text", "add these numbers up"}, {"client_message_id", "m"}}));
    bool done = false;
    for (int i = 0; i < 400 && !done; ++i) {
      const auto frame = opened.client->read_text(30s);
      if (!frame) break;
      done = frame->find("\"type\":\"done\"") != std::string::npos;
    }
    ASSERT_TRUE(done) << node.output();
  };
  auto status = [&] {
    auto got = http_request(port, "GET", "/api/self_extension", {{"x-sivo-local-key", key}});
    EXPECT_TRUE(got && got->status == 200);
    return got ? json::parse(got->body) : json();
  };
  auto tick = [&] {
    auto ran = post("/api/self_extension/tick", json::object(), 120s);
    EXPECT_TRUE(ran && ran->status == 200) << node.output();
    return ran ? json::parse(ran->body) : json();
  };

  // Anyone without the owner's credential is refused the worker.
  auto anonymous =
      http_send(port, "POST", "/api/self_extension/tick", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);

  // The first occasion is done by hand; the second queues the job.
  turn();
  const json once = status();
  EXPECT_TRUE(once["queued_tasks"].empty()) << once.dump();
  ASSERT_EQ(once["gaps"].size(), 1u) << once.dump();
  EXPECT_EQ(once["gaps"][0]["decision"], "do it once");
  EXPECT_EQ(once["gaps"][0]["ready_to_work_on"], false);
  EXPECT_EQ(once["gaps"][0]["why"], "hit 1 time(s), waiting for 2");
  EXPECT_EQ(once["occasions_needed"], 2);
  EXPECT_EQ(once["decided_by"], "environment") << once.dump();
  turn();
  const json twice = status();
  ASSERT_EQ(twice["gaps"].size(), 1u) << twice.dump();
  EXPECT_EQ(twice["gaps"][0]["decision"], "build");
  EXPECT_EQ(twice["gaps"][0]["why"], "hit 2 times, which is at or over the 2 it takes");
  EXPECT_EQ(twice["gaps"][0]["missing_capability"], twice["queued_tasks"][0]["missing_capability"]);
  EXPECT_TRUE(twice["gaps"][0]["in_plain_words"].get<std::string>().starts_with("I have needed "));
  json queued = twice["queued_tasks"];
  ASSERT_EQ(queued.size(), 1u) << node.output();
  EXPECT_EQ(queued[0]["state"], "queued");

  // A draft whose check passes a gutted copy is thrown away and the model is shown why; the second
  // draft's check catches the gutted copy, so it is kept and proved where it lives.
  engine.script({tool_answer(kHollowCheck), tool_answer(kRealCheck)});
  const json first = tick();
  ASSERT_TRUE(first.contains("attempt")) << first.dump() << node.output();
  EXPECT_EQ(first["ok"], true);
  const json attempt = first["attempt"];
  EXPECT_TRUE(attempt["built"].get<bool>()) << attempt.dump() << node.output();
  EXPECT_EQ(attempt["proof"]["verdict"], "HealthPassed") << attempt.dump();
  EXPECT_EQ(attempt["proof"]["reached"], "SolvesTheGap");
  EXPECT_NE(attempt["proof"]["containment"].get<std::string>().find("network blocked by the kernel"),
            std::string::npos);
  const fs::path tool = repo / ".sivo" / "tools" / "files-add-up-a-list-of-numbers";
  EXPECT_TRUE(fs::is_regular_file(tool / "tool.json"));
  EXPECT_NE(read_file_bytes(tool / "selftest.py").find("checked 2+3"), std::string::npos);
  const auto bodies = engine.builder_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string retry = bodies[1]["messages"][1]["content"].get<std::string>();
  EXPECT_NE(retry.find("YOUR LAST ATTEMPT WAS THROWN AWAY"), std::string::npos);
  EXPECT_NE(retry.find("passes just as happily with the program emptied out"), std::string::npos) << retry;
  const json built = status();
  json proofs = built["what_each_tool_proved"];
  ASSERT_FALSE(proofs.empty());
  EXPECT_EQ(proofs[0]["verdict"], "HealthPassed");
  EXPECT_EQ(built["queued_tasks"][0]["state"], "built");
  EXPECT_EQ(built["tools_sivo_made"], json::array({"files-add-up-a-list-of-numbers"})) << built.dump();
  ASSERT_EQ(built["tools_on_the_shelf"].size(), 1u);
  EXPECT_EQ(built["tools_on_the_shelf"][0]["slug"], "files-add-up-a-list-of-numbers");
  // The gap's count starts afresh, and the tool now on the shelf covers it.
  ASSERT_EQ(built["gaps"].size(), 1u) << built.dump();
  EXPECT_EQ(built["gaps"][0]["occasions"], 0);
  EXPECT_EQ(built["gaps"][0]["decision"], "reuse") << built.dump();

  // A job whose drafts never become a tool is tried on two ticks, then blocked; nothing is left.
  engine.set_gap("rename photos by date");
  turn();
  turn();
  engine.script({"no shape at all", "still nothing", "nor here", "nor this"});
  for (int i = 0; i < 2; ++i) {
    const json failed = tick();
    ASSERT_TRUE(failed.contains("attempt")) << failed.dump();
    EXPECT_EQ(failed["ok"], false);
    EXPECT_FALSE(failed["attempt"]["built"].get<bool>());
  }
  json tasks = status()["queued_tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["state"], "blocked") << tasks.dump();
  EXPECT_NE(tasks[0]["last_reason"].get<std::string>().find("the answer had no FILE: block in it"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(repo / ".sivo" / "tools" / "files-rename-photos-by-date"));
  const json idle = tick();
  EXPECT_EQ(idle, json({{"ok", false}, {"reason", "either self-extension is switched off, or there is nothing queued"}}))
      << "a blocked job is never run again";

  // The built tool covers the gap now; when it comes back twice more the tool is to be improved,
  // and an improvement that breaks what the tool already did is thrown away, the old tool intact.
  const std::string adder = read_file_bytes(tool / "main.py");
  engine.set_gap("add up a list of numbers");
  turn();
  turn();
  const json improve = status()["queued_tasks"][0];
  EXPECT_EQ(improve["upgrade_of"], "files-add-up-a-list-of-numbers") << improve.dump();
  engine.script({tool_answer(kProductCheck, kProductMain), tool_answer(kProductCheck, kProductMain)});
  const json improved = tick();
  ASSERT_TRUE(improved.contains("attempt")) << improved.dump();
  EXPECT_FALSE(improved["attempt"]["built"].get<bool>());
  const std::string reason = improved["attempt"]["reason"].get<std::string>();
  EXPECT_NE(reason.find("files-add-up-a-list-of-numbers was left exactly as it was"), std::string::npos)
      << reason;
  EXPECT_NE(reason.find("failed the one files-add-up-a-list-of-numbers already passed"), std::string::npos)
      << reason;
  EXPECT_EQ(read_file_bytes(tool / "main.py"), adder);
  const std::string improvement_prompt =
      engine.builder_bodies().back()["messages"][1]["content"].get<std::string>();
  EXPECT_NE(improvement_prompt.find("HERE IS THE WHOLE TOOL AS IT IS ON DISK RIGHT NOW"), std::string::npos);
}

// Where bubblewrap cannot be found, no generated code runs at all: the draft's check, which would
// leave a mark if it ran anywhere, leaves none, and the attempt says why.
TEST(SelfExtension, WithoutTheSandboxNothingGeneratedRuns) {
  StandInEngine engine;
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path repo = work.path() / "repo";
  const fs::path path_dir = work.path() / "path";
  fs::create_directories(repo);
  fs::create_directories(path_dir);
  for (const char* program : {"python3", "env", "git", "sh"})
    if (fs::exists(fs::path("/usr/bin") / program))
      fs::create_symlink(fs::path("/usr/bin") / program, path_dir / program);
  const fs::path mark = work.path() / "it-ran";
  const std::string marking_check =
      "open(" + json(mark.string()).dump() + ", 'w').write('ran')\nprint('ok')\n";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, engine.port(),
                                     {{"SIVO_SELF_EXTENSION_ENABLED", "1"},
                                      {"SIVO_SELF_EXTENSION_BUILDER_PORT", std::to_string(engine.port())},
                                      {"SIVO_REPO_ROOT", repo.string()},
                                      {"PATH", path_dir.string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  // The job as the chat's gap recording leaves it.
  const json job = {{"fingerprint", "capgap:Files:add up a list of numbers"},
                    {"incident_id", "inc-1"},
                    {"task_hash", "0"},
                    {"app", "Files"},
                    {"missing_capability", "add up a list of numbers"},
                    {"goal", "tidy the numbers"},
                    {"source_hint", ""},
                    {"instructions", ""},
                    {"created_at", 1},
                    {"state", "queued"}};
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "self_extension_tasks", json::array({job}).dump()));
  engine.script({tool_answer(marking_check), tool_answer(marking_check)});
  auto ran = post_json_with_local_key(port, key, "/api/self_extension/tick", "{}", 120s);
  ASSERT_TRUE(ran && ran->status == 200) << node.output();
  const json attempt = json::parse(ran->body)["attempt"];
  EXPECT_FALSE(attempt["built"].get<bool>());
  EXPECT_NE(
      attempt["reason"].get<std::string>().find("IsolationUnavailable: this device offers no kernel sandbox"),
      std::string::npos)
      << attempt.dump();
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(fs::exists(repo / ".sivo" / "tools" / "files-add-up-a-list-of-numbers"));
}

// The tools Sivo made, as the overview lists them: the tools folder's entries that hold a
// manifest, whatever their names are made of (a name that is not UTF-8 is shown with its invalid
// bytes replaced) and whatever the manifest entry is; a folder without one and a plain file are
// not tools.
TEST(SelfExtension, TheToolsItMadeAreTheFoldersThatHoldAManifest) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path tools = work.path() / "repo" / ".sivo" / "tools";
  for (const std::string name : {"adder", "caf\xe9", "no-manifest"}) fs::create_directories(tools / name);
  for (const std::string name : {"adder", "caf\xe9"}) std::ofstream(tools / name / "tool.json") << "{}";
  fs::create_directories(tools / "unpacked" / "tool.json");
  std::ofstream(tools / "plain-file") << "not a folder";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, 0, {{"SIVO_REPO_ROOT", (work.path() / "repo").string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto reply = http_request(port, "GET", "/api/self_extension", {{"x-sivo-local-key", read_local_key(data)}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  std::vector<std::string> made = json::parse(reply->body)["tools_sivo_made"];
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"adder", "caf\xEF\xBF\xBD", "unpacked"}));
}

// The node's own schedule runs the queued job: no one asks for the tick; the autonomy daemon gives
// it one in each running cycle here.
TEST(SelfExtension, TheNodesOwnTicksBuildAQueuedTool) {
  StandInEngine engine;
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path repo = work.path() / "repo";
  fs::create_directories(repo);
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, engine.port(),
                                     {{"SIVO_SELF_EXTENSION_ENABLED", "1"},
                                      {"SIVO_SELF_EXTENSION_BUILDER_PORT", std::to_string(engine.port())},
                                      {"SIVO_SELF_FIX_TICK_EVERY", "1"},
                                      {"SIVO_DAEMON_CYCLE_MS", "300"},
                                      {"SIVO_DAEMON_JITTER_MS", "0"},
                                      {"SIVO_HEARTBEAT_STAGGER_MS", "0"},
                                      {"SIVO_REPO_ROOT", repo.string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  const auto started = http_send(port, "POST", "/api/daemon/start",
                                 {{"Authorization", "Bearer " + owner}, {"Content-Type", "application/json"}}, "{}", 10s);
  ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
  engine.script({tool_answer(kRealCheck)});
  const json job = {{"fingerprint", "capgap:Files:add up a list of numbers"},
                    {"incident_id", "inc-1"},
                    {"task_hash", "0"},
                    {"app", "Files"},
                    {"missing_capability", "add up a list of numbers"},
                    {"goal", "tidy the numbers"},
                    {"source_hint", ""},
                    {"instructions", ""},
                    {"created_at", 1},
                    {"state", "queued"}};
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "self_extension_tasks", json::array({job}).dump()));
  const fs::path tool = repo / ".sivo" / "tools" / "files-add-up-a-list-of-numbers";
  EXPECT_TRUE(wait_until([&] { return fs::exists(tool / "tool.json"); }, 60s)) << node.output();
  EXPECT_TRUE(node.wait_for_line("[self_extension] BUILT \"files-add-up-a-list-of-numbers\"", 30s))
      << node.output();
}

}  // namespace
}  // namespace sivo::e2e
