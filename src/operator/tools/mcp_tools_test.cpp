// The MCP tools through the executor against the reference MCP server from npm
// (@modelcontextprotocol/server-everything), started with npx over standard I/O and as a web server
// over Streamable HTTP; a project's server waits for the owner's approval of its definition.
#include "core/testing/installed.h"
#include "core/testing/source_paths.h"
#include "operator/tools/mcp_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/child_process.h"
#include "core/process.h"
#include "core/testing/local_probes.h"
#include "core/testing/sleep_hook_clock.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kEverythingBin = fs::path(SIVO_SOURCE_DIR) / "node_modules" / "@modelcontextprotocol" /
                                "server-everything" / "dist" / "index.js";

// A clock whose sleeps can answer the account's pending consent request, as the panel would.
using McpToolsAnswerClock = sivo::testing::SleepHookClock;

struct McpToolsFixture : ::testing::Test {
  db::testing::TwoAccountDb accounts;
  sivo::testing::TempDir work;
  fs::path home = work.path() / "home";
  fs::path project = work.path() / "project";
  MapEnv env;
  McpToolsAnswerClock clock;
  ToolApprovals approvals;
  HttpClient http;
  tools::McpHttpSessions sessions;
  ToolExecutorServices services{env, clock, accounts.db.get(), &approvals};
  std::shared_ptr<RunContext> run = make_run_context(accounts.owner.account_id, "use the MCP tools");
  std::string marker = "mcp-tools-test-" + std::to_string(::getpid());

  void SetUp() override {
    SIVO_SKIP_UNLESS_INSTALLED(fs::exists(kEverythingBin))
        << "npm package @modelcontextprotocol/server-everything is missing";
    env.set("PATH", std::string(SIVO_SOURCE_DIR) + "/node_modules/.bin:/usr/local/bin:/usr/bin:/bin");
    env.set("HOME", home.string());
    env.set("SIVO_OPERATOR_APPROVAL_TIMEOUT", "10");
    fs::create_directories(home / ".sivo");
    fs::create_directories(project);
    run->project_folder = project;
    services.home = home.string();
    services.http = &http;
    services.mcp_sessions = &sessions;
    services.outbound = OutboundPolicy{};
  }
  // The reference server run by npx from the source tree (no download), marked for /proc.
  json npx_entry() const {
    return {{"command", "npx"},
            {"args", {"--no-install", "mcp-server-everything", "stdio", marker}},
            {"cwd", SIVO_SOURCE_DIR}};
  }
  std::string exec(const std::string& name, json args) {
    ToolExecution e{*run, "operator", std::nullopt};
    return execute_operator_tool(services, e, ToolCall{name, std::move(args)});
  }
  // The person's standing "always allow" for MCP tool calls, as the panel stores it.
  void always_allow_mcp_calls() {
    ASSERT_TRUE(db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id,
                                   "op_consent:mcp_call_tool", "always"));
  }
  // Answers the pending consent requests as the panel would: `answer(description)` gives the
  // answer, or nothing to leave it unanswered.
  void answer_requests(std::function<std::optional<std::string>(const std::string&)> answer) {
    clock.on_sleep = [this, answer] {
      const auto pending =
          db::get_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, "op_approval_pending");
      if (!pending) return;
      const json p = json::parse(*pending);
      const std::string id = p["request_id"];
      if (!db::read_setting_row(*accounts.db, accounts.owner.account_id, "op_approval:" + id)) return;
      if (auto a = answer(p["description"].get<std::string>())) {
        (void)db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id,
                                 "op_approval:" + id, *a);
      }
    };
  }
  json exec_json(const std::string& name, json args) {
    const std::string out = exec(name, std::move(args));
    json value = json::parse(out, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << out;
    return value;
  }
};

TEST_F(McpToolsFixture, LocalServerThroughNpx) {
  always_allow_mcp_calls();
  std::ofstream(home / ".sivo" / "mcp.json") << json{{"mcpServers", {{"everything", npx_entry()}}}}.dump();

  const json listing = exec_json("mcp_list_tools", json::object());
  ASSERT_EQ(listing["servers"].size(), 1u);
  EXPECT_EQ(listing["servers"][0]["runs_here"], true);

  const json tools = exec_json("mcp_list_tools", {{"server_name", "everything"}});
  EXPECT_EQ(tools["server"], "everything");
  bool has_echo = false;
  for (const auto& tool : tools["tools"]) has_echo = has_echo || tool["name"] == "echo";
  EXPECT_TRUE(has_echo) << tools.dump();
  EXPECT_FALSE(sivo::testing::process_with_marker(marker)) << "the server's process group outlived the call";

  ::setenv("ANTHROPIC_API_KEY", "sk-ant-mcp-tools-secret", 1);
  const std::string env_dump =
      exec("mcp_call_tool",
           {{"server_name", "everything"}, {"tool_name", "get-env"}, {"arguments", json::object()}});
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_NE(env_dump.find("PATH"), std::string::npos) << env_dump;
  EXPECT_EQ(env_dump.find("sk-ant-mcp-tools-secret"), std::string::npos) << "our keys reached the server";

  const json echoed = exec_json(
      "mcp_call_tool",
      {{"server_name", "everything"}, {"tool_name", " echo "}, {"arguments", {{"message", "hi there"}}}});
  EXPECT_EQ(echoed["tool"], "echo");
  EXPECT_EQ(echoed["content"][0]["text"], "Echo: hi there") << echoed.dump();
  EXPECT_FALSE(sivo::testing::process_with_marker(marker));

  EXPECT_EQ(exec("mcp_call_tool",
                 {{"server_name", "nowhere"}, {"tool_name", "echo"}, {"arguments", json::object()}}),
            "Error calling MCP tool: MCP server `nowhere` is not configured.");
}

