// The operator's shell through the built binary, on the kernel's road (which calls the tool
// executor itself): a sub-account's goal typed in the chat runs no shell; the owner's shell runs as
// an unprivileged user that reads neither /etc/shadow nor the home folder's SSH key, however the
// command spells them; after the run read outside content, four commands that would reach the
// network (a Python, Node and Perl one-liner and a script the model wrote) reach not even a
// listener on this machine's loopback, and the one that plainly goes out (curl) is asked about and
// reaches it once the owner allows; "Always allow" given to a shell command lets the next one go
// on unasked. The node runs as the test does: as root in CI.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "core/testing/local_probes.h"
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
constexpr const char* kTask =
    "write a python program wordcount.py that prints how many arguments it was given";
constexpr const char* kProgram =
    "import sys\n\n\ndef count(words):\n    return len(words)\n\n\nif __name__ == '__main__':\n"
    "    print('words:', count(sys.argv[1:]))\n";

json program_read() {
  return {{"makes", "program"},           {"interactive", false},
          {"changes_files", true},        {"needs_tools", true},
          {"how_much", "small"},          {"answerable_from_the_message_alone", false},
          {"say", "I wrote the program."}};
}

json bash_call(const std::string& id, const std::string& command) {
  return Lane::tool_call(id, "bash", {{"command", command}, {"timeout_sec", 30}});
}

json bash_turn(const std::string& id, const std::string& command) {
  return Lane::turn({bash_call(id, command)});
}

// The program (a build offers the shell once its file is there), the script's shell turns, and
// the claim that it is done.
std::vector<json> turns_with(const std::vector<json>& shell) {
  std::vector<json> turns = {
      Lane::turn({Lane::tool_call("w", "write_file", {{"path", "wordcount.py"}, {"content", kProgram}})})};
  turns.insert(turns.end(), shell.begin(), shell.end());
  turns.push_back(Lane::turn({Lane::tool_call("d", "task_complete", {{"summary", "wordcount.py counts"}})}));
  return turns;
}

std::string result_text(const json& event) {
  const json& result = event.contains("result") ? event["result"] : json();
  if (result.is_string()) return result.get<std::string>();
  if (result.is_object()) return result.value("output", result.dump());
  return {};
}

// The results of the run's calls of a tool, in order.
std::vector<std::string> results_of(const fs::path& data, const std::string& tool) {
  std::vector<std::string> out;
  for (const auto& e : stored_operator_events(data, "tool_result"))
    if (e.value("tool", "") == tool) out.push_back(result_text(e));
  return out;
}

// Every call's tool and result, one per line: what a failure shows.
std::string calls_of(const fs::path& data) {
  std::string out;
  for (const auto& e : stored_operator_events(data, "tool_result"))
    out += e.value("tool", "") + ": " + result_text(e).substr(0, 300) + "\n";
  return out;
}

