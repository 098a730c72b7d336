// Opening an installed application by name through the built node on a display of the test's own:
// "open xev" starts the application its desktop entry describes and its window comes up, with no
// model turn; "start the server" names no installed application, so nothing called "server" is
// run and the request goes on its ordinary way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"
#include "x_display.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

TEST(OperatorAppOpening, AnInstalledApplicationOpensAndANameThatIsNoneRunsNothing) {
  XDisplay x;
  ASSERT_TRUE(x.start() && x.start_openbox());
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path apps = work.path() / "apps";
  const fs::path project = work.path() / "project";
  fs::create_directories(data / "models");
  fs::create_directories(apps);
  fs::create_directories(project);
  fs::create_directories(work.path() / "no-other-displays");
  std::ofstream(data / "models" / "scripted.gguf") << "GGUF scripted stand-in";
  std::ofstream(apps / "xev.desktop")
      << "[Desktop Entry]\nType=Application\nName=Event Tester\nExec=xev -geometry 400x300+50+50\n";
  Lane lane("scripted.gguf", {},
            {{"makes", "words"},
             {"interactive", false},
             {"changes_files", false},
             {"needs_tools", true},
             {"how_much", "small"},
             {"answerable_from_the_message_alone", false}});
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["HOME"] = (work.path() / "home").string();
  env["DISPLAY"] = x.display;
  env["SIVO_X11_SOCKET_DIR"] = (work.path() / "no-other-displays").string();
  env["SIVO_DESKTOP_APPLICATION_DIRS"] = apps.string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", kDesktopStartLimit)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  // The person's standing answer to the desktop question.
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "op_consent:desktop_control", "always"));

  const json opened = run_operator_task(port, owner, "open xev", "scripted.gguf", "open", project);
  EXPECT_EQ(opened.value("status", ""), "done") << opened << node.output();
  EXPECT_NE(opened.dump().find("launched xev"), std::string::npos) << opened;
  EXPECT_FALSE(x.wait_for_window("Event Tester").empty());
  std::vector<json> calls;
  for (const json& e : stored_operator_events(data, "tool_call"))
    if (e.value("tool", "") == "open_app") calls.push_back(e["args"]);
  EXPECT_EQ(calls, std::vector<json>{json({{"name", "xev"}})});
  for (const json& body : lane.completions())
    EXPECT_TRUE(!body.contains("tools") || body["tools"].empty()) << "no kernel turn opens an application";

  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", owner,
                             json{{"task", "start the server"},
                                  {"model", "scripted.gguf"},
                                  {"session_id", "server"},
                                  {"project_dir", project.string()}}
                                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  ASSERT_TRUE(node.wait_for_line("[Operator] app opening skipped: no installed application is named server",
                                 std::chrono::seconds(60)))
      << node.output();
  (void)n.wait_job_end(queued.second, owner, std::chrono::seconds(120));
  size_t open_calls = 0;
  for (const json& e : stored_operator_events(data, "tool_call"))
    open_calls += e.value("tool", "") == "open_app";
  EXPECT_EQ(open_calls, 1u) << "nothing was opened for the server";
  EXPECT_EQ(count_of(node.output(), "DISPATCH -> open_app"), 1u);
}

}  // namespace
}  // namespace sivo::e2e
