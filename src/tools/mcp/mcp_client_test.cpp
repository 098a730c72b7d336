// The MCP client against small local servers (a Python script speaking the line protocol) and a
// scripted HTTP server: the handshake, sessions, lost-session recovery, event-stream bodies,
// refusals, and that a local server's whole process group is gone after each call.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/process.h"
#include "core/testing/local_probes.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "tools/mcp/mcp_config.h"
#include "tools/mcp/mcp_http.h"
#include "tools/mcp/mcp_stdio.h"
#include "tools/mcp/mcp_tools.h"

namespace sivo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A local server: answers the handshake (after a banner line), then behaves as its mode says.
constexpr const char* kMcpClientScript = R"PY(
import json, subprocess, sys, time
mode = sys.argv[1]
print("server banner, not JSON", flush=True)
for line in sys.stdin:
    msg = json.loads(line)
    if msg.get("id") == 1:
        print(json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05"}}), flush=True)
    elif msg.get("id") == 2:
        if mode == "echo":
            print(json.dumps({"jsonrpc": "2.0", "method": "notifications/message"}), flush=True)
            print(json.dumps({"jsonrpc": "2.0", "id": 2, "result": {"method": msg["method"], "params": msg["params"]}}), flush=True)
        elif mode == "error":
            print(json.dumps({"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "no such tool"}}), flush=True)
        elif mode == "empty":
            print(json.dumps({"jsonrpc": "2.0", "id": 2}), flush=True)
        elif mode == "dies":
            sys.stderr.write("fatal: config missing\n"); sys.stderr.flush(); sys.exit(1)
        elif mode == "grandchild":
            subprocess.Popen(["sleep", "300", sys.argv[2]])
            print(json.dumps({"jsonrpc": "2.0", "id": 2, "result": {"ok": True}}), flush=True)
        elif mode == "env":
            import os
            print(json.dumps({"jsonrpc": "2.0", "id": 2, "result": {"env": dict(os.environ), "cwd": os.getcwd()}}), flush=True)
        elif mode == "silent":
            time.sleep(60)
)PY";

struct McpClientFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  MapEnv env;
  HttpClient http;
  McpHttpSessions sessions;
  McpTransport transport{http, sessions, env};
  fs::path script = dir.path() / "server.py";

  void SetUp() override {
    std::ofstream(script) << kMcpClientScript;
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    env.set("HOME", dir.path().string());
  }
  McpServer local(const std::string& mode, std::vector<std::string> more = {}) {
    McpServer s;
    s.name = "local-" + mode;
    s.command = "python3";
    s.args = {script.string(), mode};
    for (auto& m : more) s.args.push_back(std::move(m));
    s.enabled = true;
    return s;
  }
};

TEST_F(McpClientFixture, LocalServerExchanges) {
  const json params = {{"name", "t"}, {"arguments", {{"x", 1}}}};
  auto echoed = mcp_request(local("echo"), "tools/call", params, transport);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ((*echoed)["method"], "tools/call");
  EXPECT_EQ((*echoed)["params"], params);
  EXPECT_EQ((*echoed)["protocol_version"], "2024-11-05");

  auto empty = mcp_request(local("empty"), "tools/list", json::object(), transport);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());

  EXPECT_EQ(mcp_request(local("error"), "tools/call", params, transport).error().message,
            R"(MCP server `local-error` refused: {"code":-32601,"message":"no such tool"})");
  EXPECT_EQ(mcp_request(local("dies"), "tools/call", params, transport).error().message,
            "MCP server `local-dies` stopped before answering. It said: fatal: config missing");

  McpServer missing = local("echo");
  missing.command = "no-such-mcp-program";
  EXPECT_EQ(mcp_request(missing, "tools/list", json::object(), transport).error().message,
            "MCP server `local-echo` could not be started (no-such-mcp-program): No such file or directory");
}

TEST_F(McpClientFixture, LocalServerSettingsAndEnvironment) {
  const std::pair<const char*, int> timeouts[] = {{"3", 180}, {"5", 5}, {" 30 ", 30}, {"abc", 180}};
  for (const auto& [value, want] : timeouts) {
    env.set("SIVO_MCP_STDIO_TIMEOUT_SECS", value);
    EXPECT_EQ(mcp_stdio_timeout(env).count(), want) << value;
  }
  env.set("SIVO_MCP_STDIO_TIMEOUT_SECS", "5");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(mcp_request(local("silent"), "tools/list", json::object(), transport)
                  .error()
                  .message.starts_with(
                      "MCP server `local-silent` did not answer in time. If this is the first time"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

  // Our own keys never reach the server; its configured variables and folder do.
  ::setenv("OPENAI_API_KEY", "sk-mcp-client-test-secret", 1);
  McpServer s = local("env");
  s.env = {{"SERVER_SETTING", "on"}};
  s.cwd = dir.path().string();
  auto seen = mcp_request(s, "tools/list", json::object(), transport);
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_FALSE((*seen)["env"].contains("OPENAI_API_KEY"));
  EXPECT_EQ((*seen)["env"]["SERVER_SETTING"], "on");
  EXPECT_EQ((*seen)["cwd"], fs::canonical(dir.path()).string());

  env.set("SIVO_MCP_STDIO_DISABLED", "Yes");
  EXPECT_EQ(
      mcp_request(local("echo"), "tools/list", json::object(), transport).error().message,
      "Local MCP servers are turned off on this device (SIVO_MCP_STDIO_DISABLED), so `local-echo` cannot be "
      "started.");
  env.set("SIVO_MCP_STDIO_DISABLED", "2");
  EXPECT_TRUE(mcp_request(local("echo"), "tools/list", json::object(), transport));
}

TEST_F(McpClientFixture, LocalServerLeavesNoProcessBehind) {
  const std::string marker = "mcp-grandchild-" + std::to_string(::getpid());
  auto done = mcp_request(local("grandchild", {marker}), "tools/call", json::object(), transport);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["ok"], true);
  EXPECT_FALSE(sivo::testing::process_with_marker(marker));
}

// A scripted MCP web server: records what it was sent and answers per a script of statuses.
struct McpWebStandIn {
  std::mutex mutex;
  std::vector<sivo::testing::StubRequest> seen;
  std::vector<int> call_statuses;  // statuses for the requests after the handshake, in order
  bool sse = false;
  int handshakes = 0;
  sivo::testing::StubHttpServer server{[this](const sivo::testing::StubRequest& r,
                                              sivo::testing::StubConnection& c) {
    json msg = json::parse(r.body, nullptr, false);
    int status = 200;
    std::string body;
    std::vector<std::string> extra;
    {
      std::lock_guard lock(mutex);
      seen.push_back(r);
      if (msg.value("method", "") == "initialize") {
        ++handshakes;
        extra.push_back("Mcp-Session-Id: s" + std::to_string(handshakes));
        body = json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"protocolVersion", "2025-03-26"}}}}
                   .dump();
      } else if (!msg.contains("id")) {
        status = 202;
      } else {
        if (!call_statuses.empty()) {
          status = call_statuses.front();
          call_statuses.erase(call_statuses.begin());
        }
        body =
            status == 200
                ? json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"tools", json::array()}}}}.dump()
                : "nope";
      }
    }
    if (sse && status == 200) {
      c.send_response(status, "text/event-stream", "event: message\ndata: " + body + "\ndata: [DONE]\n\n",
                      extra);
    } else {
      c.send_response(status, "application/json", body, extra);
    }
  }};
  McpServer config(const std::string& name = "web") {
    McpServer s;
    s.name = name;
    s.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
    s.headers = {{"Authorization", "Bearer abc"}};
    s.enabled = true;
    return s;
  }
};