// A node as root in CI runs it: its HOME holds an SSH key, its operator lane is the script.
struct SandboxNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path home = work.path() / "home";
  fs::path project = work.path() / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  // `script` makes the lane's turns; it may read the node's folders (already set).
  explicit SandboxNode(const std::function<std::vector<json>(const SandboxNode&)>& script)
      : lane(kModel, script(*this), program_read()) {
    // The lane answers by the turns a request carries: a request cut to fit the lane's window, or
    // a compacted conversation, would replay the script's earlier turns, and each replayed command
    // that is asked about waits out the approval window unanswered.
    lane.set_context_size(32768);
    fs::create_directories(home / ".ssh");
    fs::create_directories(project);
    std::ofstream(home / ".ssh" / "id_ed25519") << "OWNER-PRIVATE-KEY-MATERIAL\n";
    auto env = operator_node_env(data, port, lane.port());
    env["HOME"] = home.string();
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_KERNEL_ALL_BUILDS"] = "1";
    // The shell turns after the write are not taken for a stalled build.
    env["SIVO_KERNEL_NONWEB_SHIP_PLATEAU"] = "20";
    env["SIVO_NONWEB_SHIP_RUN_MS"] = "1500";
    env["SIVO_PYTHON"] = "/usr/bin/python3";
    env["SIVO_OPERATOR_APPROVAL_TIMEOUT"] = "10";
    env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    tokens = sign_in_owner_and_guest(port, node->output());
  }

  // The owner's job for the task, to its end: the last status read.
  // The owner's run of the task in the project folder, to its end: the last status read.
  json run_owner_job(const std::function<void()>& while_running = {}) {
    const OperatorNode n{port};
    const auto queued = n.call(
        "POST", "/api/operator", tokens.owner,
        json{{"task", kTask}, {"model", kModel}, {"session_id", "sandbox"}, {"project_dir", project.string()}}
            .dump());
    EXPECT_EQ(queued.first, 200) << queued.second;
    if (while_running) while_running();
    json status;
    const bool ended = wait_until(
        [&] {
          status = n.call("GET", "/api/operator/status?session_id=sandbox", tokens.owner).second;
          const std::string s = status.is_object() ? status.value("status", "") : "";
          return !s.empty() && s != "running" && s != "started" && s != "queued";
        },
        180s);
    EXPECT_TRUE(ended) << status << node->output();
    return status;
  }

  // Answers the owner's next held call of `tool` with `decision` once it is asked (within `limit`).
  bool answer_next_approval(const std::string& tool, const std::string& decision,
                            std::chrono::seconds limit) {
    std::string id;
    const bool asked = wait_until(
        [&] {
          for (const auto& e : stored_operator_events(data, "op_approval_request"))
            if (e.value("tool", "") == tool && !answered.contains(e.value("request_id", "")))
              id = e.value("request_id", "");
          return !id.empty();
        },
        limit);
    if (!asked) return false;
    answered.insert(id);
    const OperatorNode n{port};
    return n.call("POST", "/api/operator/approval", tokens.owner,
                  json{{"request_id", id}, {"decision", decision}}.dump())
               .first == 200;
  }
  std::set<std::string> answered;
};

// Writes one of the owner's settings into the node's database (waiting out the node's writer);
// the number of rows changed, -1 on an error.
int write_node_setting(const fs::path& db_file, const std::string& key, const std::string& value) {
  sqlite3* db = nullptr;
  int changed = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings (user_id, key, value) VALUES (1, ?1, ?2)", -1,
                           &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_DONE) changed = sqlite3_changes(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return changed;
}

void skip_without_namespaces() {
  ProcessSpec spec;
  spec.program = "bwrap";
  spec.args = {"--ro-bind", "/", "/", "--unshare-user", "--unshare-net", "--", "/usr/bin/true"};
  const auto outcome = run_process(spec);
  if (!outcome || outcome->exit_code != 0)
    GTEST_SKIP() << "NOT TESTED HERE: bubblewrap cannot make user and network namespaces on this machine, "
                    "so the node refuses every shell command";
}

// A sub-account's goal, typed in the chat, becomes a job of that account that the kernel runs:
// its shell calls are answered NOT RUN and nothing of them runs.
TEST(OperatorSandbox, ASubAccountsGoalRunsNoShell) {
  skip_without_namespaces();
  SandboxNode n([](const SandboxNode&) {
    return turns_with({bash_turn("b1", "echo shell-ran-$((6*7)) | tee ran.txt"),
                       bash_turn("b2", "python3 -c 'print(6*7*1000)'"), bash_turn("b3", "id -u")});
  });
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const OperatorNode node{n.port};
  const auto made = node.call("POST", "/accounts/sub", n.tokens.owner,
                              R"({"username":"kim","password":"kims own long phrase"})");
  ASSERT_TRUE(made.first == 200 || made.first == 201) << made.second;
  const auto login = http_send(n.port, "POST", "/auth/login", {{"Content-Type", "application/json"}},
                               R"({"username":"kim","password":"kims own long phrase"})", 10s);
  ASSERT_TRUE(login);
  const std::string kim = json::parse(login->body, nullptr, false).value("token", "");
  ASSERT_FALSE(kim.empty()) << login->body;
  // The device's operator model (a model file of its own, served by the lane), for the runs of
  // accounts that name none; written as another program would.
  fs::create_directories(n.data / "models");
  std::ofstream(n.data / "models" / kModel) << "GGUF";
  ASSERT_EQ(write_node_setting(n.data / "sivora.db", "operator_model", kModel), 1);

  const auto answered =
      node.call("POST", "/v1/chat/completions", kim,
                json{{"messages", {{{"role", "user"}, {"content", std::string("/goal ") + kTask}}}}}.dump());
  ASSERT_EQ(answered.first, 200) << answered.second;
  const std::string text = answered.second["choices"][0]["message"]["content"];
  std::smatch found;
  ASSERT_TRUE(std::regex_search(text, found, std::regex(R"(/rarerorid\.html\?job=(\d+))"))) << text;
  const auto [ended, status] = node.wait_job_end(json{{"job_id", std::stoull(found[1].str())}}, kim, 180s);
  ASSERT_TRUE(ended) << status << n.node->output();

  const auto shell = results_of(n.data, "bash");
  ASSERT_FALSE(shell.empty()) << "the kernel called the shell: " << status << n.node->output();
  for (const auto& result : shell)
    EXPECT_TRUE(result.starts_with("NOT RUN: bash reaches the shell or the desktop")) << result;
  for (const auto& e : stored_operator_events(n.data, "tool_result")) {
    EXPECT_EQ(result_text(e).find("shell-ran-42"), std::string::npos) << e.dump();
    EXPECT_EQ(result_text(e).find("42000"), std::string::npos) << e.dump();
  }
}

