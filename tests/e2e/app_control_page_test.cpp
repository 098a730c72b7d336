// The web UI's chat page as the window app control reaches: in real Chromium, signed in as the
// owner, the page claims the frame of the owner's "switch to dark mode", turns dark, keeps the
// choice, and its report is what the run shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

TEST(AppControlPage, TheChatPageClaimsAppliesAndReportsTheThemeSwitch) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane("scripted-operator", {}, {{"makes", "nothing"}, {"needs_tools", true}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = sign_in_key(node.output());
  ASSERT_FALSE(key.empty()) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  ASSERT_EQ(n.call("POST", "/api/providers", tokens.owner,
                   scripted_provider(lane.port(), "scripted-operator", "sk-app-control-page").dump())
                .first,
            200);

  const json config = {{"base", "http://127.0.0.1:" + std::to_string(port)},
                       {"key", key},
                       {"token", tokens.owner},
                       {"model", "remote/scripted-operator"}};
  const fs::path script = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "app_control_page_check.mjs";
  const std::string out =
      command_output("node " + shell_quoted(script.string()) + " " + shell_quoted(config.dump()) + " 2>&1");
  const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const json seen = json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_FALSE(seen.contains("error")) << seen.dump() << node.output();
  EXPECT_EQ(seen.value("themeBefore", ""), "light") << seen.dump();
  EXPECT_EQ(seen.value("theme", ""), "dark") << seen.dump();
  EXPECT_EQ(seen.value("kept", ""), "dark") << seen.dump();
  EXPECT_EQ(seen["problems"], json::array()) << seen.dump();
  ASSERT_TRUE(seen.contains("job")) << seen.dump();

  const auto [ended, done] = n.wait_job_end(seen["job"], tokens.owner, 60s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done.value("status", ""), "done") << done;
  std::string shown;
  for (const json& e : stored_operator_events(data, "tool_result"))
    if (e.value("tool", "") == "app_control") shown = e.value("result", json::object()).value("output", "");
  EXPECT_TRUE(shown.starts_with("[app_set_theme] APPLIED by the chat page ")) << shown;
  EXPECT_NE(shown.find("The window's state is now theme=dark."), std::string::npos) << shown;
}

}  // namespace
}  // namespace sivo::e2e