TEST_F(McpClientFixture, WebServerSessionAndRecovery) {
  McpWebStandIn web;
  web.sse = true;
  auto listed = mcp_request(web.config(), "tools/list", json::object(), transport);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, json({{"tools", json::array()}, {"protocol_version", "2025-03-26"}}));
  {
    std::lock_guard lock(web.mutex);
    ASSERT_EQ(web.seen.size(), 3u);  // handshake, notification, request
    EXPECT_EQ(web.seen[0].header("mcp-session-id"), "");
    EXPECT_EQ(web.seen[0].header("authorization"), "Bearer abc");
    EXPECT_EQ(web.seen[2].header("mcp-session-id"), "s1");
    EXPECT_EQ(web.seen[2].header("mcp-protocol-version"), "2025-03-26");
    EXPECT_EQ(web.seen[2].header("accept"), "application/json, text/event-stream");
  }
  // A lost session (404) is opened again once; the second 404 is the answer.
  web.call_statuses = {404, 200};
  ASSERT_TRUE(mcp_request(web.config(), "tools/list", json::object(), transport));
  EXPECT_EQ(web.handshakes, 2);
  web.call_statuses = {404, 404};
  EXPECT_EQ(mcp_request(web.config(), "tools/list", json::object(), transport).error().message,
            "MCP server `web` returned HTTP 404 Not Found for `tools/list`: nope");
  // 401 forgets the session: the next call starts with a handshake.
  web.call_statuses = {401};
  EXPECT_EQ(mcp_request(web.config(), "tools/list", json::object(), transport).error().message,
            "MCP server `web` refused `tools/list` (401 Unauthorized). Check the credentials in its "
            "`headers` config.");
  const int before = web.handshakes;
  ASSERT_TRUE(mcp_request(web.config(), "tools/list", json::object(), transport));
  EXPECT_EQ(web.handshakes, before + 1);
  // Another name on the same url has a session of its own.
  ASSERT_TRUE(mcp_request(web.config("other"), "tools/list", json::object(), transport));
  EXPECT_EQ(web.handshakes, before + 2);
}

