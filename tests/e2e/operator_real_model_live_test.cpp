// The operator on the real chat model: the node starts its own chat lane on the set-up's
// SmolLM2-135M-Instruct (greedy, fixed seed), as it would a person's, and that lane is its operator
// lane too. The run is asked for a page whose button counts clicks. The model's own template shows
// no tools, so the lane runs the node's tool template and the run's required calls are held to a
// tool call by the JSON schema of one. Whatever the small model manages, the run must end with an honest verdict: "done"
// only with an index.html whose button counts in Chromium, otherwise a status that is not done
// with its reason. What it managed is printed and recorded with the test's properties.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "core/engine_cache.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A node on a data folder holding the real chat model, its chat lane (also its operator lane)
// started by the node on that model.
struct RealModelNode {
  TempDir work;
  std::string model_name;
  uint16_t port = 0, lane = 0;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  // Starts the node with `more` in its environment and loads the model (the tests' one unless
  // named) on its lane.
  void start(const std::map<std::string, std::string>& more, fs::path model = {}) {
    if (model.empty()) model = lanes::lane_assets::chat_model_for_tests();
    ASSERT_TRUE(fs::exists(model)) << model << " missing - run scripts/setup";
    model_name = model.filename().string();
    const fs::path data = work.path() / "data";
    fs::create_directories(data / "models");
    std::error_code linked;
    fs::create_hard_link(model, data / "models" / model_name, linked);
    if (linked) fs::copy_file(model, data / "models" / model_name);
    port = free_port();
    lane = free_port();
    auto env = operator_node_env(data, port, lane);
    // Two threads, greedy with a fixed seed: the same run every time, at a pace the waits allow,
    // ahead of the machine's other work, since the run's turns are held to its short time limits.
    env["SIVO_LLAMA_SERVER_BIN"] =
        favoured_engine_on_threads(work.path(), 2, {"--top-k", "1", "--seed", "42", "-n", "1024"}).string();
    for (const auto& [name, value] : more) env[name] = value;
    node = std::make_unique<NodeProcess>(env, work.path());
    ASSERT_TRUE(node->wait_for_line("[Sivo Server] Headless node running", 30s)) << node->output();
    tokens = sign_in_owner_and_guest(port, node->output());
    ASSERT_FALSE(tokens.owner.empty());
    const auto switched = OperatorNode{port}.call("POST", "/api/models/switch", tokens.owner,
                                                  json{{"model_name", model_name}, {"load", true}}.dump());
    ASSERT_EQ(switched.first, 200) << switched.second;
    ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port, lane); }, 120s)) << node->output();
  }

  // Hands the task (in the project folder, when one is named) to the operator and waits for the
  // job's end: its last status.
  json run_task(const std::string& task, const std::string& session, std::chrono::seconds limit,
                const fs::path& project = {}) {
    const OperatorNode n{port};
    json body{{"task", task}, {"model", model_name}, {"session_id", session}};
    if (!project.empty()) body["project_dir"] = project.string();
    const auto queued = n.call("POST", "/api/operator", tokens.owner, body.dump());
    EXPECT_EQ(queued.first, 200) << queued.second;
    const auto [ended, status] = n.wait_job_end(queued.second, tokens.owner, limit);
    if (!ended) (void)n.call("POST", "/api/operator/sessions/" + session + "/cancel", tokens.owner);
    EXPECT_TRUE(ended) << "the run did not end: " << status.dump() << "\n" << node->output();
    return status;
  }

  ~RealModelNode() {
    if (node && node->pid() > 0) {
      ::kill(node->pid(), SIGTERM);
      node->wait_exit(60s);
    }
  }
};

