// The web UI's chat page while the operator works on a request typed into it, in real Chromium:
// the run's own line about what it is doing passes by as a note on the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "code_task_node.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kModel = "scripted-operator.gguf";

TEST(OperatorChatPage, TheRunsNarrationPassesByAsANoteOnThePage) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  // A code task whose first execute step says what it is about to do before its call.
  const std::string narration = "I am reading calc.py to see what add does.";
  std::unique_ptr<code_task::Lane> lane = code_task::code_lane({});
  lane->answer_prompts_containing(
      code_task::kExecuteMarker,
      {narration + " <tool_call>" + json{{"name", "read_file"}, {"args", {{"path", "calc.py"}}}}.dump() +
           "</tool_call>",
       "Nothing more to do here."});
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane->port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / kModel) << "GGUF";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = sign_in_key(node.output());
  ASSERT_FALSE(key.empty()) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const auto chosen =
      OperatorNode{port}.call("POST", "/api/models/switch", tokens.owner,
                              json{{"model_name", kModel}, {"role", "operator"}, {"load", false}}.dump());
  ASSERT_EQ(chosen.second.value("switched", false), true) << chosen.second;

  const json config = {{"base", "http://127.0.0.1:" + std::to_string(port)},
                       {"key", key},
                       {"request", std::string("/operator ") + code_task::kTask},
                       {"until", narration}};
  const fs::path script = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "operator_chat_page_check.mjs";
  const std::string out =
      command_output("node " + shell_quoted(script.string()) + " " + shell_quoted(config.dump()) + " 2>&1");
  const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const json seen = json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_FALSE(seen.contains("error")) << seen.dump() << node.output();
  EXPECT_EQ(seen["problems"], json::array()) << seen.dump();
  // The line reached the page's socket as the run's narration, and the page showed it.
  const std::vector<std::string> received = seen.value("narrations", std::vector<std::string>{});
  EXPECT_NE(std::ranges::find(received, narration), received.end()) << seen.dump() << node.output();
  const std::vector<std::string> notes = seen.value("notes", std::vector<std::string>{});
  EXPECT_NE(std::ranges::find(notes, narration), notes.end()) << seen.dump();
}

}  // namespace
}  // namespace sivo::e2e
