// The node's own long-lived browser as the operator drives it through the built binary: a
// scripted model opens a public page, reads and clicks it, and meets each guard on the way (an
// action before any read, a page that reloaded after it was read, addresses of this machine and
// its network); the one helper the node started is gone once the node stops.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "core/testing/stub_http_server.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using namespace code_task;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

constexpr const char* kCounterPage =
    "<!doctype html><html><head><title>Counter</title></head><body><p id=n>0</p>"
    "<button id=count onclick=\"n.textContent = +n.textContent + 1\">Count</button>"
    "<button onclick=\"setTimeout(() => location.reload(), 1200)\">Reload soon</button></body></html>";
// The same page after its button was renamed.
constexpr const char* kRenamedPage =
    "<!doctype html><html><head><title>Counter</title></head><body><p id=n>0</p>"
    "<button id=count onclick=\"n.textContent = +n.textContent + 1\">Add one</button></body></html>";

// The results the model was handed for the browser calls, in the order of the calls.
std::vector<std::string> handed_results(const Lane& lane) {
  std::vector<std::string> out;
  const auto turns = lane.completions();
  if (turns.empty()) return out;
  for (const auto& m : turns.back()["messages"])
    if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string()) {
      const std::string c = m["content"];
      if (c.find("tool(s) for '") == std::string::npos) out.push_back(c);
    }
  return out;
}