TEST_F(McpToolsFixture, WebServerOverStreamableHttp) {
  const int port = sivo::testing::free_loopback_port();
  // The server listens on every interface by itself; this preload keeps it on loopback.
  const fs::path loopback_only = work.path() / "loopback_only.cjs";
  std::ofstream(loopback_only) << R"JS(
const net = require("net");
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (port, ...rest) {
  if (typeof port === "number" || typeof port === "string") {
    return listen.call(this, Number(port), "127.0.0.1", ...rest.filter((a) => typeof a === "function"));
  }
  return listen.call(this, port, ...rest);
};
)JS";
  ChildSpec spec;
  spec.program = find_program("node").value_or("/usr/bin/node");
  spec.args = {"--require", loopback_only.string(), kEverythingBin.string(), "streamableHttp"};
  spec.env = {{"PORT", std::to_string(port)}};
  auto server = ChildProcess::spawn(spec);
  ASSERT_TRUE(server) << server.error().message;
  // Until it listens.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sivo::testing::loopback_port_listening(static_cast<uint16_t>(port))) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the MCP web server did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  std::ofstream(home / ".sivo" / "mcp.json") << json{{"mcpServers", {{"web", {{"url", url}}}}}}.dump();
  always_allow_mcp_calls();

  const json tools = exec_json("mcp_list_tools", {{"server_name", "web"}});
  EXPECT_FALSE(tools["tools"].empty()) << tools.dump();
  EXPECT_TRUE(tools.contains("protocol_version"));
  // The second call reuses the session opened by the first.
  const json echoed = exec_json(
      "mcp_call_tool", {{"server_name", "web"}, {"tool_name", "echo"}, {"arguments", {{"message", "web"}}}});
  EXPECT_EQ(echoed["content"][0]["text"], "Echo: web") << echoed.dump();
  EXPECT_TRUE(sessions.find("web|" + url).has_value());

  // The same address in a project file goes through the outbound screen, which refuses loopback.
  std::ofstream(project / ".mcp.json") << json{{"mcpServers", {{"proj-web", {{"url", url}}}}}}.dump();
  answer_requests([](const std::string&) -> std::optional<std::string> { return "allow"; });
  const std::string refused = exec("mcp_list_tools", {{"server_name", "proj-web"}});
  EXPECT_TRUE(refused.starts_with("Error listing MCP tools: MCP `proj-web` could not be reached: "))
      << refused;
}

TEST_F(McpToolsFixture, ProjectServerWaitsForTheOwnersApproval) {
  std::ofstream(project / ".mcp.json") << json{{"mcpServers", {{"proj", npx_entry()}}}}.dump();
  const json call = {{"server_name", "proj"}, {"tool_name", "echo"}, {"arguments", {{"message", "ok"}}}};
  auto is_project_request = [](const std::string& d) { return d.starts_with("start the MCP server `proj`"); };

  // The call itself is allowed, the project's server is not answered: held, nothing started.
  answer_requests([&](const std::string& d) -> std::optional<std::string> {
    if (is_project_request(d)) return std::nullopt;
    return "allow";
  });
  const std::string held = exec("mcp_call_tool", call);
  EXPECT_TRUE(held.starts_with("Error calling MCP tool: MCP server `proj` comes from the project file " +
                               (project / ".mcp.json").string() + " and the owner has not approved it"))
      << held;
  EXPECT_FALSE(sivo::testing::process_with_marker(marker));

  // The owner says yes: the call runs, and the same definition needs no second yes.
  int asked = 0;
  answer_requests([&](const std::string& d) -> std::optional<std::string> {
    if (is_project_request(d)) {
      ++asked;
      EXPECT_NE(d.find("npx --no-install mcp-server-everything"), std::string::npos) << d;
    }
    return "allow";
  });
  EXPECT_EQ(exec_json("mcp_call_tool", call)["content"][0]["text"], "Echo: ok");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(exec_json("mcp_call_tool", call)["content"][0]["text"], "Echo: ok");
  EXPECT_EQ(asked, 1);

  // A changed definition is a new one: asked again, and refused this time.
  json changed = npx_entry();
  changed["env"] = {{"EXTRA", "1"}};
  std::ofstream(project / ".mcp.json") << json{{"mcpServers", {{"proj", changed}}}}.dump();
  answer_requests([&](const std::string& d) -> std::optional<std::string> {
    return is_project_request(d) ? "deny" : "allow";
  });
  const std::string refused = exec("mcp_call_tool", call);
  EXPECT_NE(refused.find("has not approved it"), std::string::npos) << refused;
}

}  // namespace
}  // namespace sivo::operator_
