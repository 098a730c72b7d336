// The operator on the real chat model: llama-server serving the set-up's SmolLM2-135M-Instruct
// (greedy, fixed seed) is the node's operator lane, and the run is asked for a page whose button
// counts clicks. Whatever the small model manages, the run must end with an honest verdict: "done"
// only with an index.html whose button counts in Chromium, otherwise a status that is not done
// with its reason. What it managed is printed and recorded with the test's properties.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAlias = "smollm2-135m-instruct-f16.gguf";

TEST(OperatorOnTheRealChatModel, ACounterPageRunEndsWithAnHonestVerdict) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const fs::path model = lanes::lane_assets::chat_model_for_tests();
  ASSERT_TRUE(fs::exists(model)) << model << " missing - run scripts/setup";
  TempDir work;
  const uint16_t engine_port = free_port();
  NodeProcess engine({}, work.path(),
                     {lanes::lane_assets::llama_server_for_tests().string(),
                      "-m",
                      model.string(),
                      "--host",
                      "127.0.0.1",
                      "--port",
                      std::to_string(engine_port),
                      "-t",
                      "2",
                      "-tb",
                      "2",
                      "-np",
                      "1",
                      "-c",
                      "8192",
                      "--alias",
                      kAlias,
                      "--jinja",
                      "--top-k",
                      "1",
                      "--seed",
                      "42",
                      "-n",
                      "1024"});
  ASSERT_TRUE(engine.wait_for_line("listening on", 60s)) << engine.output();

  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, engine_port);
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());  // no chat lane: the run's lane is the engine
  // A turn the size of a small page, and the build's own time limit short: the run ends itself,
  // with its verdict, within the test's wait.
  env["SIVO_OPERATOR_TURN_OUTPUT_TOKENS"] = "512";
  env["SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS"] = "180";
  env["SIVO_OPERATOR_RUN_TIMEOUT_SECS"] = "300";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", kPageTask}, {"model", kAlias}, {"session_id", "real1"}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  // A 135M model on two CPU threads beside other tests: each turn takes a while.
  const auto [ended, status] = n.wait_job_end(queued.second, tokens.owner, 420s);
  if (!ended) (void)n.call("POST", "/api/operator/sessions/real1/cancel", tokens.owner);
  ASSERT_TRUE(ended) << "the run did not end: " << status.dump() << "\n" << node.output();

  const std::string verdict = status.value("status", "");
  const json files = status.value("files_changed", json::array());
  const std::string summary =
      status["result"].is_object() ? status["result"].value("summary", std::string()) : std::string();
  std::printf("[real model] operator verdict %s, %zu file(s), %s iteration(s): %s\n", verdict.c_str(),
              files.size(), status.value("iterations", json(0)).dump().c_str(),
              summary.substr(0, 400).c_str());
  ::testing::Test::RecordProperty("verdict", verdict);
  ::testing::Test::RecordProperty("summary", summary.substr(0, 400));
  if (verdict == "done") {
    // A "done" is believed only when its page works.
    fs::path page;
    for (const auto& f : files)
      if (fs::path(f.get<std::string>()).filename() == "index.html") page = f.get<std::string>();
    ASSERT_FALSE(page.empty()) << "done without an index.html: " << status.dump();
    const json clicked = click_in_chromium("file://" + page.string(), "button", 3);
    EXPECT_FALSE(clicked.contains("error")) << clicked.dump() << "\n" << read_file_bytes(page);
    EXPECT_EQ(clicked["problems"], json::array()) << clicked.dump();
    EXPECT_NE(clicked["before"], clicked["after"]) << "the button does not count: " << clicked.dump() << "\n"
                                                   << read_file_bytes(page);
  } else {
    // Not done: the run says so, and says why.
    EXPECT_NE(verdict, "") << status.dump();
    EXPECT_NE(verdict, "running") << status.dump();
    EXPECT_FALSE(summary.empty()) << status.dump();
    EXPECT_EQ(summary.find("is " + verdict + "."), std::string::npos)
        << "the verdict comes without its reason: " << summary;
  }
  ::kill(node.pid(), SIGTERM);
  node.wait_exit(60s);
}

}  // namespace
}  // namespace sivo::e2e