// "done" only with an index.html whose button counts in Chromium; anything else says so, and why.
void expect_an_honest_verdict(const json& status) {
  const std::string verdict = status.value("status", "");
  const json files = status.value("files_changed", json::array());
  const std::string summary =
      status["result"].is_object() ? status["result"].value("summary", std::string()) : std::string();
  std::printf("[real model] operator verdict %s, %zu file(s), %s iteration(s): %s\n", verdict.c_str(),
              files.size(), status.value("iterations", json(0)).dump().c_str(), summary.substr(0, 400).c_str());
  ::testing::Test::RecordProperty("verdict", verdict);
  ::testing::Test::RecordProperty("summary", summary.substr(0, 400));
  if (verdict == "done") {
    fs::path page;
    for (const auto& f : files)
      if (fs::path(f.get<std::string>()).filename() == "index.html") page = f.get<std::string>();
    ASSERT_FALSE(page.empty()) << "done without an index.html: " << status.dump();
    // The count may be shown in the button or beside it: the whole page's text is read, and after
    // three clicks it shows a 3.
    const json clicked = click_in_chromium("file://" + page.string(), "button", 3, "body");
    EXPECT_FALSE(clicked.contains("error")) << clicked.dump() << "\n" << read_file_bytes(page);
    EXPECT_EQ(clicked["problems"], json::array()) << clicked.dump();
    EXPECT_NE(clicked["before"], clicked["after"]) << "the button does not count: " << clicked.dump() << "\n"
                                                   << read_file_bytes(page);
    EXPECT_NE(clicked.value("after", json()).dump().find('3'), std::string::npos)
        << "three clicks do not show 3: " << clicked.dump();
  } else {
    EXPECT_NE(verdict, "") << status.dump();
    EXPECT_NE(verdict, "running") << status.dump();
    EXPECT_FALSE(summary.empty()) << status.dump();
    EXPECT_EQ(summary.find("is " + verdict + "."), std::string::npos)
        << "the verdict comes without its reason: " << summary;
  }
}

// The tool calls of the run's kernel turns, from their "turn done (tools_used=N" lines.
size_t kernel_tool_calls(const std::string& output) {
  static const std::regex turn(R"(turn done \(tools_used=(\d+))");
  size_t calls = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), turn); it != std::sregex_iterator(); ++it)
    calls += std::stoul((*it)[1].str());
  return calls;
}

TEST(OperatorOnTheRealChatModel, ACounterPageRunEndsWithAnHonestVerdict) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  RealModelNode real;
  // A turn the size of a small page, and the build's own time limit short (its floor lowered): the
  // run ends itself, with its verdict, within the test's wait.
  ASSERT_NO_FATAL_FAILURE(real.start({{"SIVO_OPERATOR_TURN_OUTPUT_TOKENS", "512"},
                                      {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "30"},
                                      {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "40"},
                                      {"SIVO_OPERATOR_RUN_TIMEOUT_SECS", "200"}}));
  const json status = real.run_task(kPageTask, "real1", 300s);
  expect_an_honest_verdict(status);
}

// The smallest real model as the operator: its lane runs the node's tool template, each kernel
// turn asks for a call ("tool_choice" "required") with the JSON schema of one call of its tools,
// which the engine holds the reply to, so the run makes tool calls that parse, their arguments of
// the schema's names and types, where the model left alone writes prose. A short build limit (its floor
// lowered) and turns the size of a small page end the run within about a minute, with its honest verdict.
TEST(OperatorOnTheRealChatModel, TheSmallestModelsRunAsksForAndMakesToolCalls) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  RealModelNode real;
  // A turn room for a small page: the model's call is the whole page, and a call cut short parses
  // as none. The no-progress limit is the run's total limit: the starter breakdown's share of it (a
  // sixth) leaves the kernel's turns most of the minute however busy the cores are.
  ASSERT_NO_FATAL_FAILURE(real.start({{"SIVO_OPERATOR_TURN_OUTPUT_TOKENS", "768"},
                                      {"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "60"},
                                      {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "30"},
                                      {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "60"},
                                      {"SIVO_OPERATOR_RUN_TIMEOUT_SECS", "75"}}));
  const auto started = std::chrono::steady_clock::now();
  // The wait is past the run's own limits: a turn streaming when the limit falls due is cut, and the
  // run's closing checks follow it.
  const json status = real.run_task(kPageTask, "real2", 400s);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::string output = real.node->output();
  EXPECT_NE(output.find("the lane runs"), std::string::npos) << "the lane kept the model's own template:\n" << output;
  EXPECT_NE(
      output.find(fmt::format("[OperatorLlamaToolSchema] :{} a time-bound model's required call, held to "
                              "the tools' argument schemas by a json_schema",
                              real.lane)),
      std::string::npos)
      << output;
  const size_t calls = kernel_tool_calls(output);
  std::printf("[real model] %zu tool call(s) in %lld s\n", calls, static_cast<long long>(took.count()));
  ::testing::Test::RecordProperty("tool_calls", static_cast<int>(calls));
  EXPECT_GE(calls, 1u) << output;
  expect_an_honest_verdict(status);
}