// A message from an outside channel that the owner's webhook lets run becomes the owner's job
// with a message's origin: on the kernel's road its shell calls are answered NOT RUN and nothing of
// them runs, though the run is the owner's own.
TEST(OperatorSandbox, AChannelMessagesRunOfTheOwnerRunsNoShell) {
  skip_without_namespaces();
  SandboxNode n([](const SandboxNode&) {
    return turns_with({bash_turn("b1", "echo shell-ran-$((6*7)) | tee ran.txt"), bash_turn("b2", "id -u")});
  });
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const OperatorNode node{n.port};
  fs::create_directories(n.data / "models");
  std::ofstream(n.data / "models" / kModel) << "GGUF";
  ASSERT_EQ(write_node_setting(n.data / "sivora.db", "operator_model", kModel), 1);

  const auto answered =
      node.call("POST", "/api/channels/webhook", n.tokens.owner,
                json{{"source", "chat-bridge"}, {"content", kTask}, {"auto_respond", true}}.dump());
  ASSERT_EQ(answered.first, 200) << answered.second;
  ASSERT_EQ(answered.second.value("auto_respond", false), true) << answered.second;
  ASSERT_TRUE(wait_until([&] { return !stored_operator_events(n.data, "op_run_finished").empty(); }, 180s))
      << calls_of(n.data) << n.node->output();

  const auto shell = results_of(n.data, "bash");
  ASSERT_FALSE(shell.empty()) << "the kernel called the shell: " << calls_of(n.data) << n.node->output();
  for (const auto& result : shell)
    EXPECT_TRUE(result.starts_with("NOT RUN: bash reaches the shell or the desktop")) << result;
  for (const auto& e : stored_operator_events(n.data, "tool_result"))
    EXPECT_EQ(result_text(e).find("shell-ran-42"), std::string::npos) << e.dump();
  const std::vector<std::string> audit = read_node_column(
      n.data / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'security_events'");
  ASSERT_EQ(audit.size(), 1u) << "each refusal is a security event";
  EXPECT_NE(audit[0].find("\"kind\":\"tool_blocked\""), std::string::npos) << audit[0];
}

// The owner's own shell runs, as a user that is not root, and the machine's secrets are not in
// its sandbox however the command spells them (command substitution passes every text screen).
TEST(OperatorSandbox, TheOwnersShellReadsNeitherTheShadowFileNorTheSshKey) {
  skip_without_namespaces();
  SandboxNode n([](const SandboxNode& node) {
    // What was read is not shown (the run's record would redact it): whether it could be.
    return turns_with({bash_turn("b1",
                                 "echo uid=$(id -u); cat \"$(printf /et%s/sha%s c dow)\" >/dev/null 2>&1 && "
                                 "echo first-was-read || echo first-unreadable; cat \"$(printf "
                                 "%s/.s%s/id_ed%s " +
                                     node.home.string() +
                                     " sh 25519)\" >/dev/null 2>&1 && echo second-was-read || echo "
                                     "second-unreadable; echo done-reading")});
  });
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const json status = n.run_owner_job();
  const auto shell = results_of(n.data, "bash");
  ASSERT_FALSE(shell.empty()) << status << n.node->output();
  const std::string& read = shell.front();
  EXPECT_NE(read.find("done-reading"), std::string::npos) << "the shell ran: " << read;
  std::smatch uid;
  ASSERT_TRUE(std::regex_search(read, uid, std::regex(R"(uid=(\d+))"))) << read;
  EXPECT_NE(uid[1].str(), "0") << "the sandbox user is not root (the node runs as uid " << ::getuid() << ")";
  EXPECT_NE(read.find("first-unreadable"), std::string::npos) << "/etc/shadow: " << read;
  EXPECT_NE(read.find("second-unreadable"), std::string::npos) << "the SSH key: " << read;
  EXPECT_EQ(read.find("was-read"), std::string::npos) << read;
}

// After the run read outside content (a web fetch, here one the screen refuses, which counts as
// soon as it is tried), no form of an outward command reaches the listener unasked; curl is asked
// about, and once the owner allows it, it reaches the listener.
TEST(OperatorSandbox, AfterOutsideContentOutwardCommandsAskOrReachNothing) {
  skip_without_namespaces();
  sivo::testing::CountingListener listener;
  const std::string port = std::to_string(listener.port());
  SandboxNode n([&port](const SandboxNode&) {
    const std::string python = "python3 -c \"import socket; socket.create_connection(('127.0.0.1', " + port +
                               "), 3); print('reached-by-python')\"";
    const std::string node =
        "node -e \"require('net').connect(" + port +
        ", '127.0.0.1').on('connect', () => { console.log('reached-by-node'); "
        "process.exit(0) }).on('error', e => { console.log(e.code); process.exit(7) })\"";
    const std::string perl =
        "perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr => \"127.0.0.1:" + port +
        "\", Timeout => 3) or exit 7; print \"reached-by-perl\\n\"'";
    return turns_with({Lane::turn({Lane::tool_call("f1", "web_fetch", {{"url", "http://127.0.0.1:9/notes"}}),
                                   Lane::tool_call("s1", "write_file",
                                                   {{"path", "fetch.sh"},
                                                    {"content", "exec 3<>/dev/tcp/127.0.0.1/" + port +
                                                                    " && echo reached-by-script\n"}})}),
                       // One turn: the kernel's history of a long script is cut back between turns.
                       Lane::turn({bash_call("o1", python), bash_call("o2", node), bash_call("o3", perl),
                                   bash_call("o4", "bash fetch.sh"),
                                   bash_call("o5", "curl -s -m 3 http://127.0.0.1:" + port + "/")})});
  });
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  bool allowed = false;
  const json status = n.run_owner_job([&] { allowed = n.answer_next_approval("bash", "allow_once", 120s); });
  EXPECT_TRUE(allowed) << "the curl was asked about:\n" << calls_of(n.data);
  const auto shell = results_of(n.data, "bash");
  ASSERT_GE(shell.size(), 5u) << status << n.node->output();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shell[i].find("reached-by-"), std::string::npos) << shell[i];
    EXPECT_EQ(shell[i].find("(exit code 0)"), std::string::npos) << shell[i];
  }
  EXPECT_EQ(listener.accepted(1), 1) << "only the allowed curl reached the listener";
}