TEST_F(McpClientFixture, WebServerAddressChecks) {
  McpServer s;
  s.name = "w";
  s.enabled = true;
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://h/mcp", "MCP server `w` uses unsupported scheme `ftp`. Use http or https."},
      {"http://user:pw@127.0.0.1:1/mcp", "MCP server `w` url must not contain embedded credentials."},
      {"/relative", "Invalid MCP url for `w`: relative URL without a base"},
  };
  for (const auto& [url, want] : cases) {
    s.url = url;
    EXPECT_EQ(mcp_request(s, "tools/list", json::object(), transport).error().message, want) << url;
  }
  // A project's server is fetched through the outbound screen: loopback is refused.
  McpWebStandIn web;
  McpServer project = web.config("proj");
  project.from_project = true;
  OutboundPolicy policy;
  transport.project_policy = &policy;
  const auto refused = mcp_request(project, "tools/list", json::object(), transport);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("MCP `proj` could not be reached: "))
      << refused.error().message;
  EXPECT_TRUE(web.seen.empty());
}

TEST(McpResponseBody, JsonOrEventStream) {
  EXPECT_EQ(*parse_mcp_response_body(R"({"a":1})"), json({{"a", 1}}));
  EXPECT_EQ(*parse_mcp_response_body("event: message\ndata: [DONE]\ndata: {\"b\":2}\ndata: {\"c\":3}\n"),
            json({{"b", 2}}));
  for (const char* bad : {"data: [DONE]\ndata: [DONE]\n", "", "event: x\n"}) {
    EXPECT_EQ(parse_mcp_response_body(bad).error().message,
              "MCP server did not return JSON or SSE JSON data.");
  }
}

TEST_F(McpClientFixture, ListAndCallOperations) {
  std::vector<McpServer> servers;
  auto empty = run_mcp_list_tools(servers, "", transport);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["servers"], json::array());
  EXPECT_EQ((*empty)["hint"],
            "Pass server_name to mcp_list_tools to ask that server what it can actually do.");
  EXPECT_EQ(run_mcp_call_tool(servers, "", "", json::object(), transport).error().message,
            "No MCP servers are set up yet. Add one in Settings > Connections, or write .sivo/mcp.json in "
            "the project.");

  servers.push_back(local("echo"));
  servers.push_back(local("error"));
  servers[1].enabled = false;
  auto listing = run_mcp_list_tools(servers, "", transport);
  ASSERT_EQ((*listing)["servers"].size(), 2u);
  EXPECT_EQ(
      (*listing)["servers"][1],
      json({{"name", "local-error"}, {"enabled", false}, {"runs_here", true}, {"tools", json::array()}}));
  EXPECT_EQ(run_mcp_call_tool(servers, "local-echo", "  ", json::object(), transport).error().message,
            "tool_name is required.");
  auto called = run_mcp_call_tool(servers, "", " echo ", json("{}"), transport);
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ((*called)["params"], json({{"name", "echo"}, {"arguments", json::object()}}));
  EXPECT_EQ((*called)["server"], "local-echo");
  EXPECT_EQ((*called)["tool"], "echo");
  // The admission check runs after the choice and before any process starts.
  const auto held = run_mcp_call_tool(servers, "local-echo", "echo", json::object(), transport,
                                      [](const McpServer& s) -> Status { return fail("held " + s.name); });
  EXPECT_EQ(held.error().message, "held local-echo");
}

}  // namespace
}  // namespace sivo::tools
