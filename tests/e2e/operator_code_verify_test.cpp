// The kernel's code verification through the built binary: a page build whose helper script
// parses but does not load (a name declared twice) passes the written-source gate and the page
// check in Chromium, and is refused at completion by the code-task harness, which runs node on
// the script in the shell sandbox; the next model request carries node's error, the model fixes
// the script and the run ends done.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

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
constexpr const char* kPage =
    "<!doctype html>\n<html><head><title>Counter</title></head><body>\n<button id=\"count\" "
    "type=\"button\">Clicked 0 times</button>\n<script>\nconst button = "
    "document.getElementById('count');\nlet "
    "clicks = 0;\nbutton.addEventListener('click', () => {\n  clicks += 1;\n  button.textContent = 'Clicked "
    "' + "
    "clicks + ' times';\n});\n</script>\n</body></html>\n";

json call(const std::string& id, const std::string& name, const json& args) {
  return Lane::tool_call(id, name, args);
}

TEST(OperatorCodeVerify, AScriptThatParsesButDoesNotLoadIsRefusedWithNodesErrorUntilFixed) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  const json done = call("d", "task_complete", {{"summary", "Built the counter page and its helper."}});
  Lane lane(kModel,
            {Lane::turn({call("w", "write_file", {{"path", "index.html"}, {"content", kPage}})}),
             Lane::turn({call("j1", "write_file",
                              {{"path", "counter.js"}, {"content", "let total = 0;\nlet total = 1;\n"}})}),
             Lane::turn({done}),
             Lane::turn({call("j2", "write_file",
                              {{"path", "counter.js"}, {"content", "let total = 0;\ntotal = 1;\n"}})}),
             Lane::turn({done})},
            {{"makes", "web_page"},
             {"interactive", true},
             {"changes_files", true},
             {"needs_tools", true},
             {"how_much", "small"},
             {"answerable_from_the_message_alone", false},
             {"say", "I built the page."}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"model", kModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, status] = n.wait_job_end(queued.second, tokens.owner, 120s);
  ASSERT_TRUE(ended) << status << node.output();

  const std::vector<json> turns = lane.completions();
  ASSERT_GE(turns.size(), 4u) << (turns.empty() ? json() : turns.back()["messages"]).dump(1);
  const std::string refused = turns[3]["messages"].dump();
  EXPECT_NE(refused.find("code verification FAILED on the written file(s)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("[code-task-harness] JS syntax check"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Identifier 'total' has already been declared"), std::string::npos) << refused;
  EXPECT_EQ(status.value("status", ""), "done") << status << node.output();
  EXPECT_NE(node.output().find("code-verify at task_complete: passed=true files=1"), std::string::npos)
      << node.output();
}

}  // namespace
}  // namespace sivo::e2e