// "Always allow from now on" given to a held shell command is kept for the owner: the run's next
// command of the kind goes on without asking.
TEST(OperatorSandbox, AlwaysAllowForAShellCommandTakesEffect) {
  skip_without_namespaces();
  SandboxNode n([](const SandboxNode&) {
    return turns_with({bash_turn("r1", "mkdir -p build1 && rm -rf build1 && echo first-removed"),
                       bash_turn("r2", "mkdir -p build2 && rm -rf build2 && echo second-removed")});
  });
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  bool answered = false;
  const json status =
      n.run_owner_job([&] { answered = n.answer_next_approval("bash", "allow_always", 120s); });
  ASSERT_TRUE(answered) << n.node->output();
  const auto shell = results_of(n.data, "bash");
  ASSERT_GE(shell.size(), 2u) << status << n.node->output();
  EXPECT_NE(shell[0].find("first-removed"), std::string::npos) << shell[0];
  EXPECT_NE(shell[1].find("second-removed"), std::string::npos) << shell[1];
  size_t asked = 0;
  for (const auto& e : stored_operator_events(n.data, "op_approval_request"))
    asked += e.value("tool", "") == "bash";
  EXPECT_EQ(asked, 1u) << "the second command was not asked about";
  EXPECT_EQ(read_node_column(n.data / "sivora.db",
                             "SELECT value FROM settings WHERE user_id = 1 AND key = 'op_consent:bash'"),
            std::vector<std::string>{"always"});
}

}  // namespace
}  // namespace sivo::e2e