TEST(BrowserSession, TheOperatorDrivesAPageThroughTheNodesOneBrowser) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  to_public_side();
  StubHttpServer site(
      [](const StubRequest& r, StubConnection& c) {
        c.send_response(200, "text/html", r.target == "/v2" ? kRenamedPage : kCounterPage);
      },
      0, kPublicStandIn);
  to_node_side();
  const std::string page = site.url("/");

  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  // The tools are looked up in the first turn and used, one after the other, in the second.
  const std::vector<std::pair<std::string, json>> calls = {
      {"browser_click", {{"target", "Count"}, {"consequence", "reversible"}}},              // early
      {"browser_goto", {{"url", page}}},                                                    // open
      {"browser_click", {{"target", "Count"}, {"consequence", "reversible"}}},              // count
      {"browser_goto", {{"url", site.url("/v2")}}},                                         // open2
      {"browser_click", {{"target", "Count"}, {"consequence", "reversible"}}},              // renamed
      {"browser_goto", {{"url", page}}},                                                    // back
      {"browser_click", {{"target", "Launch the rocket"}, {"consequence", "reversible"}}},  // absent
      {"browser_goto", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/health"}}},  // loop
      {"browser_goto", {{"url", "http://10.0.0.1/"}}},                                      // lan
      {"browser_click", {{"target", "Reload soon"}, {"consequence", "reversible"}}},        // soon
      {"browser_wait_for", {{"text", "Nothing like this"}, {"timeout_ms", 2500}}},          // wait
      {"browser_click", {{"target", "Count"}, {"consequence", "reversible"}}},              // moved
  };
  std::vector<json> acting;
  for (size_t i = 0; i < calls.size(); ++i)
    acting.push_back(Lane::tool_call("b" + std::to_string(i), calls[i].first, calls[i].second));
  auto lane = std::make_unique<Lane>(
      "scripted.gguf",
      std::vector<json>{Lane::turn({Lane::tool_call("f1", "tool_search", {{"query", "browser_goto"}}),
                                    Lane::tool_call("f2", "tool_search", {{"query", "browser_click"}}),
                                    Lane::tool_call("f3", "tool_search", {{"query", "browser_wait_for"}})}),
                        Lane::turn(acting), Lane::turn({}, "The counter was pressed.")});
  lane->set_context_size(131072);
  fs::create_directories(work.path() / "project");
  auto env = kernel_node_env(work.path(), data, port, lane->port());
  env["SIVO_BROWSER_HEADLESS"] = "1";
  env["SIVO_ADAPTIVE_LOCATOR_PATH"] = (work.path() / "locators.json").string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  write(work.path() / "home" / ".local" / "share" / "sivora" / "models" / "scripted.gguf", "");
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "operator_model", "scripted.gguf"));
  // Once the run has read an outside page, a call that could carry data out asks the person: their
  // standing answers for the browser tools.
  for (const char* tool : {"browser_goto", "browser_click", "browser_wait_for"})
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, std::string("op_consent:") + tool, "always"));

  const auto started =
      OperatorNode{port}.call("POST", "/api/operator", owner,
                              json{{"task", "Open the counter page in your browser and press Count once."},
                                   {"session_id", "browse1"},
                                   {"model", "scripted.gguf"},
                                   {"project_dir", (work.path() / "project").string()}}
                                  .dump());
  ASSERT_EQ(started.first, 200) << started.second;
  std::vector<std::string> handed;
  ASSERT_TRUE(wait_until(
      [&] {
        handed = handed_results(*lane);
        return handed.size() >= calls.size();
      },
      180s))
      << node.output();
  const char* names[] = {"early", "open", "count", "open2", "renamed", "back",
                         "absent", "loop", "lan", "soon", "wait", "moved"};
  std::map<std::string, std::string> results;
  for (size_t i = 0; i < calls.size(); ++i) results[names[i]] = handed[i];

  // Nothing is done before this run has read a page, and no browser is started for it.
  EXPECT_NE(results["early"].find("\"ok\":false"), std::string::npos) << results["early"];
  EXPECT_NE(results["early"].find("this run has not read the page yet"), std::string::npos)
      << results["early"];
  const auto up = node.output().find("[Browser] session up");
  ASSERT_NE(up, std::string::npos) << node.output();
  EXPECT_EQ(count_of(node.output(), "[Browser] session up"), 1u) << "one helper for the whole run";

  EXPECT_NE(results["open"].find("\"title\":\"Counter\""), std::string::npos) << results["open"];
  EXPECT_NE(results["count"].find("\"changed\":true"), std::string::npos) << results["count"];
  EXPECT_NE(results["count"].find("its role \\\"button\\\" and name \\\"Count\\\""), std::string::npos)
      << results["count"];
  // The renamed button is found again through what the first click taught, checked before it is
  // clicked.
  EXPECT_NE(results["renamed"].find("\"locator_repair\""), std::string::npos) << results["renamed"];
  EXPECT_NE(results["renamed"].find("\"asked_for\":\"Count\""), std::string::npos) << results["renamed"];
  EXPECT_NE(results["renamed"].find("\"used_instead\":\"Add one\""), std::string::npos) << results["renamed"];
  EXPECT_NE(results["renamed"].find("\"verified\":true"), std::string::npos) << results["renamed"];
  EXPECT_NE(results["renamed"].find("this time the page really did change, so the step ran."), std::string::npos)
      << results["renamed"];
  // A control nothing on the page can stand in for: the step is not done and says so.
  EXPECT_NE(results["absent"].find("\"ok\":false"), std::string::npos) << results["absent"];
  EXPECT_NE(results["absent"].find("\"alternatives_tried\":[]"), std::string::npos) << results["absent"];
  EXPECT_NE(results["absent"].find("nothing on the page now is close enough"), std::string::npos)
      << results["absent"];
  EXPECT_NE(results["renamed"].find("\"changed\":true"), std::string::npos) << results["renamed"];
  EXPECT_NE(read_file_bytes(work.path() / "locators.json").find("\"count\""), std::string::npos);
  for (const char* id : {"loop", "lan"}) {
    EXPECT_NE(results[id].find("browser target blocked"), std::string::npos) << id << ": " << results[id];
  }
  // The page reloaded itself after it was read: the click is refused and says so.
  EXPECT_NE(results["moved"].find("\"page_moved\":true"), std::string::npos) << results["moved"];

  // One helper, and it ends with the node.
  const std::string helpers_cmd =
      "pgrep -f '[s]ivo-browser-session-" + std::to_string(node.pid()) + "-' || true";
  EXPECT_FALSE(command_output(helpers_cmd).empty());
  ::kill(node.pid(), SIGTERM);
  ASSERT_TRUE(node.wait_exit(60s).has_value());
  EXPECT_TRUE(wait_until([&] { return command_output(helpers_cmd).empty(); }, 15s))
      << command_output(helpers_cmd);
}

}  // namespace
}  // namespace sivo::e2e