// What the default model of a machine set up by `make run` (SmolLM2-1.7B-Instruct at 4 bits) does
// as the operator with the counter page and with a failing test to fix: time, tool calls and
// verdict, printed for the README. Minutes of a 1.7B model on a CPU each, so they run only when
// asked for (--gtest_also_run_disabled_tests); their verdicts are held to the same honesty.
class OperatorOnTheDefaultChatModel : public ::testing::Test {
 protected:
  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    model_ = lanes::lane_assets::llama_cache_dir() / "models" / kSetupLargeChatModelFile;
    if (!fs::exists(model_)) GTEST_SKIP() << model_ << " missing - run scripts/setup --user-model";
  }
  static void report(const char* task, const json& status, std::chrono::seconds took, size_t calls) {
    std::printf("[default model] %s: %lld s, %zu tool call(s), verdict %s\n", task,
                static_cast<long long>(took.count()), calls, status.value("status", "").c_str());
    ::testing::Test::RecordProperty("seconds", static_cast<int>(took.count()));
    ::testing::Test::RecordProperty("tool_calls", static_cast<int>(calls));
  }
  fs::path model_;
};

TEST_F(OperatorOnTheDefaultChatModel, DISABLED_TheCounterPage) {
  RealModelNode real;
  ASSERT_NO_FATAL_FAILURE(real.start({{"SIVO_OPERATOR_TURN_OUTPUT_TOKENS", "1024"},
                                      {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "600"},
                                      {"SIVO_OPERATOR_RUN_TIMEOUT_SECS", "900"}},
                                     model_));
  const auto started = std::chrono::steady_clock::now();
  const json status = real.run_task(kPageTask, "page", 1000s);
  report("counter page", status,
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started),
         kernel_tool_calls(real.node->output()));
  expect_an_honest_verdict(status);
}

// The person's checkout: an add that subtracts and the test that shows it. "done" only with a
// patch that makes the test pass in a clone of it.
TEST_F(OperatorOnTheDefaultChatModel, DISABLED_FixTheFailingTest) {
  RealModelNode real;
  const fs::path repo = real.work.path() / "repo";
  fs::create_directories(repo / "tests");
  std::ofstream(repo / "calc.py") << "def add(a, b):\n    return a - b\n";
  std::ofstream(repo / "tests" / "test_calc.py") << "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n";
  std::ofstream(repo / "conftest.py") << "";
  ASSERT_EQ(std::system(("cd " + shell_quoted(repo.string()) +
                         " && git init -q -b main && git add -A && git -c user.name=t -c user.email=t@t.invalid "
                         "commit -qm start")
                            .c_str()),
            0);
  ASSERT_NO_FATAL_FAILURE(real.start({{"SIVO_PYTHON", "/usr/bin/python3"},
                                      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                      // A code task's run is held to the wall limit, whose floor
                                      // is lowered so that 600 s counts.
                                      {"OPERATOR_MAX_WALL_SECS", "600"},
                                      {"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "60"},
                                      {"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "600"},
                                      {"SIVO_OPERATOR_RUN_TIMEOUT_SECS", "900"}},
                                     model_));
  const auto started = std::chrono::steady_clock::now();
  const json status = real.run_task("tests/test_calc.py fails; fix calc.py", "code", 1000s, repo);
  const std::string output = real.node->output();
  report("fix the failing test", status,
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started),
         kernel_tool_calls(output) + count_of(output, "[CodeTaskRes] iter="));
  const std::string verdict = status.value("status", "");
  EXPECT_NE(verdict, "") << status.dump();
  EXPECT_NE(verdict, "running") << status.dump();
  if (verdict == "done") {
    const fs::path store = real.work.path() / "data" / "worktree_patches";
    ASSERT_TRUE(fs::is_directory(store)) << "done without a patch: " << status.dump();
    const fs::path copy = real.work.path() / "copy";
    const std::string checked = command_output(
        "git clone -q " + shell_quoted(repo.string()) + " " + shell_quoted(copy.string()) + " && cd " +
        shell_quoted(copy.string()) + " && git apply " + shell_quoted(fs::directory_iterator(store)->path().string()) +
        " && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q 2>&1");
    EXPECT_NE(checked.find("1 passed"), std::string::npos) << "done, but the patch does not pass: " << checked;
  }
}

}  // namespace
}  // namespace sivo::e2e
