// The operator's desktop tools through the built binary on a display of the test's own: a
// scripted model starts an application by name, presses a key in it and is told whether the
// screen changed, with window evidence; a run the owner did not start gets no desktop at all.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "x_display.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

std::map<std::string, std::string> tool_results(const Lane& lane) {
  std::map<std::string, std::string> out;
  for (const auto& turn : lane.completions())
    for (const auto& m : turn["messages"])
      if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string())
        out[m.value("tool_call_id", "")] = m["content"];
  return out;
}

struct DesktopRun {
  XDisplay x;
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  std::unique_ptr<Lane> lane;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  bool start(std::vector<json> turns) {
    if (!x.start() || !x.start_openbox()) return false;
    // One installed application: xev, whose entry starts it at a known place.
    write(work.path() / "apps" / "xev.desktop",
          "[Desktop Entry]\nType=Application\nName=Event Tester\nExec=xev -event keyboard -geometry 500x400+100+100\n");
    fs::create_directories(work.path() / "no-other-displays");
    fs::create_directories(work.path() / "project");
    lane = std::make_unique<Lane>("scripted.gguf", std::move(turns));
    auto env = kernel_node_env(work.path(), data, port, lane->port());
    env["DISPLAY"] = x.display;
    env["SIVO_X11_SOCKET_DIR"] = (work.path() / "no-other-displays").string();
    env["SIVO_DESKTOP_APPLICATION_DIRS"] = (work.path() / "apps").string();
    env["SIVO_COMPUTER_SETTLE_MS"] = "300";
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return false;
    tokens = sign_in_owner_and_guest(port, node->output());
    write(work.path() / "home" / ".local" / "share" / "sivora" / "models" / "scripted.gguf", "");
    return !tokens.owner.empty() && write_node_setting(data / "sivora.db", 1, "operator_model", "scripted.gguf");
  }

  std::pair<int, json> run(const std::string& token, const std::string& session) {
    return OperatorNode{port}.call("POST", "/api/operator", token,
                                   json{{"task", "Open the event tester app and press ctrl+s in it."},
                                        {"session_id", session},
                                        {"model", "scripted.gguf"},
                                        {"project_dir", (work.path() / "project").string()}}
                                       .dump());
  }
};

std::vector<json> desktop_turns() {
  const auto call = [](const char* id, const char* tool, json args) {
    return Lane::turn({Lane::tool_call(id, tool, std::move(args))});
  };
  return {call("find", "tool_search", {{"query", "open_app computer_key computer_capture"}}),
          call("open", "open_app", {{"name", "xev"}}),
          call("look", "computer_capture", json::object()),
          call("key", "computer_key", {{"keys", "ctrl+s"}}),
          Lane::turn({}, "Pressed ctrl+s in the event tester.")};
}

TEST(ComputerOperator, AnOwnersRunOpensAnAppAndDrivesIt) {
  DesktopRun r;
  ASSERT_TRUE(r.start(desktop_turns())) << (r.node ? r.node->output() : "");
  // The person's standing answer to the desktop question.
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  ASSERT_EQ(r.run(r.tokens.owner, "desk1").first, 200);
  std::map<std::string, std::string> results;
  ASSERT_TRUE(wait_until(
      [&] {
        results = tool_results(*r.lane);
        return results.contains("key");
      },
      120s))
      << r.node->output();
  EXPECT_NE(results["open"].find("launched xev"), std::string::npos) << results["open"];
  EXPECT_NE(results["open"].find("brought its window \\\"Event Tester\\\" to the front"), std::string::npos)
      << results["open"];
  EXPECT_NE(results["look"].find("screen_evidence"), std::string::npos) << results["look"];
  EXPECT_NE(results["key"].find("input_changed_the_screen"), std::string::npos) << results["key"];
  EXPECT_NE(results["key"].find("screen_evidence"), std::string::npos) << results["key"];
  EXPECT_NE(results["key"].find("\\\"ok\\\": true"), std::string::npos) << results["key"];
  // The key reached the application the run opened.
  const auto rows = read_node_column(r.data / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  EXPECT_EQ(rows, (std::vector<std::string>{"key (2 keys)"}));
}

TEST(ComputerOperator, ARunOfAnotherAccountGetsNoDesktop) {
  DesktopRun r;
  ASSERT_TRUE(r.start(desktop_turns())) << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 2, "operator_model", "scripted.gguf"));
  const auto started = r.run(r.tokens.guest, "guest1");
  ASSERT_EQ(started.first, 200) << started.second;
  std::map<std::string, std::string> results;
  ASSERT_TRUE(wait_until(
      [&] {
        results = tool_results(*r.lane);
        return results.contains("key");
      },
      120s))
      << r.node->output();
  for (const char* id : {"open", "key"})
    EXPECT_NE(results[id].find("NOT RUN"), std::string::npos) << id << ": " << results[id];
  EXPECT_TRUE(r.x.wait_for_window("Event Tester", 1s).empty()) << "nothing was started";
  EXPECT_TRUE(read_node_column(r.data / "sivora.db", "SELECT id FROM audit_log WHERE tool_name = 'system_input'").empty());
}

}  // namespace
}  // namespace sivo::e2e
